"""Caller-source recovery: the source caches, the choice of the call and the
texts of its arguments."""
import ast
import ctypes
import linecache
import logging
import sys
import textwrap
import zipfile

import pytest

import qorm.common.logging as qlogging
from support import native

LOOKUP = "PyObject *(PyObject *, uint32_t, PyObject *, PyObject *)"


def lookup(name):
    fn = native(qlogging, name, LOOKUP, ctypes.py_object, ctypes.py_object, ctypes.c_uint32, ctypes.py_object,
                ctypes.py_object)
    return lambda path, lineno, default=None, frame=None: fn(path, lineno, default, frame)


_get_cached_line = lookup("_get_cached_line")
_get_cached_calls = lookup("_get_cached_calls")
_seek_args = lookup("_seek_args")
_get_call_key = native(qlogging, "_get_call_key", "PyObject *(PyObject *)", ctypes.py_object, ctypes.py_object)

SAMPLE = """\
import logging
logger = logging.getLogger('sample')
logger.debug_print(x)
print(logger.debug_print(x))
s = "h\u00e9llo \u6f22\u5b57"; logger.debug_print(y, limit=2)

z = 1
total = sum(
    [1, 2])
w = f(a)(b)
last = g(c)
tail = 2
"""


@pytest.fixture
def sample(tmp_path):
    path = tmp_path / "sample.py"
    path.write_text(SAMPLE)
    return str(path)


@pytest.fixture
def errors(caplog):
    caplog.set_level(logging.ERROR, logger="qorm.common.logging")
    return lambda: [r for r in caplog.records if r.name == "qorm.common.logging"]


def test_get_cached_line_reads_and_caches(sample):
    assert _get_cached_line(sample, 3) == "logger.debug_print(x)\n"
    assert qlogging._cached_lines[sample][0] == "import logging\n"
    assert _get_cached_calls(sample, 3).lineno == 3
    # the file as first read stays in force
    with open(sample, "w") as f:
        f.write("changed()\n")
    assert _get_cached_line(sample, 1) == "import logging\n"
    assert _get_cached_calls(sample, 3).lineno == 3
    assert _seek_args(sample, 3) == ["x"]


@pytest.mark.parametrize("lineno", [0, 13, 2 ** 32 - 1])
def test_get_cached_line_out_of_range_gives_default(sample, lineno):
    marker = object()
    assert _get_cached_line(sample, lineno, marker) is marker
    assert _get_cached_line(sample, lineno) is None


def test_get_cached_line_never_raises(tmp_path):
    missing = str(tmp_path / "missing.py")
    assert _get_cached_line(missing, 1, "d") == "d"
    assert missing not in qlogging._cached_lines
    # undecodable, not a frame, not a path
    bad = tmp_path / "bad.py"
    bad.write_bytes(b"\xff\xfe\x00bad\n" * 3)
    assert _get_cached_line(str(bad), 1, "d", None) in ("d", "\xff\xfe\x00bad\n")
    assert _get_cached_line(missing, 1, "d", "not a frame") == "d"
    assert _get_cached_line(42, 1, "d") == "d"


@pytest.mark.parametrize("failure", [KeyboardInterrupt, SystemExit, MemoryError])
def test_get_cached_line_lets_interrupts_through(tmp_path, monkeypatch, failure):
    class Path:
        @staticmethod
        def exists(path):
            raise failure

    class Os:
        path = Path

    monkeypatch.setattr(qlogging, "os", Os)
    with pytest.raises(failure):
        _get_cached_line(str(tmp_path / "probe.py"), 1, "d")


def test_caches_are_read_as_module_attributes(sample, monkeypatch):
    monkeypatch.setattr(qlogging, "_cached_lines", {sample: ["fake\n"]})
    assert _get_cached_line(sample, 1) == "fake\n"
    monkeypatch.delattr(qlogging, "_cached_lines")
    assert _get_cached_line(sample, 1, "d") == "d"


def test_relative_paths_resolve_against_the_current_directory(tmp_path, monkeypatch):
    (tmp_path / "rel_source_mod.py").write_text("a = 1\nf(a)\n")
    monkeypatch.chdir(tmp_path)
    assert _get_cached_line("rel_source_mod.py", 2) == "f(a)\n"
    assert _seek_args("rel_source_mod.py", 2) == ["a"]
    for cache in (qlogging._cached_lines, qlogging._cached_calls):
        del cache["rel_source_mod.py"]


