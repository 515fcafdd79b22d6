"""classes handling rule table records"""

# A plain-Python version of qorm.smt.trans_models.records, kept as the peer of
# the native module: the benchmark times both side by side, and the tests
# check that both write the same lines.  It follows the native module in
# every name, message and log record, with two exceptions that only a native
# class can have: an instance's own fields live in slots named with a leading
# underscore, and `CoOccurrence`'s rounding is the module-private
# `_round_counts`.  Loaded under the name qorm.smt.trans_models.records it
# stands in for the native module.

import logging as _host_logging
import math as _math
import struct as _struct
import sys as _sys
import traceback as _traceback

_FLOAT32 = _struct.Struct("f")
_HEAPTYPE = 1 << 9
_NO_COUNTS = "the record has no counts: counts is None"


def _as_double(value):
    # The host's float conversion of a number (texts are refused); ldexp by
    # zero hands the converted value back unchanged.
    return _math.ldexp(value, 0)


def _f32(value):
    # The nearest single-precision value, widened back; an infinity beyond
    # the single-precision range.
    try:
        return _FLOAT32.unpack(_FLOAT32.pack(value))[0]
    except OverflowError:
        return _math.copysign(_math.inf, value)


def _tp_name(tp):
    # The name the host prints for a type: dotted for native types.
    if tp in _NATIVE or not tp.__flags__ & _HEAPTYPE:
        module = tp.__module__
        return tp.__qualname__ if module == "builtins" else module + "." + tp.__qualname__
    return tp.__name__


def _report_ignored(where, exc):
    # The error shown through the exception hook, then the host's notice of
    # an ignored exception; the caller goes on.
    tb = exc.__traceback__
    _sys.last_type, _sys.last_value, _sys.last_traceback = type(exc), exc, tb
    _sys.excepthook(type(exc), exc, tb)
    _sys.stderr.write("Exception ignored in: %r\n" % (where,))
    _traceback.print_exception(type(exc), exc, tb, file=_sys.stderr)


def _no_reduce(self, *args):
    raise TypeError("%s has no default __reduce__" % _tp_name(type(self)))


def _check_arg(name, value, expected=str):
    if value is not None and type(value) is not expected:
        raise TypeError("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
                        % (name, expected.__name__, _tp_name(type(value))))


def _expect(kind, value, expected):
    if value is not None and type(value) is not expected:
        raise TypeError("Expected %.16s, got %.200s" % (kind, _tp_name(type(value))))
    return value


def _one_arg(name, args):
    if len(args) != 1:
        raise TypeError("%s() takes exactly one argument (%d given)" % (name, len(args)))
    return args[0]


class CoOccurrence:
    __slots__ = ("_src", "_trg", "_cooc")

    def __new__(cls, *args, **kwargs):
        self = object.__new__(cls)
        self._src = self._trg = self._cooc = 0.0
        return self

    def __init__(self, src=0, trg=0, cooc=0):
        self._src = _f32(_as_double(src))
        self._trg = _f32(_as_double(trg))
        self._cooc = _f32(_as_double(cooc))

    def _quotient(self, divisor, name):
        if divisor == 0.0:
            _report_ignored(__name__ + ".CoOccurrence." + name, ZeroDivisionError("float division"))
            return 0.0
        return _f32(self._cooc / divisor)

    def calcEGFP(self):
        return self._quotient(self._src, "calcEGFP")

    def calcFGEP(self):
        return self._quotient(self._trg, "calcFGEP")

    def getReversed(self):
        return CoOccurrence(self._trg, self._src, self._cooc)

    def setCounts(self, src=None, trg=None, cooc=None):
        try:
            if src:
                self._src = _f32(_as_double(src))
            if trg:
                self._trg = _f32(_as_double(trg))
            if cooc:
                self._cooc = _f32(_as_double(cooc))
        except Exception as e:
            _report_ignored(__name__ + ".CoOccurrence.setCounts", e)

    def to_str(self, margin=0):
        margin = _f32(_as_double(margin))
        to_number = numbers.toNumber
        cls = type(self)
        return (cls.__module__ + "." + cls.__name__
                + "(src = " + str(to_number(self._src, margin))
                + ", trg = " + str(to_number(self._trg, margin))
                + ", cooc = " + str(to_number(self._cooc, margin)) + ")")

    def __str__(self):
        text = self.to_str(0)
        if text is not None and not isinstance(text, str):
            raise TypeError("Expected %.16s, got %.200s" % ("unicode", _tp_name(type(text))))
        return text

    def _probability(self, name):
        # A probability through the instance's own method, held in single
        # precision; a result that is no number counts as 0.
        try:
            return _f32(_as_double(getattr(self, name)()))
        except Exception as e:
            _report_ignored(__name__ + ".CoOccurrence." + name, e)
            return 0.0

    egfp = property(lambda self: self._probability("calcEGFP"))
    fgep = property(lambda self: self._probability("calcFGEP"))

    __reduce__ = _no_reduce
    __setstate__ = _no_reduce


