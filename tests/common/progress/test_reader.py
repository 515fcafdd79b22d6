import ctypes
import gc
import gzip
import io
import json
import os
import pickle
import random
import sys

import pytest
import support

from qorm.common import files, progress
from qorm.common.progress import FileReader, Iterator, SpeedCounter

TAG = 0x752354F
DATA = b"one\ntwo\xff\nend"  # 12 bytes, no line end at the end


def state_of(obj):
    reduced = obj.__reduce__()
    return reduced[2] if len(reduced) == 3 else reduced[1][2]


def counter_of(reader):
    return state_of(reader)[0]


@pytest.fixture
def path(tmp_path):
    p = tmp_path / "a.txt"
    p.write_bytes(DATA)
    return str(p)


class Closing(io.BytesIO):
    """A byte source whose close fails while `fail` is set."""
    fail = True

    def close(self):
        if self.fail:
            raise OSError("cannot close")
        io.BytesIO.close(self)


# ---------------------------------------------------------------------------
# Construction


def test_construction_from_a_path_and_from_a_file(path):
    r = FileReader(path)
    counter, source = state_of(r)
    assert type(counter) is SpeedCounter and isinstance(source, io.BufferedReader) and source.name == path
    assert (counter.header, counter.max_count, counter.refresh, counter.force, counter.color) == (
        "reading file '%s'" % path, 12, 0.5, False, "green")
    r.close()
    assert counter_of(FileReader(path, "mine")).header == "mine"
    with open(path, "rb") as f:
        r = FileReader(f, None, 2, True)
        counter, source = state_of(r)
        assert source is f and (counter.header, counter.refresh, counter.force) == (None, 2.0, True)
        assert counter_of(FileReader(f)).header == ""


@pytest.mark.parametrize("source, error, message", [
    (b"a.txt", TypeError, "FileReader() expected iterable str or file type, but given bytes found"),
    (3, TypeError, "FileReader() expected iterable str or file type, but given int found"),
    (["a.txt"], TypeError, "FileReader() expected iterable str or file type, but given list found"),
    ("/nonexistent/qorm/a.txt", FileNotFoundError, None),
])
def test_construction_errors(source, error, message):
    with pytest.raises(error) as info:
        FileReader(source)
    if message:
        assert str(info.value) == message


def test_gzip_reads_decompressed_and_counts_compressed_bytes(tmp_path):
    p = tmp_path / "c.gz"
    data = b"".join(b"line %d\n" % i for i in range(1000))
    with gzip.open(str(p), "wb") as g:
        g.write(data)
    size = os.path.getsize(str(p))
    r = FileReader(str(p), refresh=0)
    counter = counter_of(r)
    assert counter.max_count == size
    got = b""
    while True:
        chunk = r.read(4096)
        if not chunk:
            break
        got += chunk
    assert got == data and (counter.count, counter.pos) == (len(data), size)
    r.close()


# ---------------------------------------------------------------------------
# Reading


def test_reads_count_and_set_the_position(path):
    # refresh 0: every read is a due redraw, so the position is current
    r = FileReader(path, refresh=0)
    c = counter_of(r)
    assert r.read(2) == b"on" and (c.count, c.pos) == (2, 2)
    assert r.read_byte_line() == b"e\n" and (c.count, c.pos) == (4, 4)
    assert r.readline() == "two\\xff\n" and (c.count, c.pos) == (5, 9)
    assert r.readline() == "end" and (c.count, c.pos) == (6, 12)
    assert r.readline() is None and c.count == 6
    assert r.read(5) == b"" and r.read_byte_line() == b"" and r.tell() == 12
    with pytest.raises(TypeError):
        r.read(size=1)
    r.close()
    assert (r.read(1), r.read_byte_line(), r.readline()) == (None, None, None)


def test_each_read_asks_for_a_drawing(clock, tty, path):
    r = FileReader(path, "h", refresh=0)
    r.readline()
    r.readline()
    r.read(2)
    # a line is drawn before it is counted
    assert [text.split(" 00:")[0] for _, text in tty.lines] == [
        "[2020/05/01 12:00:05] h: 0.000 (33.33%)", "[2020/05/01 12:00:05] h: 1.000 (75.00%)",
        "[2020/05/01 12:00:05] h: 4.000 (91.67%)"]
    r.close()