@pytest.mark.parametrize("lineno, start", [
    (3, (3, 0)),
    (4, (4, 0)),       # the leftmost call of the line: print(...)
    (5, (5, 21)),      # offsets count UTF-8 bytes
    (6, (5, 21)),      # no call starts here: the earlier one
    (9, (8, 8)),       # inside a call spread over two lines
    (10, (10, 4)),     # f(a)(b) encloses f(a), which starts at the same place
    (11, (11, 7)),
    (1, None),         # before the first call
    (12, None),        # after the start of the last call
])
def test_get_cached_calls_chooses_a_call(sample, lineno, start):
    marker = object()
    call = _get_cached_calls(sample, lineno, marker)
    if start is None:
        assert call is marker
        return
    assert isinstance(call, ast.Call)
    assert _get_call_key(call) == start
    if lineno == 10:
        assert isinstance(call.func, ast.Call)


def test_get_cached_calls_is_sorted_and_raises_on_bad_source(sample, tmp_path):
    _get_cached_calls(sample, 1)
    keys = [_get_call_key(c) for c in qlogging._cached_calls[sample]]
    assert keys == sorted(keys)
    broken = tmp_path / "broken.py"
    broken.write_text("def (:\n")
    with pytest.raises(SyntaxError):
        _get_cached_calls(str(broken), 1)
    assert str(broken) not in qlogging._cached_calls
    with pytest.raises(OSError):
        _get_cached_calls(str(tmp_path / "missing.py"), 1)


def walked(calls, lineno):
    """The choice as a walk from the front of the sorted calls."""
    previous = None
    for call in calls:
        if call.lineno == lineno:
            return call
        if call.lineno > lineno:
            return previous
        previous = call
    return None


TRICKY = """\
@decorate(first)
def f(a, b=g(1)):
    return h(a)(b)(c(d(e)))


x = [k(i) for i in range(n(3))]
y = (lambda q: m(q))(p(
    r(s),
    t)) + u(v)
z = 0
w = aa(bb, cc(dd), ee(ff(gg))); hh(ii)
class K(base(1), meta=mk()):
    pass
"""


def generated_source(lines):
    # Runs of lines without calls, lines holding several calls, nested
    # calls that start at the same place, calls spread over several lines.
    import random
    rnd = random.Random(7)
    out = []
    while len(out) < lines:
        kind = rnd.randrange(6)
        if kind == 0:
            out.extend(["pass"] * rnd.randrange(1, 5))
        elif kind == 1:
            out.append("v = " + " + ".join("f%d(x)" % i for i in range(rnd.randrange(1, 5))))
        elif kind == 2:
            out.append("w = g(a)(b)(h(c)(d))")
        elif kind == 3:
            out.extend(["t = call(", "    one(2),", "    two)"])
        else:
            out.append("u = %d" % len(out))
    return "\n".join(out) + "\n"


@pytest.mark.parametrize("source", [TRICKY, generated_source(3000), "only = 1\n", "f()\n", "\n\nlast(x)\n"],
                         ids=["tricky", "generated", "no call", "one call", "call on the last line"])
def test_call_choice_is_that_of_a_walk_from_the_front(tmp_path, source):
    path = tmp_path / "choice.py"
    path.write_text(source)
    path = str(path)
    marker = object()
    _get_cached_calls(path, 1)
    calls = qlogging._cached_calls[path]
    count = source.count("\n")
    for lineno in list(range(count + 3)) + [2 ** 32 - 1]:
        expected = walked(calls, lineno)
        chosen = _get_cached_calls(path, lineno, marker)
        assert chosen is (marker if expected is None else expected), lineno
    # Any other sequence in the cache is walked, with the same choices.
    qlogging._cached_calls[path] = tuple(calls)
    for lineno in range(count + 3):
        expected = walked(calls, lineno)
        assert _get_cached_calls(path, lineno, marker) is (marker if expected is None else expected)


def test_get_call_key_needs_the_attributes():
    with pytest.raises(AttributeError):
        _get_call_key(object())
    node = ast.parse("f(x)").body[0].value
    assert _get_call_key(node) == (1, 0)


@pytest.mark.parametrize("lineno, texts", [
    (3, ["x"]),
    (4, ["logger.debug_print(x)"]),
    (5, ["y", " limit=2"]),
    (9, [" [1", " 2]"]),  # only parentheses nest
    (10, ["a"]),
])
def test_seek_args(sample, lineno, texts, errors):
    assert _seek_args(sample, lineno) == texts
    assert errors() == []


