import ctypes
import gzip
import io
import logging
import os
import subprocess
import sys
import types

import pytest
import support

from qorm.common import files, progress
from qorm.common.progress import FileReader, Iterator

DATA = b"one\ntwo\xff\nend"  # 12 bytes


def state_of(obj):
    reduced = obj.__reduce__()
    return reduced[2] if len(reduced) == 3 else reduced[1][2]


def counter_of(wrapper):
    return state_of(wrapper)[0]


def drawn(tty):
    """Header, count and percentage of each drawn line."""
    return [text.split("] ", 1)[1].split(" 00:")[0] for _, text in tty.lines]


@pytest.fixture
def path(tmp_path):
    p = tmp_path / "a.txt"
    p.write_bytes(DATA)
    return str(p)


# ---------------------------------------------------------------------------
# open and view


def test_open(path):
    for header, shown in [("", "reading file '%s'" % path), (None, "reading file '%s'" % path), ("h", "h")]:
        r = progress.open(path, header)
        assert type(r) is FileReader and counter_of(r).header == shown
        r.close()
    with open(path, "rb") as f:
        assert counter_of(progress.open(f)).header == ""
    with pytest.raises(TypeError):
        progress.open(path, 5)
    with pytest.raises(TypeError):
        progress.open(b"a.txt")


def test_view_wraps_paths_files_and_iterables(path):
    r = progress.view(path, max_count=100)
    assert type(r) is FileReader
    assert (counter_of(r).header, counter_of(r).max_count) == ("reading file '%s'" % path, 12)
    assert progress.view(r) is r
    r.close()
    with open(path, "rb") as f:
        assert counter_of(progress.view(f)).header == "reading file '%s'" % (f,)
    cases = [
        (([1, 2, 3],), "iterating", 3),
        (([1, 2, 3], "h", 10), "h", 10),
        (((x for x in "ab"),), "iterating", -1),
        (({"a": 1},), "iterating", 1),
        ((range(4), "", 2.7), "iterating", 2),
    ]
    for args, header, total in cases:
        it = progress.view(*args)
        assert type(it) is Iterator and (counter_of(it).header, counter_of(it).max_count) == (header, total)
    assert progress.view(it) is it
    sub = type("Sub", (Iterator,), {})([1])
    assert progress.view(sub) is sub
    native_view = support.native(progress, "view", "PyObject *(PyObject *, PyObject *, int64_t, int)",
                                 ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int64, ctypes.c_int)
    assert counter_of(native_view([1, 2], None, -1, 1)).max_count == 2


def test_view_length_lookup():
    class Shy:
        def __iter__(self):
            return iter("ab")

        @property
        def __len__(self):
            raise RuntimeError("no length here")

    class Failing(Shy):
        def __len__(self):
            raise KeyError("length")

    assert counter_of(progress.view(Shy())).max_count == -1
    with pytest.raises(KeyError):
        progress.view(Failing())


@pytest.mark.parametrize("call, message", [
    (lambda: progress.view(5), "view() expected file or iterable type, but int found"),
    (lambda: progress.view(b"a.txt"), "FileReader() expected iterable str or file type, but given bytes found"),
    (lambda: progress.view([1], max_count=None), None),
])
def test_view_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    if message:
        assert str(info.value) == message


def test_view_steps_aside_in_quiet_mode(path, monkeypatch):
    monkeypatch.setenv("QORM_QUIET", "1")
    source = [1]
    for given in (path, source, 5):
        assert progress.view(given) is given
    r = progress.view(path, env=False)
    assert type(r) is FileReader
    r.close()

    def unasked():
        raise AssertionError("asked")
    monkeypatch.setattr(progress, "logging", types.SimpleNamespace(get_quiet_status=unasked))
    assert type(progress.view(source, env=0)) is Iterator
    with pytest.raises(AssertionError):
        progress.view(source)


# ---------------------------------------------------------------------------
# pipe_view


