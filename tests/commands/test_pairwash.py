import functools
import io
import os
import signal
import subprocess
import sys
import time
import types
import unicodedata

import pytest
import support

import qorm.commands.pairwash as pairwash
from qorm.common import compat, logging, progress
from qorm.commands.pairwash import checkLength, getDiff, getLongestCommonPrefix, getLongestCommonSuffix, normalize

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
REFERENCE = os.path.join(ROOT, "bench", "pairwash_ref.py")


def test_module_surface():
    import argparse
    import re

    names = [n for n in vars(pairwash) if not n.startswith("_")]
    assert names == [
        "argparse", "os", "re", "sys", "unicodedata", "reduce", "compat", "logging", "progress", "logger",
        "REPLACE_MAP", "getLongestCommonPrefix", "getLongestCommonSuffix", "replaceChar", "normalize",
        "checkLength", "getDiff", "pairWash", "main",
    ]
    assert (pairwash.argparse, pairwash.os, pairwash.re, pairwash.sys, pairwash.unicodedata) == (
        argparse, os, re, sys, unicodedata)
    assert pairwash.reduce is functools.reduce
    assert (pairwash.compat, pairwash.logging, pairwash.progress) == (compat, logging, progress)
    assert pairwash.logger is logging.getColorLogger("qorm.commands.pairwash")
    assert type(pairwash.logger) is logging.CustomLogger
    assert list(pairwash.REPLACE_MAP.items()) == [
        ("<", "-LT-"), (">", "-GT-"), ("(", "-LRB-"), (")", "-RRB-"), ("{", "-LCB-"), ("}", "-RCB-"),
        ("[", "-LSB-"), ("]", "-RSB-"), ("|", "-BAR-"), ("&", "-AMP-"),
        ("\t", " "), ("\u200b", " "), ("\ufeff", " "),
    ]
    assert type(pairwash.REPLACE_MAP) is dict


# ---------------------------------------------------------------------------
# text functions

@pytest.mark.parametrize("line, escape, expected", [
    ("\uff1ca\uff1e (b)", False, "<a> (b)"),
    ("\uff1ca\uff1e (b)", True, "-LT-a-GT- -LRB-b-RRB-"),
    ("a  &  b", True, "a -AMP- b"),
    (" a\u3000b\tc ", False, " a b c "),
    (" a\u3000b\tc ", True, " a b c "),
    ("a\u200bb", False, "a\u200bb"),
    ("a\u200bb", True, "a b"),
    ("x \u200b\ufeff y", True, "x y"),
    ("cafe\u0301 caf\u00e9", False, "caf\u00e9 caf\u00e9"),
    ("\ufb01 \u00bd", False, "fi 1\u20442"),
    ("a\u00a0b\r\n", False, "a b "),
    ("[x]|{y}&\t", True, "-LSB-x-RSB--BAR--LCB-y-RCB--AMP- "),
    ("", True, ""),
])
def test_normalize(line, escape, expected):
    assert normalize(line, escape) == expected


def test_normalize_keywords_default_and_bad_type():
    assert normalize(line="(x)", escape=1) == "-LRB-x-RRB-"
    assert normalize("(x)") == "(x)"
    with pytest.raises(TypeError):
        normalize(b"x")
    with pytest.raises(TypeError):
        normalize()


@pytest.mark.parametrize("setter", support.SETTERS, ids=["trace", "profile"])
def test_a_trace_or_profile_function_sees_re_sub_called(setter):
    with support.python_calls(setter) as calls:
        assert normalize("a \u00a0 b", True) == "a b"
    assert ("re", "sub") in calls


def test_escaping_follows_the_module_table_and_replace_char(monkeypatch):
    monkeypatch.setitem(pairwash.REPLACE_MAP, "a", "@")
    assert pairwash.replaceChar("a") == "@"
    assert normalize("a<b", True) == "@-LT-b"
    monkeypatch.setattr(pairwash, "REPLACE_MAP", {"b": "B"})
    assert normalize("a<b", True) == "a<B"
    monkeypatch.setattr(pairwash, "replaceChar", lambda c: c.upper())
    assert normalize("a<b", True) == "A<B"


def test_normalize_agrees_with_the_reference_on_composing_sequences(monkeypatch):
    # combining marks after ASCII letters, Hangul jamo, compatibility forms
    # that decompose to escaped characters, repeated pieces
    reference = load_reference()
    lines = ["e\u0301te\u0301 \u00e9t\u00e9", "a\u0338 \u226e\u226f", "\u1100\u1161\u11a8 \uac01",
             "\uff08\u304b\u3099\uff09", "x\u0323\u0307 q\u0307\u0323", "\u2474 \ufe64b\ufe65", "\u0301start", "A\u030a\u212b"]
    for escape in (False, True):
        for line in lines + lines:
            assert normalize(line, escape) == reference.normalize(line, escape), (line, escape)
    # a changed table is used for pieces seen before
    assert normalize("x\uff1c", True) == "x-LT-"
    monkeypatch.setitem(pairwash.REPLACE_MAP, "<", "@")
    assert normalize("x\uff1c", True) == "x@"


@pytest.mark.parametrize("arg, expected", [("&", "-AMP-"), ("x", "x"), ("ab", "ab"), ("\ufeff", " "), (3, 3)])
def test_replace_char(arg, expected):
    assert pairwash.replaceChar(arg) == expected


def test_replace_char_refusals():
    with pytest.raises(TypeError):
        pairwash.replaceChar(c="&")
    with pytest.raises(TypeError):
        pairwash.replaceChar([])
    with pytest.raises(TypeError):
        pairwash.replaceChar("a", "b")


class NoSplit(object):
    def split(self):
        raise AssertionError("line after the failing one was looked at")