def _count_property(slot):
    def get(self):
        return getattr(self, slot)

    def set_(self, value):
        setattr(self, slot, _f32(_as_double(value)))

    def delete(self):
        raise NotImplementedError("__del__")
    return property(get, set_, delete)


CoOccurrence.src = _count_property("_src")
CoOccurrence.trg = _count_property("_trg")
CoOccurrence.cooc = _count_property("_cooc")


def _round_counts(counts, margin=6):
    # Rounds the three counts in place, each in turn; a failure is reported
    # and leaves the counts after it as they were.
    if counts is None:
        raise TypeError(_NO_COUNTS)
    try:
        counts._src = _f32(round(counts._src, margin))
        counts._trg = _f32(round(counts._trg, margin))
        counts._cooc = _f32(round(counts._cooc, margin))
    except Exception as e:
        _report_ignored(__name__ + ".CoOccurrence.round", e)


def _reversed_counts(counts):
    if counts is None:
        raise TypeError(_NO_COUNTS)
    result = counts.getReversed()
    if result is not None and not isinstance(result, CoOccurrence):
        raise TypeError("Cannot convert %.200s to %.200s" % (_tp_name(type(result)), __name__ + ".CoOccurrence"))
    return result


def _fill_reversed(rec, record):
    # rec gets record's sides exchanged, its counts and points turned round
    # and the direction-dependent features swapped; record is not changed.
    counts = _reversed_counts(record._counts)
    aligns = _expect("set", getRevAlignSet(record._aligns), set)
    features = _reversed_features(record)
    rec._src = record._trg
    rec._trg = record._src
    rec._counts = counts
    rec._aligns = aligns
    rec._features = features
    return rec


def _reversed_features(record):
    features = record._features
    if features is None:
        raise TypeError("'NoneType' object is not iterable")
    result = {}
    for old, new in (("egfp", "fgep"), ("egfl", "fgel"), ("fgep", "egfp"), ("fgel", "egfl"), ("p", "p")):
        if old in features:
            result[new] = features[old]
    result["w"] = len(record.srcTerms)
    return result