def test_generators_yield_and_close(tmp_path, path):
    r = FileReader(path)
    source = state_of(r)[1]
    assert list(r.read_byte_chunks(5)) == [b"one\nt", b"wo\xff\ne", b"nd"]
    assert state_of(r) == (None, None) and source.closed
    assert list(r.read_byte_chunks(5)) == [] and list(r) == []
    r = FileReader(path)
    assert list(r.read_byte_lines()) == [b"one\n", b"two\xff\n", b"end"] and state_of(r) == (None, None)
    r = FileReader(path)
    assert list(r) == ["one\n", "two\\xff\n", "end"] and state_of(r) == (None, None)
    assert list(r) == []
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    r = FileReader(str(empty))
    assert list(r) == [] and state_of(r) == (None, None)


def test_a_generator_refuses_a_step_asked_during_its_own(clock, tty, path, errors, monkeypatch):
    r = FileReader(path, refresh=0)
    lines = iter(r)

    def put_color(text, color):
        next(lines)  # from inside the redraw of the step under way
        return text
    monkeypatch.setattr(progress, "put_color", put_color)
    assert next(lines) == "one\n"
    (record,) = errors()
    assert isinstance(record.msg, ValueError) and str(record.msg) == "generator already executing"
    monkeypatch.undo()
    r.close()


def test_breaking_out_leaves_the_reader_open(clock, tty, path):
    r = FileReader(path, "h")
    for line in r:
        break
    clock.now = 1001.0
    assert next(iter(r)) == "two\\xff\n"
    source = state_of(r)[1]
    assert not source.closed and tty.events[-1] == tty.FLUSH
    with pytest.raises(KeyError):
        with r as entered:
            assert entered is r
            raise KeyError("inside")
    assert source.closed and state_of(r) == (None, None) and tty.events[-1] == "\n"
    assert r.close() is None


def test_failing_source_close_keeps_the_source_and_reads_go_on_uncounted():
    src = Closing(b"a\nb\nc")
    r = FileReader(src)
    with pytest.raises(OSError):
        r.close()
    assert state_of(r) == (None, src)
    assert r.readline() == "a\n" and r.read_byte_line() == b"b\n"
    src.fail = False
    assert list(r.read_byte_chunks()) == [b"c"]
    assert src.closed and state_of(r) == (None, None)


def test_pipe_source_has_no_total_and_keeps_its_position():
    rfd, wfd = os.pipe()
    os.write(wfd, b"x\ny\n")
    os.close(wfd)
    with os.fdopen(rfd, "rb") as f:
        r = FileReader(f)
        c = counter_of(r)
        assert c.max_count == -1
        assert (r.readline(), r.readline(), r.readline()) == ("x\n", "y\n", None)
        assert (c.count, c.pos) == (2, 0)
        with pytest.raises(OSError):
            r.tell()


def test_text_mode_source_fails_at_the_first_read(path):
    with open(path, encoding="latin-1") as f:
        r = FileReader(f)
        with pytest.raises(TypeError):
            r.readline()
        with pytest.raises(TypeError):
            r.read(1)


def test_failed_construction_keeps_the_source_without_a_counter(path):
    r = FileReader.__new__(FileReader)
    assert state_of(r) == (None, None)
    with pytest.raises(TypeError):
        r.__init__(path, refresh="often")
    counter, source = state_of(r)
    assert counter is None and not source.closed
    assert r.readline() == "one\n" and r.read(3) == b"two" and list(r.read_byte_lines()) == [b"\xff\n", b"end"]
    assert source.closed
    # released half-built: the source is closed, no counter touched
    r = FileReader.__new__(FileReader)
    with pytest.raises(TypeError):
        r.__init__(path, refresh=None)
    source = state_of(r)[1]
    del r
    gc.collect()
    assert source.closed


