# The parallel-corpus cleaner written as plain Python: the same module surface,
# the same cleaning and the same output bytes as qorm.commands.pairwash.
#
# It is the peer of the native command in bench/bench_pairwash.py and the
# oracle of tests/commands/test_pairwash.py, which compares the outputs of the
# two byte for byte.  Run it like the command:
#
#     python bench/pairwash_ref.py corpus.en corpus.ja clean -D out [--normalize --escape]
#
# Beyond the plain algorithm it keeps three guarantees of the native command:
# the outputs are closed before the run ends, so a failed flush is an error
# and not a success; a tuple is encoded for every output before any of its
# lines is written, so an unencodable line leaves the outputs aligned; and
# outputs that are the same file as an input or as each other are refused
# before anything is opened.

import argparse
import os
import re
import sys
import unicodedata
from functools import reduce

from qorm.common import compat
from qorm.common import logging
from qorm.common import progress

logger = logging.getColorLogger(__name__)

REPLACE_MAP = {
    compat.to_unicode("<"): compat.to_unicode("-LT-"),
    compat.to_unicode(">"): compat.to_unicode("-GT-"),
    compat.to_unicode("("): compat.to_unicode("-LRB-"),
    compat.to_unicode(")"): compat.to_unicode("-RRB-"),
    compat.to_unicode("{"): compat.to_unicode("-LCB-"),
    compat.to_unicode("}"): compat.to_unicode("-RCB-"),
    compat.to_unicode("["): compat.to_unicode("-LSB-"),
    compat.to_unicode("]"): compat.to_unicode("-RSB-"),
    compat.to_unicode("|"): compat.to_unicode("-BAR-"),
    compat.to_unicode("&"): compat.to_unicode("-AMP-"),
    compat.to_unicode("\t"): compat.to_unicode(" "),
    unicodedata.lookup("ZERO WIDTH SPACE"): compat.to_unicode(" "),
    unicodedata.lookup("ZERO WIDTH NO-BREAK SPACE"): compat.to_unicode(" "),
}


def getLongestCommonPrefix(s1, s2):
    fields1 = s1.split(".")
    fields2 = s2.split(".")
    i = 0
    while i < len(fields1) and i < len(fields2) and fields1[i] == fields2[i]:
        i += 1
    return ".".join(fields1[:i])


def getLongestCommonSuffix(s1, s2):
    return getLongestCommonPrefix(s1[::-1], s2[::-1])[::-1]


def replaceChar(*args):
    # one argument, taken by position only
    if len(args) != 1:
        raise TypeError("replaceChar() takes exactly one argument (%d given)" % len(args))
    c = args[0]
    if c in REPLACE_MAP:
        return REPLACE_MAP[c]
    return c


def normalize(line, escape=False):
    line = unicodedata.normalize("NFKD", line)
    if escape:
        line = "".join(map(replaceChar, line))
    line = unicodedata.normalize("NFC", line)
    line = compat.to_str(line)
    return re.sub(r"\s+", " ", line)


def checkLength(lines, minLength, maxLength):
    for line in lines:
        count = len(line.split())
        if count < minLength:
            return False
        if count > maxLength:
            return False
    return True


def getDiff(s, prefix, suffix):
    if len(suffix) == 0:
        return s[len(prefix):]
    return s[len(prefix):-len(suffix)]


def _file_identity(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino)


def _refuse_clashes(inputs, outputs):
    # Opening an output truncates it: make sure no output is an input or
    # another output, whatever the spelling of the paths (links included).
    def same(a, b):
        if os.path.realpath(a) == os.path.realpath(b):
            return True
        ida = _file_identity(a)
        return ida is not None and ida == _file_identity(b)

    for out in outputs:
        for src in inputs:
            if same(out, src):
                raise ValueError("output file '%s' is the input file '%s'" % (out, src))
    for i, out in enumerate(outputs):
        for other in outputs[:i]:
            if same(out, other):
                raise ValueError("output files '%s' and '%s' are the same file" % (other, out))


def _check_encodes(out, line):
    encoding = getattr(out, "encoding", None)
    errors = getattr(out, "errors", None)
    if isinstance(encoding, str) and isinstance(errors, str):
        line.encode(encoding, errors)