@pytest.mark.parametrize("lines, lo, hi, expected", [
    (["a b", "c"], 1, 2, True),
    (["a b c"], 1, 2, False),
    (["", "a"], 1, 80, False),
    ([" \t ", "a"], 0, 80, True),
    ([], 5, 1, True),
    ([" ".join(["w"] * 80)], 1, 80, True),
    ([" ".join(["w"] * 81)], 1, 80, False),
    (["a\u00a0b\u3000c\u2028d\x1ce"], 5, 5, True),
    (iter(["a", "b c"]), 1, 2, True),
    (["a b"], 1.5, 2.5, True),
    (["", NoSplit()], 1, 80, False),
    (["a b c", NoSplit()], 1, 2, False),
])
def test_check_length(lines, lo, hi, expected):
    assert checkLength(lines, lo, hi) is expected


def test_check_length_errors():
    with pytest.raises(TypeError):
        checkLength(["a"], None, 80)
    with pytest.raises(AttributeError):
        checkLength([3], 1, 80)
    assert checkLength(lines=["a"], minLength=1, maxLength=1) is True


def test_check_length_counts_a_str_not_yet_made_ready():
    # A str made through the old wide-character API has no characters of its
    # own until it is first read.
    import ctypes
    import warnings
    if not hasattr(ctypes.pythonapi, "PyUnicode_FromUnicode"):
        pytest.skip("the interpreter has no wide-character str API")
    new = ctypes.pythonapi.PyUnicode_FromUnicode
    new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_ssize_t]
    wide = ctypes.pythonapi.PyUnicode_AsUnicode
    wide.restype, wide.argtypes = ctypes.c_void_p, [ctypes.py_object]
    text = "a b c"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        line = new(None, len(text))
        ctypes.memmove(wide(line), ctypes.create_unicode_buffer(text), len(text) * ctypes.sizeof(ctypes.c_wchar))
    assert checkLength([line], 3, 3) is True


@pytest.mark.parametrize("s1, s2, prefix, suffix", [
    ("corpus.en", "corpus.ja", "corpus", ""),
    ("train.tok.en", "train.tok.ja", "train.tok", ""),
    ("a.b.c", "a.b.c", "a.b.c", "a.b.c"),
    ("a..b", "a..c", "a.", ""),
    ("x.y", "x", "x", ""),
    ("abc", "abd", "", ""),
    ("train.en.txt", "train.ja.txt", "train", "txt"),
    ("train.en", "test.en", "", "en"),
    ("src", "trg", "", ""),
    ("", "", "", ""),
])
def test_common_prefix_and_suffix(s1, s2, prefix, suffix):
    assert getLongestCommonPrefix(s1, s2) == prefix
    assert getLongestCommonSuffix(s1, s2) == suffix


def test_common_suffix_goes_through_the_module_prefix(monkeypatch):
    seen = []

    def spy(a, b):
        seen.append((a, b))
        return "cba"
    monkeypatch.setattr(pairwash, "getLongestCommonPrefix", spy)
    assert getLongestCommonSuffix(s1="x.ab", s2="y.ab") == "abc"
    assert seen == [("ba.x", "ba.y")]
    with pytest.raises(TypeError):
        getLongestCommonPrefix(b"a.b", b"a.c")


@pytest.mark.parametrize("s, prefix, suffix, expected", [
    ("corpus.en", "corpus", "", ".en"),
    ("src", "", "", "src"),
    ("a.mid.b", "a", "b", ".mid."),
    ("abcdef", "xy", "z", "cde"),
    ("ab", "abc", "xyz", ""),
    ("abc", "", "abcdef", ""),
])
def test_get_diff(s, prefix, suffix, expected):
    assert getDiff(s, prefix, suffix) == expected
    assert getDiff(s=s, prefix=prefix, suffix=suffix) == expected


# ---------------------------------------------------------------------------
# the command, end to end

def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def created(tmp_path, before):
    return sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file() and p not in before)