def test_seek_args_logs_failures_and_gives_default(sample, monkeypatch, errors):
    marker = object()
    # after the last call: no call chosen, so reading its lineno fails
    assert _seek_args(sample, 12, None) is None
    # a ")" before the first "(" of the call's text
    _get_cached_calls(sample, 3)
    monkeypatch.setitem(qlogging._cached_lines, sample, ["", "", ") f(x)\n"])
    assert _seek_args(sample, 3, marker) is marker
    # a _get_feeder that gives back something other than an iterator
    monkeypatch.setattr(qlogging, "_get_feeder", lambda lines, lineno: list(lines))
    assert _seek_args(sample, 3, marker) is marker
    records = errors()
    assert [type(r.exc_info[1]) for r in records] == [AttributeError, Exception, TypeError]
    assert records[2].getMessage() == "'list' object is not an iterator"
    assert "lineno" in records[0].getMessage()
    assert records[1].getMessage() == "parse error, unexpected depth"
    assert all(r.levelno == logging.ERROR and r.exc_info[1] is r.msg for r in records)


def test_seek_args_deep_parentheses_in_a_comment(tmp_path, errors):
    path = tmp_path / "deep.py"
    path.write_text("f(a,  # " + "(" * 20000 + "\n  b)\n")
    assert _seek_args(str(path), 1) is None
    (record,) = errors()
    assert type(record.exc_info[1]) is Exception
    assert "parse error" in record.getMessage()


def test_seek_args_parenthesised_callee(tmp_path, errors):
    # The hosts place the call differently: 3.7 at "a", later at "(".
    path = tmp_path / "paren.py"
    path.write_text("y = (a\n     ).b(3)\n")
    result = _seek_args(str(path), 1)
    if sys.version_info < (3, 8):
        assert result is None
        assert errors()[0].getMessage() == "parse error, unexpected depth"
    else:
        assert result == ["a "]


def test_get_feeder():
    feeder = qlogging._get_feeder(["a", "b", "c"], 2)
    assert iter(feeder) is feeder
    assert list(feeder) == ["b", "c"]
    assert list(qlogging._get_feeder(lines=["a", "b", "c"], lineno=0)) == ["c", "a", "b", "c"]
    assert list(qlogging._get_feeder(["a"], 5)) == []
    # starts beyond the machine width behave as range() makes them
    assert list(qlogging._get_feeder(["a"], 2 ** 70)) == []
    with pytest.raises(IndexError):
        next(qlogging._get_feeder(["a"], -2 ** 70))
    # the bound is taken at the first step
    lines = ["a", "b"]
    feeder = qlogging._get_feeder(lines, 1)
    lines.append("c")
    assert next(feeder) == "a"
    lines.append("d")
    assert list(feeder) == ["b", "c"]


def reference_feeder(lines, lineno):
    for n in range(lineno - 1, len(lines)):
        yield lines[n]


@pytest.mark.parametrize("make", [qlogging._get_feeder, reference_feeder])
def test_get_feeder_speaks_the_generator_protocol(make):
    feeder = make(["a", "b", "c"], 1)
    with pytest.raises(TypeError):
        feeder.send(1)  # a just-started generator takes only None
    assert feeder.send(None) == "a"
    assert feeder.send("ignored") == "b"
    feeder.close()
    with pytest.raises(StopIteration):
        next(feeder)
    feeder = make(["a", "b"], 1)
    next(feeder)
    with pytest.raises(KeyError):
        feeder.throw(KeyError("k"))
    with pytest.raises(StopIteration):
        feeder.send(None)
    with pytest.raises(ValueError):
        make(["a"], 1).throw(ValueError, "v")
    with pytest.raises(TypeError):
        make(["a"], 1).throw(3)


@pytest.mark.parametrize("make", [qlogging._get_feeder, reference_feeder])
def test_get_feeder_cannot_be_reentered(make):
    calls = []

    class Lines(list):
        def __getitem__(self, index):
            for step in (lambda: next(feeder), lambda: feeder.send(None), feeder.close,
                         lambda: feeder.throw(KeyError)):
                try:
                    step()
                except ValueError as e:
                    calls.append(str(e))
            return list.__getitem__(self, index)

    feeder = make(Lines(["a", "b"]), 1)
    assert list(feeder) == ["a", "b"]
    assert calls == ["generator already executing"] * 8