@pytest.fixture
def out(monkeypatch):
    buf = io.BytesIO()
    monkeypatch.setattr(files, "bin_stdout", buf)
    return buf


@pytest.fixture
def two(tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    a.write_bytes(b"one\ntwo\n")
    b.write_bytes(b"three")  # no line end
    return [str(a), str(b)]


@pytest.mark.parametrize("mode, count", [("bytes", "13.000"), ("lines", "2.000"), ("chunks", "2.000"), (None, "2.000")])
def test_pipe_view_modes(clock, tty, out, two, mode, count):
    clock.step = 0.25
    assert progress.pipe_view(two, mode, "h", 0) is None
    assert out.getvalue() == b"one\ntwo\nthree"
    assert drawn(tty)[-1] == "h: %s (100.00%%)" % count
    assert tty.events[-1] == "\n"


def test_pipe_view_outfunc_standard_input_and_refresh(clock, tty, out, two, monkeypatch):
    clock.step = 0.25
    progress.pipe_view(two, header="h", refresh=0, outfunc=print)
    assert out.getvalue() == b"" and drawn(tty)[-1] == "h: 13.000 (100.00%)"
    del tty.events[:]
    monkeypatch.setattr(files, "bin_stdin", io.BytesIO(b"x\ny\n"))
    progress.pipe_view([], "lines", "h", refresh=0)
    assert out.getvalue() == b"x\ny\n" and drawn(tty)[-1] == "h: 2.000"
    del tty.events[:]
    # a negative refresh means 0.5: with the clock nearly standing still nothing is due
    clock.step = 0.01
    progress.pipe_view(two, refresh=-1)
    assert tty.events == []
    with pytest.raises(TypeError):
        progress.pipe_view(two, header=5)


def test_pipe_view_of_gzip_input_counts_decompressed_bytes(clock, tty, out, tmp_path):
    p = tmp_path / "c.gz"
    data = b"x" * 5000
    with gzip.open(str(p), "wb") as g:
        g.write(data)
    size = os.path.getsize(str(p))
    clock.step = 0.25
    progress.pipe_view([str(p)], refresh=0)
    assert out.getvalue() == data
    assert drawn(tty)[-1] == "4.883KiB (%.2f%%)" % (len(data) * 100.0 / size)


def test_pipe_view_opens_every_input_first(clock, tty, out, two, tmp_path, monkeypatch):
    with pytest.raises(FileNotFoundError):
        progress.pipe_view(two + [str(tmp_path / "missing")], refresh=0)
    assert out.getvalue() == b"" and tty.events == []
    # a single path string is taken character by character
    monkeypatch.chdir(str(tmp_path))
    progress.pipe_view("ab")
    assert out.getvalue() == b"one\ntwo\nthree"


def test_pipe_view_without_a_total_when_sizes_cannot_be_summed(clock, tty, out, two, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger="qorm.common.progress")
    monkeypatch.setattr(files, "rawsize", lambda f: "unknown")
    clock.step = 0.25
    progress.pipe_view(two, header="h", refresh=0)
    assert drawn(tty)[-1] == "h: 13.000"
    (record,) = [r for r in caplog.records if r.name == "qorm.common.progress"]
    assert record.levelno == logging.DEBUG and isinstance(record.msg, TypeError)


# ---------------------------------------------------------------------------
# pipe_view's copies through the kernel and through memory


def test_pipe_view_into_a_pipe_counts_every_piece(clock, tty, big, monkeypatch):
    import threading

    path, data = big
    r, w = os.pipe()
    received = []
    reader = threading.Thread(target=lambda: received.append(b"".join(iter(lambda: os.read(r, 1 << 20), b""))))
    reader.start()
    with open(w, "wb") as out:
        monkeypatch.setattr(files, "bin_stdout", out)
        out.write(b"head\n")  # buffered: written before the first piece
        clock.step = 0.25
        progress.pipe_view([path, path], header="h", refresh=0)
    reader.join()
    os.close(r)
    assert received == [b"head\n" + data + data]
    lines = drawn(tty)
    assert len(lines) > 4 and lines[-1] == "h: %.3fMiB (100.00%%)" % (2 * len(data) / float(1 << 20))


def test_pipe_view_takes_up_what_a_redraw_did_to_both_files(clock, tty, big, monkeypatch, tmp_path):
    # A redraw between two pieces reads from the input and writes to the
    # output: the kernel's copy goes on from there, as the copy through
    # memory does (an output of a subclass goes through memory).
    path, data = big
    host_open = files.open
    inputs = []
    monkeypatch.setattr(files, "open", lambda name, mode="r": inputs.append(host_open(name, mode)) or inputs[-1])

    class Writer(io.BufferedWriter):
        pass

    def run(name, writer):
        del inputs[:]
        with writer(io.FileIO(str(tmp_path / name), "wb")) as out:
            def put_color(text, color):  # into the input being copied
                source = next((f for f in inputs if f.tell() < len(data)), None)
                if source:
                    source.read(5)
                    out.write(b"<mark>")
                return color, text
            monkeypatch.setattr(files, "bin_stdout", out)
            monkeypatch.setattr(progress, "put_color", put_color)
            clock.step = 0.25
            progress.pipe_view([path, path], header="h", refresh=0)
        with open(str(tmp_path / name), "rb") as f:
            return f.read()
    expected = run("memory.bin", Writer)
    assert expected.count(b"<mark>") > 2
    assert run("kernel.bin", io.BufferedWriter) == expected


@pytest.fixture(scope="module")
def five_halves(tmp_path_factory):
    """Two and a half chunks: 25 MiB of 32-byte lines."""
    p = tmp_path_factory.mktemp("chunks") / "25MiB.txt"
    with open(str(p), "wb") as f:
        f.write(b"%031d\n" * (25 * (1 << 20) // 32) % tuple(range(25 * (1 << 20) // 32)))
    return str(p)


@pytest.mark.parametrize("mode, output", [("bytes", "memory"), ("bytes", "devnull"), ("bytes", "outfunc"),
                                          ("lines", "memory"), ("lines", "file"), ("lines", "outfunc")])
def test_pipe_view_counts_and_draws_per_chunk(tty, monkeypatch, tmp_path, five_halves, mode, output):
    # Every chunk is due (refresh 0): three chunks drawn, then the last line.
    target = {"memory": io.BytesIO, "devnull": lambda: open(os.devnull, "wb"),
              "file": lambda: open(str(tmp_path / "out"), "wb"), "outfunc": io.BytesIO}[output]()
    monkeypatch.setattr(files, "bin_stdout", target)
    with target:
        progress.pipe_view([five_halves], mode, "h", 0, outfunc=output == "outfunc")
        if output == "memory":
            assert len(target.getvalue()) == 25 << 20
    counts = {"bytes": ["10.000MiB", "20.000MiB", "25.000MiB"], "lines": ["327.680k", "655.360k", "819.200k"]}[mode]
    assert drawn(tty) == ["h: %s (%s)" % shown for shown in zip(counts + counts[-1:], ["40.00%", "80.00%"] + [
        "100.00%"] * 2)]


# How each case's standard streams are set up, and what the copy reads:
# (stdin, stdout, code run before pipe_view, paths given)
PIPE_CASES = {
    "file into a pipe": ("devnull", "pipe", "", "[path]"),
    "file into a file": ("devnull", "file", "", "[path]"),
    "pipe into a pipe, read ahead": ("pipe", "pipe", "sys.stdin.buffer.readline()", "[]"),
    "pipe into a file": ("pipe", "file", "", "[]"),
    "file as standard input, read ahead": ("file", "pipe", "sys.stdin.buffer.readline()", "[]"),
}


@pytest.mark.parametrize("unbuffered", [False, True], ids=["buffered", "-u"])
@pytest.mark.parametrize("case", list(PIPE_CASES))
def test_pipe_view_copies_byte_for_byte(tmp_path, big, case, unbuffered):
    path, data = big
    stdin_kind, stdout_kind, before, paths = PIPE_CASES[case]
    env = dict(os.environ)
    env.pop("PYTHONUNBUFFERED", None)
    code = ("import sys\nfrom qorm.common import files, progress\npath = %r\n%s\n"
            "files.bin_stdout.write(b'head\\n')\nprogress.pipe_view(%s)\n" % (path, before, paths))
    argv = [sys.executable] + (["-u"] if unbuffered else []) + ["-c", code]
    target = str(tmp_path / "out.bin")
    with open(os.devnull, "rb") as devnull, open(path, "rb") as source, open(target, "wb") as out:
        proc = subprocess.Popen(argv, env=env, stdin={"devnull": devnull, "pipe": subprocess.PIPE, "file": source}[
            stdin_kind], stdout=subprocess.PIPE if stdout_kind == "pipe" else out, stderr=subprocess.PIPE)
        got, err = proc.communicate(input=data if stdin_kind == "pipe" else None, timeout=120)
    assert proc.returncode == 0, err
    if stdout_kind == "file":
        with open(target, "rb") as f:
            got = f.read()
    expected = data[data.index(b"\n") + 1:] if before else data
    assert got == b"head\n" + expected


@pytest.mark.parametrize("how", ["same path", "symbolic link", "hard link", "standard input", "devices"])
def test_pipe_view_refuses_an_input_that_is_the_standard_output(tmp_path, how):
    # Its standard output appended to the file it reads, it would grow until
    # the disk is full; a device read while it is written is no such loop.
    path = tmp_path / "data.bin"
    path.write_bytes(b"data\n" * 1000)
    name = str(path)
    if how in ("symbolic link", "hard link"):
        name = str(tmp_path / "other.bin")
        (os.symlink if how == "symbolic link" else os.link)(str(path), name)
    out_name = os.devnull if how == "devices" else str(path)
    paths = "[]" if how == "standard input" else repr([os.devnull if how == "devices" else name])
    code = "from qorm.common import progress\nprogress.pipe_view(%s)\n" % paths
    before = {p: p.read_bytes() for p in tmp_path.iterdir()}
    with support.file_size_limit(), open(name, "rb") as stdin, open(out_name, "ab") as out:
        proc = subprocess.run([sys.executable, "-c", code], stdin=stdin, stdout=out, stderr=subprocess.PIPE,
                              timeout=120)
    err = proc.stderr.decode()
    assert {p: p.read_bytes() for p in tmp_path.iterdir()} == before
    if how == "devices":
        assert proc.returncode == 0, err
    elif how == "standard input":
        assert "ValueError: standard output is the input file <_io.BufferedReader name='<stdin>'>" in err
    else:
        assert "ValueError: standard output is the input file %r\n" % name in err


@pytest.mark.parametrize("source, stdout", [("/dev/zero", "devnull"), ("sparse", "pipe")])
def test_pipe_view_lets_an_interrupt_end_it(tmp_path, source, stdout):
    # The standard error is no terminal, so nothing is drawn: no Python code
    # runs during the copy but what a signal check runs.
    if source == "sparse":
        source = str(tmp_path / "sparse.bin")
        with open(source, "wb") as f:
            f.truncate(1 << 40)
    ran = support.run_interrupted("""
        import sys
        from qorm.common import progress
        sys.stderr.write("go\\n")
        sys.stderr.flush()
        try:
            progress.pipe_view([%r])
        except KeyboardInterrupt:
            sys.stderr.write("interrupted\\n")
    """ % source, stdout=subprocess.DEVNULL if stdout == "devnull" else subprocess.PIPE)
    assert ran is not None, "not interrupted"
    assert ran[1].endswith("interrupted\n"), ran[1]