@pytest.mark.parametrize("inputs, tag, options, outputs, logged, not_logged", [
    (["corpus.en", "corpus.ja"], "clean", [], ["corpus.clean.en", "corpus.clean.ja"],
     ["common prefix: 'corpus'", "common suffix: ''", "suffix 1: .en", "suffix 2: .ja",
      "writing cleaned corpora into: ./corpus.clean.en ./corpus.clean.ja ..."], ["Making directory"]),
    (["corpus.en", "corpus.ja"], ".clean", [], ["corpus.clean.en", "corpus.clean.ja"], [], []),
    (["corpus.en", "corpus.ja"], "", [], ["corpus..en", "corpus..ja"], [], []),
    (["train.en.txt", "train.ja.txt"], "clean", [], ["train.en.txt.clean", "train.ja.txt.clean"],
     ["common prefix: 'train'", "common suffix: 'txt'"], ["suffix 1"]),
    (["src", "trg"], "clean", ["-D", "out/sub"], ["out/sub/.cleansrc", "out/sub/.cleantrg"],
     ["Making directory: out/sub", "common prefix: ''", "suffix 1: src"], []),
    (["data/x.txt"], "clean", ["--target-directory", "out"], ["out/data/x.txt.clean"],
     ["common prefix: 'x.txt'", "common suffix: 'x.txt'"], ["suffix 1"]),
    (["{tmp}/abs/x.en", "{tmp}/abs/y.en"], "t", ["-D", "out"], ["abs/x.en.t", "abs/y.en.t"], [], []),
])
def test_output_names(run_command, tmp_path, inputs, tag, options, outputs, logged, not_logged):
    inputs = [p.format(tmp=tmp_path) for p in inputs]
    for path in inputs:
        write(tmp_path / path, b"a b\n")
    if "data/x.txt" in inputs:
        (tmp_path / "out" / "data").mkdir(parents=True)
    before = set(tmp_path.rglob("*"))
    proc = run_command("pairwash", *(inputs + [tag] + options), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""
    assert created(tmp_path, before) == outputs
    for path in outputs:
        assert (tmp_path / path).read_bytes() == b"a b\n"
    for text in logged:
        assert "] " + text + "\n" in proc.stderr
    for text in not_logged:
        assert text not in proc.stderr


# Tuples of the corpus below, by number:
#   0 CRLF on the first side; 1 an invalid byte on the first side; 2 an empty
#   first side; 3 an invalid byte on the second side; 4 no-break spaces round
#   both sides (text strip on the first side, ASCII strip on the second);
#   5 80 words; 6 81 words; 7 brackets, an ampersand, runs of blanks and a tab.
#   The first input has two lines more than the second.
FIRST = [b"a b\r\n", b"\xff x\n", b"\n", b"one\n", b"\xc2\xa0nb\xc2\xa0\n", b"w " * 80 + b"\n",
         b"w " * 81 + b"\n", b"(x)  &\ty\n", b"tail\n", b"more"]
SECOND = [b"A B\n", b"y\n", b"z\n", b"\xfe\n", b"\xc2\xa0nb\xc2\xa0\r\n", b"v\n", b"v\n", b"[q]  |"]
W80 = " ".join(["w"] * 80)


@pytest.mark.parametrize("options, quiet, first, second, warned", [
    ([], False, ["a b", "\\xff x", "nb", W80, "(x)  &\ty"], ["A B", "y", "\xa0nb\xa0", "v", "[q]  |"], [3]),
    (["--escape", "--ratio", "0.5"], False,
     ["a b", "\\xff x", "nb", W80, "(x)  &\ty"], ["A B", "y", "\xa0nb\xa0", "v", "[q]  |"], [3]),
    (["--normalize"], False, ["a b", "\\xff x", "nb", W80, "(x) & y"], ["A B", "y", " nb ", "v", "[q] |"], [3]),
    (["--normalize", "--escape"], False,
     ["a b", "\\xff x", "nb", W80, "-LRB-x-RRB- -AMP- y"], ["A B", "y", " nb ", "v", "-LSB-q-RSB- -BAR-"], [3]),
    # quiet: the first side is decoded strictly too, and the logger shows errors only
    ([], True, ["a b", "\xa0nb\xa0", W80, "(x)  &\ty"], ["A B", "\xa0nb\xa0", "v", "[q]  |"], []),
    (["--min", "2", "--max", "3"], False, ["a b", "(x)  &\ty"], ["A B", "[q]  |"], [3]),
])
def test_cleaning(run_command, command_env, tmp_path, options, quiet, first, second, warned):
    write(tmp_path / "corpus.en", b"".join(FIRST))
    write(tmp_path / "corpus.ja", b"".join(SECOND))
    env = command_env(QORM_QUIET="1" if quiet else None)
    proc = run_command("pairwash", "corpus.en", "corpus.ja", "clean", *options, cwd=tmp_path, env=env)
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "corpus.clean.en").read_bytes() == "".join(line + "\n" for line in first).encode()
    assert (tmp_path / "corpus.clean.ja").read_bytes() == "".join(line + "\n" for line in second).encode()
    warnings = [line.split("] ", 1)[1] for line in proc.stderr.splitlines() if "(Line " in line]
    assert [int(w.rsplit("(Line ", 1)[1].rstrip(")")) for w in warnings] == warned
    assert all("'utf-8' codec can't decode byte 0xfe in position 0" in w for w in warnings)


@pytest.mark.parametrize("args, status, output", [
    ([], 2, ""),
    (["only.en"], 2, ""),
    (["a", "b", "--min", "x"], 2, ""),
    (["a", "b", "--max", "1.5"], 2, ""),
    (["a", "b", "--ratio", "x"], 2, ""),
    (["a", "b", "--bogus"], 2, ""),
    (["-h"], 0, "Clean parallel corpus by length and normalize Unicode chars"),
])
def test_usage(run_command, tmp_path, args, status, output):
    proc = run_command("pairwash", *args, cwd=tmp_path)
    assert proc.returncode == status
    assert output in proc.stdout
    if status == 2:
        assert proc.stdout == "" and "usage: pairwash" in proc.stderr
    else:
        for text in ["minimum #words per line (default: 1)", "maximum #words per line (default: 80)",
                     "(default: 9.0)", "directory to save the cleaned texts (default: ./)",
                     "escape special characters (default: False)", "perform unicode normalization (default: False)",
                     "output_tag", "filepath"]:
            assert text in " ".join(proc.stdout.split())
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("args, error, made", [
    (["missing.en", "corpus.ja", "clean"], "FileNotFoundError", []),
    (["corpus.en", "corpus.ja", "clean", "-D", "afile"], "FileExistsError", []),
    (["data/x.txt", "clean", "-D", "out"], "FileNotFoundError", ["out"]),
])
def test_errors_end_with_status_1(run_command, tmp_path, args, error, made):
    for name in ["corpus.ja", "afile", "data/x.txt"]:
        write(tmp_path / name, b"a\n")
    before = set(tmp_path.rglob("*"))
    proc = run_command("pairwash", *args, cwd=tmp_path)
    assert proc.returncode == 1
    assert "Traceback" in proc.stderr and error in proc.stderr
    assert sorted(str(p.relative_to(tmp_path)) for p in set(tmp_path.rglob("*")) - before) == made
    if "-D" in args:
        assert "Making directory: %s\n" % args[-1] in proc.stderr


# ---------------------------------------------------------------------------
# failures that must not pass for success

@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("pairs", [3, 20000])
def test_failed_write_or_flush_ends_with_status_1(run_command, tmp_path, pairs):
    # a few lines fail when the outputs are flushed at the end, many while writing
    write(tmp_path / "corpus.en", b"some words here\n" * pairs)
    write(tmp_path / "corpus.ja", b"other words\n" * pairs)
    os.symlink("/dev/full", str(tmp_path / "corpus.clean.ja"))
    proc = run_command("pairwash", "corpus.en", "corpus.ja", "clean", cwd=tmp_path)
    assert proc.returncode == 1
    assert "OSError" in proc.stderr and "No space left on device" in proc.stderr
    assert "(Line " not in proc.stderr