class Record:
    __slots__ = ("_src", "_trg", "_features", "_counts", "_aligns", "_data")

    def __new__(cls, *args, **kwargs):
        self = object.__new__(cls)
        self._src = ""
        self._trg = ""
        self._features = {}
        self._counts = CoOccurrence()
        self._aligns = set()
        self._data = None
        return self

    def __init__(self, *args, **kwargs):
        pass

    def fixOrder(self):
        return False

    def getAlignMap(self):
        return getAlignMap(self._aligns, reverse=False)

    def getAlignMapRev(self):
        return getAlignMap(self._aligns, reverse=True)

    def getReversed(self):
        rec = type(self)()
        if not isinstance(rec, Record):
            raise TypeError("Cannot convert %.200s to %.200s" % (_tp_name(type(rec)), __name__ + ".Record"))
        return _fill_reversed(rec, self)

    def getSrcSymbols(self):
        return self.getSymbols(self._src)

    def getSrcTerms(self):
        return self.getTerms(self._src)

    def getTrgSymbols(self):
        return self.getSymbols(self._trg)

    def getTrgTerms(self):
        return self.getTerms(self._trg)

    @staticmethod
    def getTerms(phrase):
        return phrase.split(" ") if isinstance(phrase, str) else phrase

    @staticmethod
    def getSymbols(phrase):
        return phrase.split(" ") if isinstance(phrase, str) else phrase

    src_symbols = property(lambda self: Record.getSrcSymbols(self))
    srcTerms = property(lambda self: Record.getSrcTerms(self))
    trgSymbols = property(lambda self: Record.getTrgSymbols(self))
    trgTerms = property(lambda self: Record.getTrgTerms(self))
    alignMap = property(lambda self: self.getAlignMap())
    alignMapRev = property(lambda self: self.getAlignMapRev())

    __reduce__ = _no_reduce
    __setstate__ = _no_reduce


def _field_property(slot, check):
    def get(self):
        return getattr(self, slot)

    def set_(self, value):
        setattr(self, slot, check(value))

    def delete(self):
        setattr(self, slot, None)
    return property(get, set_, delete)


def _check_counts(value):
    if value is not None and not isinstance(value, CoOccurrence):
        raise TypeError("Cannot convert %.200s to %.200s" % (_tp_name(type(value)), __name__ + ".CoOccurrence"))
    return value


Record.src = _field_property("_src", lambda v: _expect("unicode", v, str))
Record.trg = _field_property("_trg", lambda v: _expect("unicode", v, str))
Record.features = _field_property("_features", lambda v: _expect("dict", v, dict))
Record.counts = _field_property("_counts", _check_counts)
Record.aligns = _field_property("_aligns", lambda v: _expect("set", v, set))
Record.data = _field_property("_data", lambda v: v)


def _is_nonterminal(symbol):
    return symbol[0] == "x" and symbol[1].isdigit()


def _is_terminal(symbol):
    return symbol[0] == '"' and symbol[-1] == '"'


def _up_to_head(symbols):
    # The symbols of two characters or more, up to the head marker "@".
    for symbol in symbols:
        if len(symbol) <= 1:
            if symbol == "@":
                return
            continue
        yield symbol


def _travatar_features_text(dict_features):
    pairs = []
    for key, value in dict_features.items():
        if key is not None and not isinstance(key, str):
            raise TypeError("Expected %.16s, got %.200s" % ("unicode", _tp_name(type(key))))
        if key.find("egf") >= 0 or key.find("fge") >= 0:
            try:
                value = round(math.log(value), 6)
            except Exception:
                # The root logger as it stands: nothing is configured here.
                _host_logging.getLogger().warning((key, value))
        pairs.append(key + "=" + str(value))
    pairs.sort()
    return " ".join(pairs)