def test_module_attributes_are_looked_up_at_each_use(path, monkeypatch):
    monkeypatch.setattr(files, "rawsize", lambda f: 99)
    monkeypatch.setattr(files, "rawtell", lambda f: 7)
    r = FileReader(path, refresh=0)
    c = counter_of(r)
    assert c.max_count == 99
    assert r.read(1) == b"o" and c.pos == 7 and r.tell() == 7
    monkeypatch.setattr(progress, "bytes_to_str", lambda b: b.decode("latin-1").upper())
    assert r.readline() == "NE\n"
    monkeypatch.setattr(progress, "bytes_to_str", lambda b: b)
    with pytest.raises(TypeError):
        r.readline()
    r.close()
    # every read asks for the position, also when no redraw is due
    asked = []
    monkeypatch.setattr(progress, "bytes_to_str", lambda b: b.decode())
    monkeypatch.setattr(files, "rawtell", lambda f: asked.append(f) or 0)
    r = FileReader(path)
    r.readline(), r.read(1), r.read_byte_line()
    assert len(asked) == 3
    r.close()


def test_the_position_shown_is_the_one_after_the_last_read(clock, tty, path):
    r = FileReader(path, "h")
    clock.now = 1000.5
    r.readline()  # due: drawn before the line is counted
    clock.now = 1000.75
    r.readline()  # not due
    assert counter_of(r).pos == 9
    r.close()  # the last line is drawn at close
    assert [text.split(" 00:")[0] for _, text in tty.lines] == [
        "[2020/05/01 12:00:05] h: 0.000 (33.33%)", "[2020/05/01 12:00:05] h: 2.000 (75.00%)"]
    assert tty.events[-1] == "\n"


def test_native_line_reading(path, monkeypatch):
    readline_raw = support.native(progress, "readline_raw", "PyObject *(PyObject *)", ctypes.py_object,
                                  ctypes.py_object)
    decodes_natively = support.native(progress, "bytes_to_str_is_native", "int (void)", ctypes.c_int)
    r = FileReader(path, refresh=0)
    c = counter_of(r)
    # readline without its decoding: the same counting and position
    assert readline_raw(r) == b"one\n" and (c.count, c.pos) == (1, 4)
    assert [readline_raw(r), readline_raw(r), readline_raw(r)] == [b"two\xff\n", b"end", None]
    assert (c.count, c.pos) == (3, 12)
    assert decodes_natively() == 1
    monkeypatch.setattr(progress, "bytes_to_str", lambda b: b.decode("latin-1"))
    assert decodes_natively() == 0
    monkeypatch.undo()
    assert decodes_natively() == 1
    r.close()
    assert readline_raw(r) is None
    sub = type("Sub", (FileReader,), {})(path)
    with pytest.raises(TypeError):
        readline_raw(sub)
    sub.close()


# ---------------------------------------------------------------------------
# Python-level overrides


class Scripted(FileReader):
    def __init__(self, *args):
        self.calls = []
        FileReader.__init__(self, *args)

    def read(self, size):
        self.calls.append("read")
        return FileReader.read(self, size)

    def read_byte_line(self):
        self.calls.append("read_byte_line")
        return FileReader.read_byte_line(self)

    def readline(self):
        self.calls.append("readline")
        return FileReader.readline(self)

    def tell(self):
        self.calls.append("tell")
        return FileReader.tell(self)

    def close(self):
        self.calls.append("close")
        return FileReader.close(self)


@pytest.mark.parametrize("run, calls", [
    (lambda r: list(r.read_byte_chunks(8)), ["read", "tell"] * 3 + ["close"]),
    (lambda r: list(r.read_byte_lines()), ["read_byte_line", "tell"] * 4 + ["close"]),
    (lambda r: list(r), ["readline", "tell"] * 4 + ["close"]),
    (lambda r: r.__exit__(None, None, None), ["close"]),
])
def test_operations_reach_python_overrides(path, run, calls):
    s = Scripted(path)
    run(s)
    assert s.calls == calls