def test_unencodable_line_leaves_outputs_aligned(run_command, command_env, tmp_path):
    env = command_env(LC_ALL="C", LANG=None, LC_CTYPE=None, PYTHONCOERCECLOCALE="0", PYTHONUTF8="0")
    probe = subprocess.run([sys.executable, "-c", "import locale; print(locale.getpreferredencoding(False))"],
                           env=env, stdout=subprocess.PIPE, universal_newlines=True)
    if probe.stdout.strip() not in ("ANSI_X3.4-1968", "ascii", "US-ASCII"):
        pytest.skip("no ASCII locale here")
    write(tmp_path / "corpus.en", b"one\ntwo\nthree\n")
    write(tmp_path / "corpus.ja", "un\ndeux \u00e9\ntrois\n".encode())
    proc = run_command("pairwash", "corpus.en", "corpus.ja", "clean", cwd=tmp_path, env=env)
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "corpus.clean.en").read_bytes() == b"one\nthree\n"
    assert (tmp_path / "corpus.clean.ja").read_bytes() == b"un\ntrois\n"
    [warning] = [line for line in proc.stderr.splitlines() if "(Line " in line]
    assert "codec can't encode character" in warning and warning.endswith(" (Line 1)")


@pytest.mark.parametrize("inputs, tag, link, message", [
    (["c.en", "c.en"], "clean", None, "output files './c.en.clean' and './c.en.clean' are the same file"),
    (["a.t", "a.t.t"], "t", None, "output file './a.t.t' is the input file 'a.t.t'"),
    (["corpus.en", "corpus.ja"], "clean", ("symlink", "corpus.en", "corpus.clean.ja"),
     "output file './corpus.clean.ja' is the input file 'corpus.en'"),
    (["corpus.en", "corpus.ja"], "clean", ("link", "corpus.ja", "corpus.clean.en"),
     "output file './corpus.clean.en' is the input file 'corpus.ja'"),
])
def test_outputs_that_are_inputs_or_each_other_are_refused(run_command, tmp_path, inputs, tag, link, message):
    for name in set(inputs):
        write(tmp_path / name, name.encode() + b" line\n")
    if link:
        getattr(os, link[0])(str(tmp_path / link[1]), str(tmp_path / link[2]))
    before = {p: p.read_bytes() for p in tmp_path.iterdir()}
    proc = run_command("pairwash", *(inputs + [tag]), cwd=tmp_path)
    assert proc.returncode == 1
    assert "ValueError: " + message in proc.stderr
    assert {p: p.read_bytes() for p in tmp_path.iterdir()} == before
    assert "writing cleaned corpora into" not in proc.stderr


# ---------------------------------------------------------------------------
# direct calls

@pytest.fixture
def corpus_dir(tmp_path, monkeypatch, switches_cleared):
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "c.en", b"a b\ndrop\n(x)\n")
    write(tmp_path / "c.ja", b"A B\nDROP\n\xc3\xa9\n")
    return tmp_path


def wash(**extra):
    args = dict(srcFilePaths=["c.en", "c.ja"], outTag="clean", min=1, max=80, target_directory="./")
    args.update(extra)
    assert pairwash.pairWash(**args) is None


def wash_logging_to(handler):
    """wash() with `handler` on the command's logger meanwhile."""
    pairwash.logger.addHandler(handler)
    try:
        wash()
    finally:
        pairwash.logger.removeHandler(handler)


def outputs(tmp_path):
    return [(tmp_path / name).read_text(encoding="utf-8").split("\n")[:-1] for name in ("c.clean.en", "c.clean.ja")]


def test_pairwash_direct_call(corpus_dir, caplog):
    with pytest.raises(TypeError):
        pairwash.pairWash({"srcFilePaths": ["c.en"]})
    with pytest.raises(TypeError):
        wash(srcFilePaths=[])
    wash(ratio=0.5, unknown="ignored", normalize=False, escape=True)
    assert outputs(corpus_dir) == [["a b", "drop", "(x)"], ["A B", "DROP", "\u00e9"]]
    caplog.clear()
    wash(min=None, max=None)
    assert outputs(corpus_dir) == [[], []]
    assert [r.getMessage().rsplit(" (Line ", 1)[1] for r in caplog.records if r.levelname == "WARNING"] == [
        "0)", "1)", "2)"]


def shouting(f):
    """A file opened for writing whose buffer writes upper-case ASCII."""
    if "w" in f.mode:
        write = f.buffer.write
        f.buffer.write = lambda b: write(bytes(b).upper())
    return f


@pytest.mark.parametrize("patch, expected", [
    (lambda m, p: m.setattr(pairwash, "checkLength", lambda lines, lo, hi: lines[0] != "drop"),
     [["a b", "(x)"], ["A B", "\u00e9"]]),
    (lambda m, p: m.setattr(pairwash, "normalize", lambda line, escape=False: line.upper() + str(escape)),
     [["A BNone", "DROPNone", "(X)None"], ["A BNone", "DROPNone", "\u00c9None"]]),
    (lambda m, p: m.setattr(pairwash, "compat", types.SimpleNamespace(
        to_unicode=lambda s: "<%s>" % (s.decode() if isinstance(s, bytes) else s), to_str=compat.to_str)),
     [["<a b>", "<drop>", "<(x)>"], ["<A B>", "<DROP>", "<\u00e9>"]]),
    (lambda m, p: m.setattr(p, "view", lambda source, header=None: iter(["one\n", "  two  \n"])),
     [["one", "two"], ["A B", "DROP"]]),
    (lambda m, p: m.setattr(pairwash, "open", lambda path, mode="r": shouting(open(path, mode)), raising=False),
     [["A B", "DROP", "(X)"], ["A B", "DROP", "\u00e9"]]),
])
def test_module_attributes_are_used_as_they_stand(corpus_dir, monkeypatch, patch, expected):
    patch(monkeypatch, progress)
    wash(normalize=True)
    assert outputs(corpus_dir) == expected


def test_first_input_goes_through_view_with_the_processing_header(corpus_dir, monkeypatch):
    calls = []
    original = progress.view

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return original(*args, **kwargs)
    monkeypatch.setattr(progress, "view", spy)
    wash()
    [((source,), kwargs)] = calls
    assert kwargs == {"header": "processing"}
    assert (source.name, source.mode, source.closed) == ("c.en", "rb", True)
    assert outputs(corpus_dir) == [["a b", "drop", "(x)"], ["A B", "DROP", "\u00e9"]]