class TravatarRecord(Record):
    __slots__ = ("_delim",)

    def __new__(cls, *args, **kwargs):
        self = Record.__new__(cls)
        self._delim = "|||"
        return self

    def __init__(self, line="", delim="|||"):
        _check_arg("delim", delim)
        self._delim = delim
        self.loadLine(compat.to_str(line), delim)

    def fixOrder(self):
        new_src, new_trg = TravatarRecord.fixOrderStrings(self._src, self._trg)
        changed = new_src != self._src
        self._src = new_src
        self._trg = new_trg
        return changed

    def getReversed(self):
        return _fill_reversed(TravatarRecord(), self)

    def loadLine(self, line, delim="|||"):
        _check_arg("line", line)
        _check_arg("delim", delim)
        if not line:
            return
        fields = line.strip().split(delim)
        self._src = fields[0].strip()
        self._trg = fields[1].strip()
        self._features = _expect("dict", getTravatarFeatures(fields[2]), dict)
        counts = getCounts(fields[3])
        if len(counts) == 3:
            if self._counts is None:
                raise TypeError(_NO_COUNTS)
            try:
                self._counts.setCounts(counts[1], counts[2], counts[0])
            except Exception as e:
                _report_ignored(__name__ + ".CoOccurrence.setCounts", e)
        self._aligns = _expect("set", getAlignSet(fields[4]), set)

    def syncTags(self):
        # The target side takes the labels of the hierarchical grammar from a
        # source tree; the source side stays as it is.
        trg_symbols = self._trg.split(" ")
        syncTags(self._src.split(" "), trg_symbols, "hiero")
        self._trg = _sys.intern(" ".join(trg_symbols))

    def to_str(self, s=" ||| "):
        features = _travatar_features_text(self._features)
        _round_counts(self._counts)
        counts = self._counts
        if counts._cooc > 0:
            counts_text = (str(round(counts._cooc, 6)) + " " + str(round(counts._src, 6)) + " "
                           + str(round(counts._trg, 6)))
        else:
            counts_text = ""
        aligns = " ".join(sorted(self._aligns))
        return self._src + s + self._trg + s + features + s + counts_text + s + aligns

    @staticmethod
    def fixOrderStrings(src, trg):
        _check_arg("src", src)
        _check_arg("trg", trg)
        numbering = {}
        changed = False
        new_src = []
        for symbol in src.split(" "):
            if _is_nonterminal(symbol):
                digit = symbol[1]
                number = str(len(numbering))
                numbering[digit] = number
                if digit != number[0]:
                    changed = True
                symbol = "x" + number + symbol[2:]
            new_src.append(symbol)
        if not changed:
            return src, trg
        new_trg = []
        for symbol in trg.split(" "):
            if _is_nonterminal(symbol):
                symbol = "x" + numbering[symbol[1]] + symbol[2:]
            new_trg.append(symbol)
        return " ".join(new_src), " ".join(new_trg)

    @staticmethod
    def getSymbols(rule, hiero=False):
        result = []
        for symbol in _up_to_head(rule.split(" ")):
            if _is_terminal(symbol):
                result.append(symbol[1:-1])
            elif _is_nonterminal(symbol):
                if len(symbol) >= 4 and not hiero:
                    result.append("[" + symbol[3:] + "]")
                else:
                    result.append("[X]")
        return result

    @staticmethod
    def getTerms(*args):
        symbols = _one_arg("getTerms", args)
        if type(symbols) is str:
            symbols = symbols.split(" ")
        return [symbol[1:-1] for symbol in _up_to_head(symbols) if _is_terminal(symbol)]


_NATIVE = (CoOccurrence, Record, TravatarRecord)

import math  # noqa: E402
from qorm.common import compat, logging, numbers  # noqa: E402,F401

MATCH = ["tree", "tag", "string", "ftree"]


class MosesRecord(Record):
    def __init__(self, line="", delim="|||"):
        self.delim = delim
        self.loadLine(line, delim)

    def loadLine(self, line, delim="|||"):
        if not line:
            return
        fields = line.strip().split(delim)
        self.src = _sys.intern(fields[0].strip())
        self.trg = _sys.intern(fields[1].strip())
        self.features = getMosesFeatures(fields[2])
        self.aligns = getAlignSet(fields[3])
        counts = getCounts(fields[4])
        self.counts.setCounts(counts[1], counts[0], counts[2])

    def to_str(self, s=" ||| "):
        scores = getStrMosesFeatures(self.features)
        aligns = " ".join(sorted(self.aligns))
        counts = self.counts
        _round_counts(counts)
        counts_text = str(counts.trg) + " " + str(counts.src) + " " + str(counts.cooc)
        return self.src + s + self.trg + s + scores + s + aligns + s + counts_text