@pytest.mark.parametrize("name, wrong, run", [
    ("read", lambda self, size: "text", lambda r: list(r.read_byte_chunks())),
    ("read_byte_line", lambda self: bytearray(b"x\n"), lambda r: list(r.read_byte_lines())),
    ("readline", lambda self: b"bytes\n", lambda r: list(r)),
])
def test_results_of_overrides_are_checked(path, name, wrong, run):
    r = type("Wrong", (FileReader,), {name: wrong})(path)
    with pytest.raises(TypeError):
        run(r)
    r.close()


def test_release_closes_and_reports_close_failures():
    code = """if 1:
        import io
        from qorm.common.progress import FileReader
        src = io.BytesIO(b"x")
        r = FileReader(src)
        del r
        print("closed", src.closed)
        class Failing(FileReader):
            def close(self):
                raise KeyError("failing close")
        f = Failing(io.BytesIO(b"y"))
        del f
        print("after failing close")
    """
    done = support.run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["closed True", "after failing close"]
    assert done.stderr.count("Exception ignored in") == 1 and "KeyError: 'failing close'" in done.stderr


def test_import_passes_two_methods_through_the_shim():
    code = """if 1:
        import json
        from qorm.backends import plainshim
        import qorm.common.files, qorm.common.logging
        seen = []
        def locals(**kw):
            seen.append(sorted((k, v.__name__) for k, v in kw.items()))
            def decorate(fn):
                seen.append(fn.__name__)
                return "decorated " + fn.__name__
            return decorate
        plainshim.locals = locals
        from qorm.common.progress import FileReader
        print(json.dumps([seen, FileReader.read_byte_chunks, FileReader.read_byte_lines]))
    """
    done = support.run_python(code)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [
        [[["buf", "bytes"]], "read_byte_chunks", [["line", "bytes"]], "read_byte_lines"],
        "decorated read_byte_chunks", "decorated read_byte_lines"]


# ---------------------------------------------------------------------------
# Pickling


def test_pickle_round_trip_and_reduce_forms():
    r = FileReader(io.BytesIO(b"a\nb\n"), "h", 0, force=True)
    assert r.readline() == "a\n"
    copy = pickle.loads(pickle.dumps(r))
    assert type(copy) is FileReader
    c = counter_of(copy)
    assert (c.header, c.count, c.pos, c.force) == ("h", 1, 2, True)
    assert copy.readline() == "b\n" and c.count == 2
    restore = progress.__restore_FileReader
    assert FileReader.__new__(FileReader).__reduce__() == (restore, (FileReader, TAG, (None, None)))
    assert r.__reduce__()[:2] == (restore, (FileReader, TAG, None))


class Sub(SpeedCounter):
    pass


def test_restore_checks_the_tag_the_class_and_the_fields():
    restore = progress.__restore_FileReader
    with pytest.raises(pickle.PickleError) as info:
        restore(FileReader, 12345, None)
    assert str(info.value) == "Incompatible checksums (12345 vs 0x752354f = (counter, source))"
    with pytest.raises(TypeError):
        restore(Iterator, TAG, None)
    with pytest.raises(TypeError) as info:
        restore(FileReader, TAG, ("counter", None))
    assert str(info.value) == "Expected SpeedCounter, got str"
    r = FileReader.__new__(FileReader)
    for state in ([None, None], (Iterator([]), None), (SpeedCounter, None), (None,)):
        with pytest.raises((TypeError, IndexError)):
            r.__setstate__(state)
    r.__setstate__((Sub(), io.BytesIO(b"y\n")))
    assert type(counter_of(r)) is Sub and list(r) == ["y\n"]
    # no counter: the reader reads on without counting
    r.__setstate__((None, io.BytesIO(b"z\n")))
    assert list(r) == ["z\n"] and state_of(r) == (None, None)


# ---------------------------------------------------------------------------
# Lines as the host reads and decodes them

VALID = ["plain ascii words", "caf\u00e9", "\u00ff\u0100", "\u0080", "\u07ff\u0800", "\ud7ff\ue000", "\ufffd\uffff",
         "\U00010000\U0010ffff", "\u043f\u0435\u0440\u0435\u0432\u043e\u0434", "\u03bb\u03cc\u03b3\u03bf\u03c2",
         "\u7ffb\u8a33", "\U0001f600", "\u00e9", "x"]