def test_failure_to_close_an_input_after_a_failed_run_keeps_the_failure_as_context(corpus_dir, monkeypatch):
    import builtins
    import io

    class Stop(BaseException):
        pass

    class Unclosable(io.BufferedReader):
        def close(self):
            super().close()
            raise OSError("cannot close")

    def check(lines, lo, hi):
        raise Stop()

    def fake_open(path, mode="r"):
        if path == "c.ja":
            return Unclosable(io.FileIO(path))
        return builtins.open(path, mode)
    monkeypatch.setattr(pairwash, "open", fake_open, raising=False)
    monkeypatch.setattr(pairwash, "checkLength", check)
    with pytest.raises(OSError, match="cannot close") as caught:
        wash()
    assert type(caught.value.__context__) is Stop


@pytest.mark.parametrize("quiet", [False, True])
def test_attributes_rebound_during_a_run_take_effect(corpus_dir, monkeypatch, quiet):
    # The first warning rebinds checkLength from a log handler: the tuples
    # after it are tested by the new function.
    import logging as host_logging
    monkeypatch.setenv("QORM_QUIET", "1" if quiet else "0")
    write(corpus_dir / "c.en", b"keep drop\nbad\ndrop two\nok\n")
    write(corpus_dir / "c.ja", b"A\n\xff\nB\nC\n")

    class Rebind(host_logging.Handler):
        def emit(self, record):
            if record.levelno == host_logging.WARNING:
                monkeypatch.setattr(pairwash, "checkLength", lambda lines, lo, hi: "drop" not in lines[0])
    wash_logging_to(Rebind())
    assert outputs(corpus_dir) == [["keep drop", "ok"], ["A", "C"]]


def test_first_input_counts_as_read_line_by_line(corpus_dir, monkeypatch):
    # Whether the first input is read in the reader's place or line by line
    # by the reader (here made to happen when files.rawtell, then
    # bytes_to_str, is rebound to an equal function), its counter ends in
    # the same state, and every state it is asked to show is one that
    # reading line by line shows too.
    from qorm.common import files
    write(corpus_dir / "c.en", b"".join(b"w%d \xff x\n" % i for i in range(700)))
    write(corpus_dir / "c.ja", b"".join(b"v%d y\n" % i for i in range(700)))
    seen = []

    class Spy(progress.SpeedCounter):
        def view(self, flush=False):
            seen[-1].append(("view", self.count, self.pos))
            return super().view(flush)

        def reset(self, *args, **kwargs):
            seen[-1].append(("reset", self.count, self.pos))
            return super().reset(*args, **kwargs)
    original = progress.view

    def spied(source, header=None):
        reader = original(source, header=header)
        reader.__setstate__((Spy(header=header), source))
        return reader
    monkeypatch.setattr(progress, "view", spied)
    rawtell, results = files.rawtell, []
    for rebind in (None, (files, "rawtell", lambda f: rawtell(f)),
                   (progress, "bytes_to_str", lambda b: b.decode("utf-8", "backslashreplace"))):
        if rebind:
            monkeypatch.setattr(*rebind)
        seen.append([])
        wash()
        results.append(outputs(corpus_dir))
    size = (corpus_dir / "c.en").stat().st_size
    # up to the end of the input (then the reader closes), without the reset
    # that releasing a counter brings
    taken_over, by_line, decoded = [[e for e in events[:events.index(("reset", 700, size)) + 1] if e != ("reset", 0, 0)]
                                    for events in seen]
    assert by_line == decoded and len(by_line) == 702
    assert taken_over[-2:] == by_line[-2:] == [("view", 700, size), ("reset", 700, size)]
    assert set(taken_over) <= set(by_line) and len(taken_over) < len(by_line)
    assert results[0] == results[1] == results[2] and len(results[0][0]) == 700
    assert results[0][0][3] == "w3 \\xff x"


def test_main_passes_every_parsed_argument(monkeypatch):
    calls = []
    monkeypatch.setattr(pairwash, "pairWash", lambda **kw: calls.append(kw))
    monkeypatch.setattr(sys, "argv", ["pairwash", "a.en", "a.ja", "tag"])
    assert pairwash.main() is None
    monkeypatch.setattr(sys, "argv", ["pairwash", "a", "b", "c", "t", "--min", "2", "--max", "5", "--ratio", "3",
                                      "-D", "out", "--escape", "--normalize"])
    pairwash.main()
    assert calls == [
        dict(srcFilePaths=["a.en", "a.ja"], outTag="tag", min=1, max=80, ratio=9.0, target_directory="./",
             escape=False, normalize=False),
        dict(srcFilePaths=["a", "b", "c"], outTag="t", min=2, max=5, ratio=3.0, target_directory="out",
             escape=True, normalize=True),
    ]
    assert type(calls[1]["ratio"]) is float


# ---------------------------------------------------------------------------
# interrupted and failed runs: every output is a prefix of what the whole
# run writes, and all hold the same number of lines

SIDES = ("en", "fr", "de")
COMMAND = "import sys; sys.argv[0] = 'pairwash'; from qorm.commands.pairwash import main; main()"


def three_sides(tmp_path, pairs):
    paths = []
    for k, side in enumerate(SIDES):
        path = tmp_path / ("c." + side)
        path.write_bytes(b"".join(b"%d side%d some words to fill the line %d\n" % (i, k, 7 * i) for i in range(pairs)))
        paths.append(str(path))
    return paths


def written(directory):
    """Each output's bytes, in input order (b"" for one not made)."""
    return [(directory / ("c.clean." + side)).read_bytes() if (directory / ("c.clean." + side)).exists() else b""
            for side in SIDES]