def _align_point(point):
    # The two positions of a point, read left to right.
    numbers_read = []
    for piece in point.split("-"):
        numbers_read.append(int(piece))
        if len(numbers_read) > 2:
            raise ValueError("too many values to unpack (expected 2)")
    if len(numbers_read) < 2:
        raise ValueError("need more than %d value%.1s to unpack" % (len(numbers_read), ""))
    return numbers_read


def getAlignMap(aligns, reverse=False):
    result = {}
    for point in aligns:
        s, t = _align_point(point)
        if reverse:
            result.setdefault(t, []).append(s)
        else:
            result.setdefault(s, []).append(t)
    return result


def getAlignSet(*args):
    return set(_one_arg("getAlignSet", args).strip().split())


def getCounts(*args):
    to_number = numbers.toNumber
    return [to_number(piece) for piece in _one_arg("getCounts", args).split()]


def getNumber(anyNum, margin=0):
    num_float = float(anyNum)
    num_int = round(num_float)
    if margin > 0:
        if abs(num_int - num_float) < margin:
            return num_int
        return num_float
    return num_int if num_float == num_int else num_float


def getRevAlignSet(*args):
    result = set()
    for point in _one_arg("getRevAlignSet", args):
        s, t = _align_point(point)
        result.add("%d-%d" % (t, s))
    return result


def getMosesFeatures(*args):
    values = [getNumber(token) for token in _one_arg("getMosesFeatures", args).split()]
    return {"fgep": values[0], "fgel": values[1], "egfp": values[2], "egfl": values[3]}


def getStrMosesFeatures(*args):
    """convert back the feature dictionary to score string separated by space"""
    features = _one_arg("getStrMosesFeatures", args)
    return " ".join(str(features.get(key, 0)) for key in ("fgep", "fgel", "egfp", "egfl"))


def getFlattenSymbols(symbols, grammar="scfg"):
    if not isTree(symbols):
        return symbols
    tag = symbols[0]
    result = []
    for symbol in symbols:
        first = symbol[:1]
        if first == '"':
            result.append(symbol)
        elif first == "x":
            result.append(symbol if grammar == "scfg" else symbol.split(":")[0] + ":X")
    result.append("@")
    result.append("X" if grammar == "hiero" else tag)
    return result


def getStrTravatarFeatures(*args):
    """convert features dict into string in format of 'key=val' list"""
    dict_features = _one_arg("getStrTravatarFeatures", args)
    _check_arg("dict_features", dict_features, dict)
    return _travatar_features_text(dict_features)


def getTravatarFeatures(*args):
    result = {}
    for token in _one_arg("getTravatarFeatures", args).split():
        key, value = token.split("=")
        value = getNumber(value)
        if len(key) >= 4:
            value = math.e ** value
        result[key] = value
    return result


def isTree(*args):
    symbols = _one_arg("isTree", args)
    return len(symbols) >= 4 and symbols[1] == "("


def syncTags(src_symbols, trgSymbols, sync):
    if not isTree(src_symbols) or (len(trgSymbols) >= 2 and trgSymbols[-2] == "@"):
        return src_symbols, trgSymbols
    src_tag = src_symbols[0]
    nonterminals = [symbol for symbol in src_symbols if symbol[:1] == "x" and symbol[1:2].isdigit()]
    for i, symbol in enumerate(trgSymbols):
        if symbol[:1] == "x" and symbol[1:2].isdigit() and len(symbol) <= 3:
            index = int(symbol[1])
            if sync == "scfg":
                trgSymbols[i] = nonterminals[index]
            elif sync == "hiero":
                trgSymbols[i] = symbol + ":X"
    trgSymbols.append("@")
    if sync == "scfg":
        trgSymbols.append(src_tag)
    elif sync == "hiero":
        trgSymbols.append("X")
    return src_symbols, trgSymbols