INVALID = [b"\x80", b"\xbf", b"\xc0\xaf", b"\xc1\xbf", b"\xe0\x80\xaf", b"\xf0\x80\x80\xaf",  # lone, overlong
           b"\xed\xa0\x80", b"\xed\xbf\xbf",  # surrogates encoded
           b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xff", b"\xfe",  # beyond U+10FFFF, never in UTF-8
           b"\xe2\x82", b"\xf0\x9f\x98", b"\xc3"]  # cut short


def multilingual_lines(rnd, count):
    """Lines of words of all scripts, short and long, some with a malformed
    piece, with the line ends the host knows."""
    for _ in range(count):
        words = [rnd.choice(VALID).encode("utf-8") for _ in range(rnd.choice([1, 2, 5, 12, 40]))]
        if rnd.random() < 0.3:
            words.insert(rnd.randrange(len(words) + 1), rnd.choice(INVALID))
        sep = rnd.choice([b" ", b"", b"\r"])
        yield sep.join(words) + rnd.choice([b"\n", b"\n", b"\r\n"])


def test_lines_decode_as_the_host_decodes(tmp_path):
    rnd = random.Random(7)
    data = b"".join(multilingual_lines(rnd, 3000)) + b"x" * 20000 + "\u00e9\n".encode() + b"\xe2\x82"
    p = tmp_path / "multi.txt"
    p.write_bytes(data)
    expected = [line.decode("utf-8", "backslashreplace") for line in io.BytesIO(data)]
    decodes_natively = support.native(progress, "bytes_to_str_is_native", "int (void)", ctypes.c_int)
    assert decodes_natively() == 1
    for got in (list(progress.open(str(p))), list(FileReader(io.BytesIO(data))),
                list(FileReader(open(str(p), "rb", buffering=64)))):
        assert got == expected
        assert [sys.getsizeof(line) for line in got] == [sys.getsizeof(line) for line in expected]
    # one character of the Latin-1 range is the host's shared object for it
    for line in (b"\n", b"\xc3\xa9"):
        assert list(FileReader(io.BytesIO(line)))[0] is line.decode("utf-8", "backslashreplace")


def test_lines_leave_the_source_as_its_readline_does(tmp_path):
    # A buffered reader's lines are taken from its buffer: after every read
    # the reader is where the host's own readline leaves a twin reader.
    rnd = random.Random(3)
    data = b"".join(multilingual_lines(rnd, 400)) + b"y" * 300 + b"\n" + b"no line end"
    p = tmp_path / "lines.txt"
    p.write_bytes(data)
    source, twin = open(str(p), "rb", buffering=64), open(str(p), "rb", buffering=64)
    r = FileReader(source, refresh=3600)
    counter = counter_of(r)
    lines = 0
    while True:
        step = rnd.choice(["readline", "readline", "readline", "read_byte_line", "read"])
        if step == "readline":
            got, want = r.readline(), twin.readline()
            if want:
                lines += 1
                assert got == want.decode("utf-8", "backslashreplace")
            else:
                assert got is None
        elif step == "read_byte_line":
            assert r.read_byte_line() == twin.readline()
        else:
            size = rnd.choice([1, 7, 100])
            assert r.read(size) == twin.read(size)
        assert source.tell() == twin.tell() == counter.pos and source.peek(8) == twin.peek(8)
        if twin.tell() == len(data):
            break
    assert r.readline() is None and counter.pos == len(data)
    r.close()
    twin.close()


# Each source paired with a twin over the same bytes: a buffered reader
# (small and default buffers, the raw file moved by the reader only), one
# for reading and writing, an in-memory stream and a pipe.
def pipe_of(data):
    rfd, wfd = os.pipe()
    os.write(wfd, data)
    os.close(wfd)
    return os.fdopen(rfd, "rb")