def assert_aligned_prefixes(outputs, whole, aligned=range(len(SIDES))):
    for out, full in zip(outputs, whole):
        assert full.startswith(out)
    assert len({outputs[k].count(b"\n") for k in aligned}) == 1


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or sys.platform == "win32", reason="POSIX signals")
def test_interrupt_leaves_every_output_a_prefix_of_the_whole_run(command_env, tmp_path):
    # SIGINT at moments spread over the loop: a block write of the host's
    # that completed and then raised must not be written again, and no
    # output may miss the tuple the others got.
    inputs = three_sides(tmp_path, 150000)

    def run(out, delay=None):
        argv = [sys.executable, "-c", support.INTERRUPTIBLE + COMMAND] + inputs + ["clean", "-D", str(out)]
        proc = subprocess.Popen(argv, stderr=subprocess.PIPE, env=command_env())
        for line in proc.stderr:
            if b"writing cleaned corpora" in line:
                break
        start = time.monotonic()
        if delay is not None:
            time.sleep(delay)
            proc.send_signal(signal.SIGINT)
        error = proc.stderr.read()
        proc.wait()
        return proc.returncode, error, time.monotonic() - start

    status, error, loop = run(tmp_path / "whole")
    assert status == 0, error
    whole = written(tmp_path / "whole")
    interrupted = 0
    runs = 16
    for i in range(runs):
        out = tmp_path / ("run%d" % i)
        status, error, _ = run(out, loop * i / (2 * runs))  # over the first half, in case later runs go faster
        outputs = written(out)
        assert_aligned_prefixes(outputs, whole)
        if b"KeyboardInterrupt" in error:
            assert status != 0
            interrupted += 1
        else:  # the signal came after the work (at exit it may end the process quietly)
            assert outputs == whole
    assert interrupted


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_write_error_on_one_output_leaves_the_others_aligned(run_command, tmp_path):
    # The middle output takes nothing: the others are cut back to the lines
    # all three hold.
    inputs = three_sides(tmp_path, 100000)
    whole = [open(path, "rb").read() for path in inputs]
    os.symlink("/dev/full", str(tmp_path / "c.clean.fr"))
    proc = run_command("pairwash", *(inputs + ["clean"]), cwd=tmp_path)
    assert proc.returncode == 1 and "No space left on device" in proc.stderr
    outputs = [(tmp_path / "c.clean.en").read_bytes(), b"", (tmp_path / "c.clean.de").read_bytes()]
    assert_aligned_prefixes(outputs, whole)


@pytest.mark.skipif(not hasattr(signal, "SIGXFSZ"), reason="POSIX file size limits")
def test_output_cut_short_by_a_full_disk_leaves_all_aligned(command_env, tmp_path):
    # A size limit stands in for a full disk: the output with the longest
    # lines is cut short in the middle of a line, after some rounds; every
    # output ends with the same whole lines, a prefix of the whole run's.
    import resource
    inputs = []
    for k, side in enumerate(SIDES):
        path = tmp_path / ("c." + side)
        path.write_bytes(b"".join(b"%d %s\n" % (i, b"w" * (1 + 40 * k)) for i in range(120000)))
        inputs.append(str(path))

    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (3 * 2 ** 20 + 12345, resource.RLIM_INFINITY))

    full = subprocess.run([sys.executable, "-c", COMMAND] + inputs + ["clean", "-D", str(tmp_path / "whole")],
                          env=command_env(), stderr=subprocess.PIPE)
    assert full.returncode == 0
    whole = written(tmp_path / "whole")
    assert len(whole[2]) > 4 * 2 ** 20
    cut = subprocess.run([sys.executable, "-c", COMMAND] + inputs + ["clean", "-D", str(tmp_path / "cut")],
                         env=command_env(), stderr=subprocess.PIPE, preexec_fn=limited)
    assert cut.returncode == 1 and b"File too large" in cut.stderr
    outputs = written(tmp_path / "cut")
    assert_aligned_prefixes(outputs, whole)
    assert all(out.endswith(b"\n") for out in outputs)
    assert 0 < outputs[2].count(b"\n") < whole[2].count(b"\n")


@pytest.mark.parametrize("error", [KeyboardInterrupt, ValueError])
def test_output_whose_write_raises_leaves_the_others_aligned(tmp_path, monkeypatch, switches_cleared, error):
    # Outputs written through their write(): the write of the middle one's
    # third line raises; the others still get that tuple, and the run ends.
    import builtins
    import io
    monkeypatch.chdir(tmp_path)
    inputs = three_sides(tmp_path, 5)

    class Failing(io.TextIOWrapper):
        calls = 0

        def write(self, text):
            Failing.calls += text != "\n"
            if Failing.calls == 3:
                raise error("refused")
            return super().write(text)

    def fake_open(path, mode="r"):
        if path.endswith("c.clean.fr"):
            return Failing(io.BufferedWriter(io.FileIO(path, "w")), encoding="utf-8")
        return builtins.open(path, mode)
    monkeypatch.setattr(pairwash, "open", fake_open, raising=False)
    with pytest.raises(error, match="refused"):
        pairwash.pairWash(srcFilePaths=[os.path.basename(p) for p in inputs], outTag="clean", min=1, max=80,
                          target_directory="./")
    whole = [open(path, "rb").read() for path in inputs]
    outputs = written(tmp_path)
    assert_aligned_prefixes(outputs, whole, aligned=[0, 2])
    assert [out.count(b"\n") for out in outputs] == [3, 2, 3]


# ---------------------------------------------------------------------------
# outputs that are not what the command's own open makes

class KeptStringIO(io.StringIO):
    """A text output in memory, its text kept when the run closes it."""

    def close(self):
        self.kept = self.getvalue()
        super().close()


class Recorder(object):
    """A writer with nothing but write() and close()."""

    def __init__(self):
        self.kept = []

    def write(self, text):
        self.kept.append(text)

    def close(self):
        pass


@pytest.mark.parametrize("make, expected", [
    (KeptStringIO, ["a b\nc d\n", "e f\ng h\n"]),
    (Recorder, [["a b", "\n", "c d", "\n"], ["e f", "\n", "g h", "\n"]]),
])
def test_outputs_without_an_encoding_get_every_tuple(corpus_dir, monkeypatch, caplog, make, expected):
    # Nothing to check an encoding against: each line and its line end go
    # through the output's own write().
    import builtins
    write(corpus_dir / "c.en", b"a b\nc d\n")
    write(corpus_dir / "c.ja", b"e f\ng h\n")
    made = []

    def fake_open(path, mode="r"):
        if mode == "w":
            made.append(make())
            return made[-1]
        return builtins.open(path, mode)
    monkeypatch.setattr(pairwash, "open", fake_open, raising=False)
    wash()
    assert [out.kept for out in made] == expected
    assert [r for r in caplog.records if r.levelname == "WARNING"] == []