def host_runs_body_on_throw(started):
    # Whether the host's generator takes a throw() into its body (from 3.12
    # one not started ends at once, and the exception leaves as it is).
    feeder = reference_feeder(["a", "b"], 1)
    if started:
        next(feeder)
    try:
        feeder.throw(StopIteration("x"))
    except RuntimeError:
        return True
    except StopIteration:
        return False


@pytest.mark.parametrize("make", [qlogging._get_feeder, reference_feeder])
def test_get_feeder_stop_iteration_inside_becomes_runtime_error(make):
    for started in (False, True):
        feeder = make(["a", "b"], 1)
        if started:
            next(feeder)
        if host_runs_body_on_throw(started):
            with pytest.raises(RuntimeError, match="generator raised StopIteration") as info:
                feeder.throw(StopIteration("x"))
            assert isinstance(info.value.__cause__, StopIteration)
        else:
            with pytest.raises(StopIteration, match="x"):
                feeder.throw(StopIteration("x"))
        with pytest.raises(StopIteration):
            next(feeder)

    class Lines(list):
        def __getitem__(self, index):
            raise StopIteration

    with pytest.raises(RuntimeError):
        next(make(Lines(["a"]), 1))
    # Thrown into a finished generator, it passes as it is.
    done = make([], 1)
    assert list(done) == []
    with pytest.raises(StopIteration):
        done.throw(StopIteration)


def test_get_feeder_arguments():
    with pytest.raises(TypeError):
        qlogging._get_feeder(["a"])
    with pytest.raises(TypeError):
        qlogging._get_feeder(["a"], 1, lineno=1)
    # like a generator, the arguments are used at the first step only
    feeder = qlogging._get_feeder(None, 1)
    with pytest.raises(TypeError):
        next(feeder)
    with pytest.raises(StopIteration):
        next(feeder)


def run_unfiled(source, name):
    """Runs `source` as code that has no file on disk; returns its globals."""
    code = compile(source, name, "exec")
    namespace = {"__name__": "unfiled_" + str(abs(hash(name)))}
    exec(code, namespace)
    return namespace


FUNCTION_SOURCE = textwrap.dedent("""\
    import sys

    def probe(x):
        frame = sys._getframe()
        here = frame.f_lineno
        return frame, here, show(x,
                                 here)

    def show(*v):
        return v

    END = len(())
    """)


def test_frame_without_file_uses_whole_source_lines():
    name = "<qorm-source-test>"
    lines = FUNCTION_SOURCE.splitlines(True)
    linecache.cache[name] = (len(FUNCTION_SOURCE), None, lines, name)
    try:
        frame, here, _ = run_unfiled(FUNCTION_SOURCE, name)["probe"](1)
        assert here == 5
        assert _get_cached_line(name, 6, None, frame) == "    return frame, here, show(x,\n"
        assert qlogging._cached_lines[name] == lines
        call = _get_cached_calls(name, 7, None, frame)
        assert _get_call_key(call) == (6, 24)
        assert _seek_args(name, 7, None, frame) == ["x", " here"]
    finally:
        del linecache.cache[name]
        qlogging._cached_lines.pop(name, None)
        qlogging._cached_calls.pop(name, None)


def test_frame_in_an_archive(tmp_path, monkeypatch):
    archive = tmp_path / "bundle.zip"
    with zipfile.ZipFile(str(archive), "w") as z:
        z.writestr("zipped_source_probe.py", FUNCTION_SOURCE)
    monkeypatch.syspath_prepend(str(archive))
    import zipped_source_probe as probe_module
    try:
        frame, here, _ = probe_module.probe(2)
        path = frame.f_code.co_filename
        assert _seek_args(path, here + 1, None, frame) == ["x", " here"]
        assert _get_cached_line(path, here, None, frame).strip() == "here = frame.f_lineno"
    finally:
        del sys.modules["zipped_source_probe"]


def test_no_source_at_all(errors):
    name = "<qorm-no-source>"
    frame, here, _ = run_unfiled(FUNCTION_SOURCE, name)["probe"](3)
    assert _get_cached_line(name, here, "d", frame) == "d"
    assert _seek_args(name, here, "d", frame) == "d"
    assert isinstance(errors()[0].exc_info[1], OSError)
    assert name not in qlogging._cached_calls