POSITION_SOURCES = {
    "buffered, 64": lambda p, data: open(p, "rb", buffering=64),
    "buffered": lambda p, data: open(p, "rb"),
    "random access": lambda p, data: open(p, "r+b", buffering=64),
    "in memory": lambda p, data: io.BytesIO(data),
    "pipe": lambda p, data: pipe_of(data),
}


@pytest.mark.parametrize("source", list(POSITION_SOURCES))
def test_each_read_takes_the_position_of_its_source(tmp_path, source):
    # After every read the counter holds the position the source's own
    # tell() gives, as a reader of a do-nothing subclass has it, also when
    # the caller moves the source (or reads from it) before anyone looks.
    rnd = random.Random(5)
    data = b"".join(multilingual_lines(rnd, 300)) + b"y" * 300 + b"\n" + b"no line end"
    p = str(tmp_path / "lines.txt")
    with open(p, "wb") as f:
        f.write(data)
    src, twin_src = POSITION_SOURCES[source](p, data), POSITION_SOURCES[source](p, data)
    r, twin = FileReader(src, refresh=3600), type("Twin", (FileReader,), {})(twin_src, refresh=3600)
    seekable = source != "pipe"
    while True:
        step = rnd.choice(["readline", "readline", "read_byte_line", "read"])
        size = rnd.choice([1, 7, 100, 5000])
        got, want = [getattr(x, step)(*([size] if step == "read" else [])) for x in (r, twin)]
        assert got == want
        wanted = counter_of(twin).pos
        if seekable and rnd.random() < 0.3:
            # moved or read by its owner after the read
            to, ahead, back = rnd.randrange(len(data) + 1), rnd.choice([0, 3]), rnd.random() < 0.5
            for f in (src, twin_src):
                was = f.tell()
                f.seek(to)
                f.read(ahead)
                if back:
                    f.seek(was)
        assert counter_of(r).pos == wanted
        if want in (None, b""):
            break
    assert counter_of(r).pos == (len(data) if seekable else 0)
    r.close()
    twin.close()


def test_a_raw_files_own_tell_is_honoured(path):
    # The buffered reader's bookkeeping stands in for its raw file's tell()
    # only while that is the type's own.
    with open(path, "rb") as src:
        r = FileReader(src)
        assert r.readline() == "one\n" and counter_of(r).pos == 4
        real = src.raw.tell
        src.raw.tell = lambda: real() + 100
        assert r.readline() == "two\\xff\n" and counter_of(r).pos == src.tell() == 109
        del src.raw.tell
        assert r.readline() == "end" and counter_of(r).pos == src.tell() == 12
        r.close()


def test_the_last_line_drawn_shows_the_position_of_the_last_read(tty):
    # On the host's clock: the first line is due, then the source is moved
    # before the reader closes and draws its last line.
    import time
    data = b"a\nb\n" + b"x" * 45 + b"\n"  # 50 bytes
    last = []
    for cls in (FileReader, type("Twin", (FileReader,), {})):
        src = io.BytesIO(data)
        r = cls(src, "h", refresh=0.05)
        time.sleep(0.06)
        r.readline(), r.readline()
        src.seek(len(data))
        r.close()
        last.append(tty.lines[-1][1].split("] ", 1)[1].split(" 00:")[0])
    assert last == ["h: 2.000 (8.00%)"] * 2


@pytest.mark.parametrize("spoil", [lambda f: f.raw.close(), lambda f: f.detach(), lambda f: f.close()])
def test_a_spoilt_source_reads_as_the_host_reads(tmp_path, spoil):
    p = tmp_path / "a.txt"
    p.write_bytes(b"one\ntwo\nthree\n")
    source, twin = open(str(p), "rb"), open(str(p), "rb")
    r = FileReader(source)
    assert r.readline() == "one\n" and twin.readline() == b"one\n"
    spoil(source)
    spoil(twin)
    try:
        want = twin.readline()
    except Exception as e:
        with pytest.raises(type(e)) as info:
            r.readline()
        assert str(info.value) == str(e)
    else:
        assert r.readline() == want.decode()
    r.__setstate__((None, None))