@pytest.mark.parametrize("newline, line_end", [("\r\n", b"\r\n"), ("\r", b"\r"), ("", b"\n"), ("\n", b"\n"),
                                               (None, b"\n")])
def test_outputs_translate_line_ends_as_they_were_opened(corpus_dir, monkeypatch, newline, line_end):
    import builtins

    def fake_open(path, mode="r"):
        if mode == "w":
            return builtins.open(path, mode, encoding="utf-8", newline=newline)
        return builtins.open(path, mode)
    monkeypatch.setattr(pairwash, "open", fake_open, raising=False)
    wash(normalize=True)
    assert [(corpus_dir / name).read_bytes() for name in ("c.clean.en", "c.clean.ja")] == [
        b"a b" + line_end + b"drop" + line_end + b"(x)" + line_end,
        b"A B" + line_end + b"DROP" + line_end + "\u00e9".encode() + line_end]


@pytest.mark.skipif(not hasattr(io.TextIOWrapper, "reconfigure"), reason="needs reconfigure()")
def test_outputs_reconfigured_during_a_run_translate_from_then_on(corpus_dir, monkeypatch):
    # The first warning's handler asks the outputs for CRLF line ends: the
    # lines before it keep "\n", the lines after it get "\r\n".
    import builtins
    import logging as host_logging
    write(corpus_dir / "c.en", b"one\ntwo\nbad\nthree\n")
    write(corpus_dir / "c.ja", b"un\ndeux\n\xff\ntrois\n")
    made = []

    def fake_open(path, mode="r"):
        f = builtins.open(path, mode, encoding="utf-8") if mode == "w" else builtins.open(path, mode)
        made.append(f)
        return f

    class Reconfigure(host_logging.Handler):
        def emit(self, record):
            for f in made:
                if record.levelno == host_logging.WARNING and f.mode == "w":
                    f.reconfigure(newline="\r\n")
    monkeypatch.setattr(pairwash, "open", fake_open, raising=False)
    wash_logging_to(Reconfigure())
    assert [(corpus_dir / name).read_bytes() for name in ("c.clean.en", "c.clean.ja")] == [
        b"one\ntwo\nthree\r\n", b"un\ndeux\ntrois\r\n"]


# ---------------------------------------------------------------------------
# code of the caller's that runs during a native step

@pytest.mark.parametrize("check, expected", [
    # the list handed to checkLength is what the tuple is written from
    ("lines.clear() or True", [[], []]),
    ("lines.pop() and True", [["a b", "drop", "(x)"], []]),
    ("lines.append('extra') or True", [["a b", "drop", "(x)"], ["A B", "DROP", "\u00e9"]]),
])
def test_check_length_may_change_the_lines(corpus_dir, monkeypatch, check, expected):
    monkeypatch.setattr(pairwash, "checkLength", eval("lambda lines, lo, hi: " + check))
    wash()
    assert outputs(corpus_dir) == expected


def test_reader_source_dropped_while_the_loop_looks_at_it(corpus_dir, monkeypatch):
    # Whether the first input may be read in its reader's place looks into
    # the source's instance dict, whose key may run code that replaces the
    # reader's source: the loop keeps the source it looks at alive.
    original = progress.view
    dropped = []

    class Key(str):
        def __hash__(self):
            return hash("readline")

        def __eq__(self, other):
            if not dropped:
                dropped.append(True)
                reader.__setstate__((None, open("c.en", "rb")))
            return False

    def view(source, header=None):
        global reader
        reader = original(source, header=header)
        own = open("c.en", "rb")
        own.__dict__[Key("x")] = 1
        reader.__setstate__((None, own))
        return reader
    monkeypatch.setattr(progress, "view", view)
    monkeypatch.setitem(globals(), "reader", None)
    wash()
    assert dropped and outputs(corpus_dir) == [["a b", "drop", "(x)"], ["A B", "DROP", "\u00e9"]]


@pytest.mark.parametrize("cycle", [
    "p.getLongestCommonPrefix = p.getLongestCommonSuffix; p.getLongestCommonSuffix('a.b', 'a.c')",
    "compat.to_str = p.normalize; p.normalize('a b')",
    "l = L(); l.split = functools.partial(p.checkLength, [l], 0, 0); p.checkLength([l], 0, 0)",
    "L.__len__ = lambda s: p.getDiff('abc', 'x', s); p.getDiff('abc', 'a', L())",
])
def test_calls_that_come_back_end_in_recursion_error(cycle):
    # Whatever the recursion limit, a cycle through the module's functions
    # ends before the C stack does.
    from support import run_python  # noqa: I001
    proc = run_python("""
        import functools, sys
        sys.setrecursionlimit(10 ** 8)
        import qorm.commands.pairwash as p
        from qorm.common import compat
        class L(object):
            pass
        try:
            %s
        except RecursionError as e:
            print("RecursionError", e)
        """ % cycle)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("RecursionError maximum recursion depth exceeded")


class Interrupted(BaseException):
    pass


@pytest.fixture
def alarm():
    """alarm() makes SIGALRM raise Interrupted a millisecond later."""
    if not hasattr(signal, "setitimer"):
        pytest.skip("needs setitimer")

    def handler(signum, frame):
        raise Interrupted()
    old = signal.signal(signal.SIGALRM, handler)
    yield lambda: signal.setitimer(signal.ITIMER_REAL, 0.001)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


HUGE = "a b " * (4 << 20)


@pytest.mark.parametrize("normalizing", [False, True])
def test_a_huge_line_lets_a_signal_handler_end_the_run(corpus_dir, monkeypatch, alarm, normalizing):
    # The alarm goes off as the loop starts, inside the first tuple: the run
    # ends there, before the tuple reaches the outputs.
    write(corpus_dir / "c.en", HUGE.encode() + b"\nsmall\n")
    write(corpus_dir / "c.ja", HUGE.encode() + b"\nsmall\n")
    original = progress.view

    def view(source, header=None):
        reader = original(source, header=header)
        alarm()
        return reader
    monkeypatch.setattr(progress, "view", view)
    with pytest.raises(Interrupted):
        wash(normalize=normalizing)
        time.sleep(1)  # a handler left for after the run runs here at the latest
    assert outputs(corpus_dir) == [[], []]