def _close_all(files):
    # Close every file; the first error is raised once all were tried.
    error = None
    for f in files:
        try:
            f.close()
        except BaseException as e:
            if error is None:
                error = e
    if error is not None:
        raise error


def pairWash(**args):
    srcFilePaths = args.get("srcFilePaths")
    outTag = args.get("outTag")
    minLength = args.get("min")
    maxLength = args.get("max")
    target_directory = args.get("target_directory")

    if not os.path.isdir(target_directory):
        logger.info("Making directory: %s" % target_directory)
        os.makedirs(target_directory)

    basenames = [os.path.basename(path) for path in srcFilePaths]
    prefix = reduce(getLongestCommonPrefix, basenames)
    suffix = reduce(getLongestCommonSuffix, basenames)
    logger.info("common prefix: '{}'".format(prefix))
    logger.info("common suffix: '{}'".format(suffix))

    outPaths = []
    for i, path in enumerate(srcFilePaths):
        if not outTag.startswith("."):
            outTag = "." + outTag
        if suffix:
            name = path + outTag
        else:
            diff = getDiff(os.path.basename(path), prefix, suffix)
            logger.info("suffix {}: {}".format(i + 1, diff))
            name = prefix + outTag + diff
        outPaths.append(os.path.join(target_directory, name))
    _refuse_clashes(srcFilePaths, outPaths)
    logger.info("writing cleaned corpora into: %s ..." % " ".join(outPaths))

    files = []
    outputs = []
    try:
        for path in srcFilePaths:
            files.append(open(path, "rb"))
        for path in outPaths:
            outputs.append(open(path, "w"))
        inputs = list(files)
        inputs[0] = progress.view(inputs[0], header="processing")

        for number, lines in enumerate(zip(*inputs)):
            writing = False
            try:
                lines = [compat.to_unicode(line.strip()) for line in lines]
                if args.get("normalize"):
                    escape = args.get("escape")
                    lines = [normalize(line, escape) for line in lines]
                if checkLength(lines, minLength, maxLength):
                    lines = tuple(lines)
                    # encode the whole tuple first: a line that an output
                    # cannot take must not leave the others one line ahead
                    # (an output without a str encoding, such as a StringIO,
                    # takes what its write() takes)
                    for out, line in zip(outputs, lines):
                        _check_encodes(out, line)
                    # once writing began, every output still gets its
                    # line, then the first error ends the run
                    writing = True
                    error = None
                    for out, line in zip(outputs, lines):
                        try:
                            out.write(line)
                            out.write("\n")
                        except BaseException as e:
                            if error is None:
                                error = e
                    if error is not None:
                        raise error
            except Exception as e:
                if writing:
                    raise
                logger.warning("{} (Line {})".format(e, number))
    except BaseException:
        try:
            _close_all(outputs)
        except BaseException:
            pass
        raise
    else:
        _close_all(outputs)
    finally:
        _close_all(files)


def main():
    DEFAULT_MIN_LENGTH = 1
    DEFAULT_MAX_LENGTH = 80
    DEFAULT_RATIO = 9.0
    parser = argparse.ArgumentParser(description="Clean parallel corpus by length and normalize Unicode chars")
    parser.add_argument("srcFilePaths", metavar="filepath", nargs="+", type=str,
                        help="path of file to clean")
    parser.add_argument("outTag", metavar="output_tag", type=str,
                        help="tag added in name of file to save")
    parser.add_argument("--min", type=int, default=DEFAULT_MIN_LENGTH,
                        help="minimum #words per line (default: %(default)s)")
    parser.add_argument("--max", type=int, default=DEFAULT_MAX_LENGTH,
                        help="maximum #words per line (default: %(default)s)")
    parser.add_argument("--ratio", type=float, default=DEFAULT_RATIO,
                        help="upper bound of maximal ratio of #words between each 2 lines (default: %(default)s)")
    parser.add_argument("--target-directory", "-D", type=str, default="./",
                        help="directory to save the cleaned texts (default: %(default)s)")
    parser.add_argument("--escape", action="store_true", default=False,
                        help="escape special characters (default: %(default)s)")
    parser.add_argument("--normalize", action="store_true", default=False,
                        help="perform unicode normalization (default: %(default)s)")
    parsed = parser.parse_args()
    logger.debug(parsed)
    pairWash(**vars(parsed))


if __name__ == "__main__":
    main()