def test_a_signal_handler_during_a_huge_line_may_rebind_a_step(corpus_dir, monkeypatch):
    # A timer goes off every millisecond; a while after the first input is
    # read to its end, the huge line being normalised (which takes longer
    # than reading it), its handler rebinds checkLength: the tuples after
    # the huge one are tested by the new function.
    import builtins
    if not hasattr(signal, "setitimer"):
        pytest.skip("needs setitimer")
    write(corpus_dir / "c.en", "\u00e9\u00e8 ".encode() * (2 << 20) + b"\nkeep\ndrop\n")
    write(corpus_dir / "c.ja", b"X\nY\nZ\n")
    size = (corpus_dir / "c.en").stat().st_size
    fds, read = {}, []

    def fake_open(path, mode="r"):
        f = builtins.open(path, mode)
        fds[os.path.basename(path)] = f.fileno()
        return f

    def handler(signum, frame):
        if "c.en" in fds and os.lseek(fds["c.en"], 0, os.SEEK_CUR) == size:
            read.append(time.monotonic())
        if read and read[-1] - read[0] > 0.02:
            signal.setitimer(signal.ITIMER_REAL, 0)
            pairwash.checkLength = lambda lines, lo, hi: lines[0] != "drop" and checkLength(lines, lo, hi)
    monkeypatch.setattr(pairwash, "open", fake_open, raising=False)
    monkeypatch.setattr(pairwash, "checkLength", pairwash.checkLength)
    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        wash(normalize=True)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert outputs(corpus_dir) == [["keep"], ["Y"]]


def test_check_length_lets_a_signal_handler_in_on_a_huge_line(alarm):
    # What follows the huge line is never looked at.
    seen = []
    after = types.SimpleNamespace(split=functools.partial(seen.append, "looked at"))
    with pytest.raises((Interrupted, TypeError)):
        alarm()
        checkLength([HUGE, after], 0, 10 ** 9)
        time.sleep(1)
    assert seen == []


def test_escaping_through_replace_char_lets_a_signal_handler_in(monkeypatch, alarm):
    # The table goes through the host's dict and replaceChar, character by
    # character; the steps after the escaping never run.
    seen = []
    monkeypatch.setitem(pairwash.REPLACE_MAP, 1, "one")
    monkeypatch.setattr(compat, "to_str", functools.partial(seen.append))
    with pytest.raises((Interrupted, TypeError)):
        alarm()
        normalize(HUGE[:4 << 20], True)
        time.sleep(1)
    assert seen == []


# ---------------------------------------------------------------------------
# the plain-Python peer in bench/ writes the same bytes

def load_reference():
    import importlib.util
    spec = importlib.util.spec_from_file_location("pairwash_reference", REFERENCE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def reference_corpus(tmp_path):
    sys.path.insert(0, os.path.join(ROOT, "bench"))
    try:
        import make_corpus
    finally:
        sys.path.pop(0)
    return make_corpus.write_corpus(str(tmp_path / "gen"), 3000, seed=7, scale=40)


def long_corpus(tmp_path):
    """Two sides of several read blocks: lines across block ends, a line
    longer than a block, CRLF and invalid bytes here and there, no line end
    at the very end."""
    import random
    rng = random.Random(3)
    words = ["w", "mot", "caf\u00e9", "\u65e5\u672c", "\u3042\u3044", "\u00a0x", "(a)", "&", "\uff1c"]
    sides = [[], []]
    for n in range(40000):
        for side in sides:
            line = " ".join(rng.choice(words) for _ in range(rng.randint(0, 12))).encode()
            if rng.random() < 0.01:
                line += b"\r"
            if rng.random() < 0.002:
                line = line[:3] + b"\xe3\x81" + line[3:]
            side.append(line)
        if n == 20000:
            sides[0].append(b" ".join([b"x" * 20000] * 80))
            sides[1].append(b"y")
    paths = []
    for name, lines in zip(("long.en", "long.ja"), sides):
        write(tmp_path / name, b"\n".join(lines))
        paths.append(str(tmp_path / name))
    return paths


@pytest.mark.parametrize("corpus", ["sample", "generated", "long", "long-quiet"])
@pytest.mark.parametrize("options", [[], ["--normalize"], ["--normalize", "--escape"]])
def test_same_output_as_reference(run_command, command_env, tmp_path, corpus, options):
    if corpus == "sample":
        inputs = [os.path.join(ROOT, "examples", "sample." + side) for side in ("en", "ja")]
    elif corpus.startswith("long"):
        inputs = long_corpus(tmp_path)
    else:
        inputs = reference_corpus(tmp_path)
    env = command_env(QORM_QUIET="1" if corpus.endswith("quiet") else None)
    logs = []
    for name in ("native", "reference"):
        args = inputs + ["clean", "-D", str(tmp_path / name)] + options
        if name == "native":
            proc = run_command("pairwash", *args, env=env)
        else:
            proc = subprocess.run([sys.executable, REFERENCE] + args, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, universal_newlines=True, encoding="utf-8")
        assert proc.returncode == 0, proc.stderr
        logs.append([line.split("] ", 1)[1] for line in proc.stderr.split("\n") if "] " in line])
    assert any(line.startswith("writing cleaned corpora into") for line in logs[0]) != corpus.endswith("quiet")
    assert any("(Line " in line for line in logs[0]) == (corpus in ("generated", "long"))
    assert [line.replace("native", "reference") for line in logs[0]] == logs[1]
    names = sorted(os.listdir(str(tmp_path / "native")))
    assert names == sorted(os.listdir(str(tmp_path / "reference"))) and len(names) == 2
    for name in names:
        assert (tmp_path / "native" / name).read_bytes() == (tmp_path / "reference" / name).read_bytes()
