import builtins
import errno
import gc
import gzip
import hashlib
import importlib.machinery
import io
import logging
import os
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tracemalloc
import types
import zlib

import pytest
import support

from qorm.common import files

GZ_TEXT = b"one\ntwo\n"
GZ = gzip.compress(GZ_TEXT)
DEFAULT_BS = 10485760

needs_fifo = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no named pipes")
needs_dev_full = pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")


@pytest.fixture
def records(caplog):
    """The module's records, as (level name, message) pairs; the message is
    the object the module logged (its args, if any, follow)."""
    caplog.set_level(logging.DEBUG, logger="qorm.common.files")

    def read():
        return [(r.levelname, r.msg) + ((r.args,) if r.args else ())
                for r in caplog.records if r.name == "qorm.common.files"]
    return read


@pytest.fixture
def make(tmp_path):
    """make(name, data) writes a file under tmp_path and returns its path as text."""
    def write(name, data=b""):
        path = tmp_path / name
        path.write_bytes(data)
        return str(path)
    return write


class FakeProgress:
    """Stands in for qorm.common.progress and records what the file helpers
    hand it. With `quiet` set, view hands back its source as quiet mode does."""

    def __init__(self):
        self.calls = []
        self.quiet = False
        fake = self

        class SpeedCounter:
            def __init__(self, *args, **kwargs):
                fake.calls.append(("SpeedCounter", args, kwargs))

            def set_count(self, *args, **kwargs):
                fake.calls.append(("set_count", args, kwargs))

            def reset(self, *args, **kwargs):
                fake.calls.append(("reset", args, kwargs))

        class Reader:
            def __init__(self, path):
                self.path = path

            def read_byte_chunks(self, *args, **kwargs):
                fake.calls.append(("read_byte_chunks", args, kwargs))
                with files.open(self.path, "rb") as f:
                    while True:
                        chunk = f.read(args[0])
                        if not chunk:
                            return
                        yield chunk

            def close(self, *args, **kwargs):
                fake.calls.append(("close", args, kwargs))

        def view(*args, **kwargs):
            fake.calls.append(("view", args, kwargs))
            source = args[0]
            if self.quiet:
                return source
            return Reader(source) if isinstance(source, str) else iter(source)

        self.module = types.ModuleType("qorm.common.progress")
        self.module.SpeedCounter = SpeedCounter
        self.module.view = view


@pytest.fixture
def fake_progress(monkeypatch):
    fake = FakeProgress()
    monkeypatch.setitem(sys.modules, "qorm.common.progress", fake.module)
    return fake


@pytest.fixture
def no_progress(monkeypatch):
    """The progress module offers nothing: importing a name from it fails
    with ImportError."""
    monkeypatch.setitem(sys.modules, "qorm.common.progress", types.ModuleType("qorm.common.progress"))


@pytest.fixture
def progress_folder(monkeypatch, tmp_path):
    """The package finds its submodules in an empty folder, so the progress
    module is not installed until a progress.py is written there."""
    import qorm.common

    folder = tmp_path / "package"
    folder.mkdir()
    monkeypatch.setattr(qorm.common, "__path__", [str(folder)])
    monkeypatch.delitem(sys.modules, "qorm.common.progress", raising=False)
    # An editable install finds the package's modules through a finder of its
    # own, ahead of the package path: the progress module is looked for in
    # the folder alone.
    monkeypatch.setattr(sys, "meta_path", [_ProgressOnlyIn(folder)] + sys.meta_path)
    return folder


class _ProgressOnlyIn:
    def __init__(self, folder):
        self.folder = str(folder)

    def find_spec(self, name, path=None, target=None):
        if name != "qorm.common.progress":
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, [self.folder])
        if spec is None:
            raise ModuleNotFoundError("No module named %r" % name, name=name)
        return spec


# ---------------------------------------------------------------------------
# Module frame


def test_module_attributes():
    import qorm.common.logging as qlogging

    names = [n for n in vars(files) if not n.startswith("__")]
    assert names == [
        "gzip", "io", "os", "sys", "tempfile", "time", "logging", "logger", "DEFAULT_BUFFER_SIZE", "_open",
        "bin_stdin", "bin_stdout", "bin_stderr", "file", "FileType",
        "concat_into", "castFile", "getContentSize", "get_ext", "is_gzipped", "is_mode",
        "load", "load_to_buffer", "load_to_temp", "safeMakeDirs", "open",
        "rawfile", "rawsize", "rawremain", "rawtell", "testFile", "wait_file", "watchfor",
    ]
    assert files.__doc__ == "Auxiliary functions for file I/O"
    assert (files.gzip, files.io, files.os, files.sys, files.tempfile, files.time) == (gzip, io, os, sys, tempfile, time)
    assert files.logging is qlogging
    assert files.logger is logging.getLogger("qorm.common.files")
    assert isinstance(files.logger, qlogging.CustomLogger)
    assert type(files.DEFAULT_BUFFER_SIZE) is int and files.DEFAULT_BUFFER_SIZE == DEFAULT_BS
    assert files._open is builtins.open
    assert files.file is io.IOBase and files.FileType is io.IOBase


def test_docstrings():
    docs = {
        "open": "open the plain/compressed file transparently",
        "is_gzipped": "check whether the given file is compressed by gzip or not",
        "get_ext": "get the extension of given file",
        "castFile": "try to convert any argument to file like object\n"
                    "    * if given file like object, then return itself\n"
                    "    * otherwise (e.g. given file path string), try to open it and return file object",
        "testFile": "test file existence",
        "safeMakeDirs": "make directories recursively for given path, "
                        "don't throw exception if directory exists but if file exists",
        "rawtell": "get the current position of the opend file, return raw (not expanded) position for compressed",
        "getContentSize": "get the file content size (expanded size for compressed one)",
        "load": "load all the content of given file (expand if compressed)",
        "concat_into": "concatenate and copy files into target file (expanding for compressed ones)",
    }
    for name in ["is_mode", "load_to_buffer", "load_to_temp", "rawfile", "rawsize", "rawremain",
                 "wait_file", "watchfor"]:
        docs[name] = None
    for name, doc in docs.items():
        func = getattr(files, name)
        assert (func.__name__, func.__doc__) == (name, doc)


@pytest.mark.parametrize("name, keyword", [
    ("castFile", "anyFile"), ("get_ext", "filename"), ("is_gzipped", "filename"), ("testFile", "path"),
    ("rawfile", "f"), ("rawsize", "f"), ("rawtell", "fileobj"), ("rawremain", "f"), ("getContentSize", "path"),
])
def test_single_parameter_is_positional_only(name, keyword):
    with pytest.raises(TypeError):
        getattr(files, name)(**{keyword: "x.txt"})


def test_binary_streams_taken_at_import():
    proc = support.run_python("""
        import io, sys
        import qorm.common.logging
        saved = sys.stdin, sys.stdout, sys.stderr
        for name, value in [("stdin", None), ("stdout", io.StringIO()), ("stderr", None)]:
            setattr(sys, name, value)
            if name == "stderr":
                del sys.stderr
            try:
                import qorm.common.files
            except AttributeError:
                outcome = "AttributeError"
            else:
                outcome = "imported"
            sys.stdin, sys.stdout, sys.stderr = saved
            print(name, outcome, "qorm.common.files" in sys.modules)
        from qorm.common import files
        print(files.bin_stdin is sys.stdin.buffer, files.bin_stdout is sys.stdout.buffer,
              files.bin_stderr is sys.stderr.buffer)
        sys.stdin = io.StringIO()
        print(files.bin_stdin is saved[0].buffer)
    """)
    assert proc.stdout.split("\n") == [
        "stdin AttributeError False", "stdout AttributeError False", "stderr AttributeError False",
        "True True True", "True", "",
    ], proc.stderr


class Called(BaseException):
    pass


class Boom:
    """Raises Called when called, asked for an attribute or used in isinstance."""

    def __call__(self, *args, **kwargs):
        raise Called

    def __getattr__(self, name):
        raise Called

    def __instancecheck__(self, instance):
        raise Called


@pytest.mark.parametrize("attr, call", [
    ("get_ext", lambda p: files.open(p)),
    ("is_gzipped", lambda p: files.open(p)),
    ("gzip", lambda p: files.open(p + ".gz", "w")),
    ("os", lambda p: files.get_ext(p)),
    ("open", lambda p: files.castFile(p)),
    ("open", lambda p: files.concat_into([p], p + ".out", progress=False)),
    ("_open", lambda p: files.getContentSize(p)),
    ("_open", lambda p: files.load(p, io.BytesIO(), False)),
    ("load", lambda p: files.load_to_buffer(p, False)),
    ("load", lambda p: files.load_to_temp(p, False)),
    ("io", lambda p: files.load_to_buffer(p, False)),
    ("tempfile", lambda p: files.load_to_temp(p, False)),
    ("FileType", lambda p: files.rawfile(object())),
    ("FileType", lambda p: files.rawfile(io.BytesIO())),
    ("rawfile", lambda p: files.rawtell(io.BytesIO())),
    ("rawfile", lambda p: files.rawsize(io.BytesIO())),
    ("rawsize", lambda p: files.rawremain(io.BytesIO())),
    ("rawtell", lambda p: files.rawremain(io.BytesIO())),
    ("logger", lambda p: files.safeMakeDirs(p + "/new")),
    ("wait_file", lambda p: files.watchfor(p)),
    ("time", lambda p: files.wait_file(p, delay=1)),
])
def test_module_attributes_looked_up_at_call(monkeypatch, make, attr, call):
    path = make("plain.txt", b"text\n")
    monkeypatch.setattr(files, attr, Boom())
    with pytest.raises(Called):
        call(path)


# ---------------------------------------------------------------------------
# open and the content probe


def default_text_encoding():
    return io.TextIOWrapper(io.BytesIO()).encoding


@pytest.mark.parametrize("name, content, mode, kind, first", [
    ("a.gz", GZ, "r", "gzip", b"one\n"),
    ("a.txt", GZ, "r", "gzip", b"one\n"),
    ("a.txt", GZ, "rb", "gzip", b"one\n"),
    ("a.txt", GZ, "rt", "gzip text", "one\n"),
    ("a.txt", GZ, "r+", "gzip", b"one\n"),  # the host's gzip opener reads for r+
    ("a.txt", b"", "r", "gzip", b""),
    ("a.txt", b"one\n", "r", "text", "one\n"),
    ("a.txt", b"one\n", "rb", "binary", b"one\n"),
    ("a.GZ", GZ, "rb", "gzip", b"one\n"),  # by content, not by the name
], ids=["a.gz-gz-r", "a.txt-gz-r", "a.txt-gz-rb", "a.txt-gz-rt", "a.txt-gz-r+", "a.txt-empty-r", "a.txt-text-r",
        "a.txt-text-rb", "a.GZ-gz-rb"])
def test_open_reading(make, name, content, mode, kind, first):
    with files.open(filename=make(name, content), mode=mode) as f:
        assert f.readline() == first
        if kind.startswith("gzip"):
            inner = f.buffer if kind == "gzip text" else f
            assert isinstance(inner, gzip.GzipFile) and inner.mode == gzip.READ
        elif kind == "text":
            assert type(f) is io.TextIOWrapper
            assert (f.encoding, f.errors) == (default_text_encoding(), "strict")
        else:
            assert type(f) is io.BufferedReader


def test_open_text_mode_decodes_utf8_with_escapes(make):
    path = make("bad.txt", b"a\xffb\xc3\xa9\n")
    with files.open(path, "rt") as f:
        assert (f.encoding, f.errors) == ("utf-8", "backslashreplace")
        assert f.read() == "a\\xffb\u00e9\n"


def test_open_gz_name_with_plain_content_fails_on_read(make):
    with files.open(make("plain.gz", b"plain text\n"), "rb") as f:
        assert isinstance(f, gzip.GzipFile)
        with pytest.raises(OSError):
            f.read()


def test_open_writing(make, tmp_path):
    target = str(tmp_path / "out.gz")
    with files.open(target, "w") as f:
        assert isinstance(f, gzip.GzipFile) and f.mode == gzip.WRITE
        f.write(b"data\n")
    with builtins.open(target, "rb") as f:
        stored = f.read()
    assert gzip.decompress(stored) == b"data\n"
    assert stored[8] == 2  # header flag of the best compression level

    with files.open(str(tmp_path / "out.GZ"), "w") as f:
        assert isinstance(f, io.TextIOWrapper) and f.encoding == default_text_encoding()

    # a mode without "r" never looks at the content
    existing = make("more.txt", GZ)
    with files.open(existing, "ab") as f:
        assert type(f) is io.BufferedWriter
        f.write(b"tail")
    with builtins.open(existing, "rb") as f:
        assert f.read() == GZ + b"tail"


@pytest.mark.parametrize("name, mode, exc", [
    ("missing.txt", "r", FileNotFoundError),
    ("missing.txt", "rt", FileNotFoundError),
    ("missing.gz", "rb", FileNotFoundError),
    ("", "rb", FileNotFoundError),
    (".", "r", IsADirectoryError),
    (".", "rb", IsADirectoryError),
])
def test_open_errors_come_from_the_host(tmp_path, monkeypatch, name, mode, exc):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(exc) as info:
        files.open(name, mode)
    assert info.value.filename == name


def gzip_with_header(data, flags, level=9):
    """A gzip member of `data` whose header has the fields of `flags`
    (FHCRC 2, FEXTRA 4, FNAME 8, FCOMMENT 16)."""
    header = b"\x1f\x8b\x08" + bytes([flags]) + b"\0\0\0\0\0\xff"
    if flags & 4:
        header += b"\x05\0extra"
    if flags & 8:
        header += b"name.txt\0"
    if flags & 16:
        header += b"a comment\0"
    if flags & 2:
        header += struct.pack("<H", zlib.crc32(header) & 0xffff)
    deflate = zlib.compressobj(level, zlib.DEFLATED, -15)
    body = deflate.compress(data) + deflate.flush()
    return header + body + struct.pack("<II", zlib.crc32(data), len(data) & 0xffffffff)


@pytest.mark.parametrize("name, content, expected", [
    ("a.txt", GZ, True),
    ("a.gz", GZ, True),
    ("a.txt", b"", True),
    ("a.txt", gzip.compress(b"x" * 200000 + b"\nend\n"), True),  # a first line longer than the probe looks
    ("a.gz", b"one\n", False),
    ("a.txt", gzip.compress(b"abc")[:-8], False),  # truncated
    ("a.txt", GZ[:10] + b"\xff" * 20, False),  # corrupt
    ("a.txt", gzip_with_header(b"x" * 10, 0x1e), True),  # extra field, name, comment and header CRC
    ("a.txt", gzip_with_header(os.urandom(600000), 0x08, level=0), True),  # stored blocks past the probed piece
    ("a.txt", b"\x1f\x8b\x08\x08" + b"name without an end" * 100, False),
    ("a.txt", gzip_with_header(b"x\n", 0x1e)[:20], False),  # header cut short
    ("dir", None, False),
    ("missing", None, False),
], ids=["gz-as-txt", "gz", "empty", "long-first-line", "plain-as-gz", "truncated", "corrupt", "header-fields",
        "stored-blocks", "unended-name", "header-cut-short", "dir", "missing"])
def test_is_gzipped(tmp_path, name, content, expected):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content)
    elif name == "dir":
        path.mkdir()
    assert files.is_gzipped(str(path)) is expected


def bytes_read():
    with builtins.open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="no /proc/self/io")
def test_content_probe_reads_a_bounded_piece(tmp_path):
    # A plain file that starts like a gzip header announcing a name, with no
    # NUL byte to end the name: the probe must not read on to the end.
    path = str(tmp_path / "plain.txt")
    with builtins.open(path, "wb") as f:
        f.write(b"\x1f\x8b\x08\x08" + b"a" * (8 << 20) + b"\n")
    before = bytes_read()
    assert files.is_gzipped(path) is False
    with files.open(path, "rb") as f:
        assert type(f) is io.BufferedReader
    assert bytes_read() - before < 2 << 20


@pytest.mark.parametrize("setter", support.SETTERS, ids=["trace", "profile"])
def test_a_trace_or_profile_function_sees_gzip_open_called(tmp_path, setter):
    path = str(tmp_path / "x.txt")
    with gzip.open(path, "wb") as f:
        f.write(b"text\n")
    with support.python_calls(setter) as calls:
        assert files.is_gzipped(path) is True
    assert ("gzip", "open") in calls


def test_is_gzipped_never_raises():
    assert files.is_gzipped(None) is False
    assert files.is_gzipped(object()) is False


def open_fifo_writer(path, deadline=10.0):
    """Opens a FIFO for writing once some reader holds it; None when nobody
    opened it for reading in time."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            return os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
            time.sleep(0.01)
    return None


def in_thread(func):
    box = {}

    def run():
        try:
            box["value"] = func()
        except BaseException as e:
            box["error"] = e
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, box


def finish(thread, fifo):
    """Joins the thread; True when it was left blocked opening the FIFO
    again (it is then set free with an empty stream)."""
    thread.join(10)
    if not thread.is_alive():
        return False
    fd = open_fifo_writer(fifo, 2)
    if fd is not None:
        os.close(fd)
    thread.join(10)
    return True


@needs_fifo
@pytest.mark.parametrize("name, data, expected", [
    ("pipe", b"one\ntwo\n", b"one\ntwo\n"),
    ("pipe", GZ, GZ),  # only regular files are probed: read as stored
    ("pipe.gz", GZ, GZ_TEXT),
], ids=["plain", "gzip content", "gz name"])
def test_open_fifo_once_and_loses_nothing(tmp_path, name, data, expected):
    fifo = str(tmp_path / name)
    os.mkfifo(fifo)

    def read():
        with files.open(fifo, "rb") as f:
            return f.read()
    thread, box = in_thread(read)
    fd = open_fifo_writer(fifo)
    assert fd is not None, box
    os.write(fd, data)
    os.close(fd)
    assert not finish(thread, fifo), "the FIFO was opened twice"
    assert box == {"value": expected}


@needs_fifo
def test_is_gzipped_leaves_fifo_unopened(tmp_path):
    fifo = str(tmp_path / "pipe")
    os.mkfifo(fifo)
    thread, box = in_thread(lambda: files.is_gzipped(fifo))
    assert not finish(thread, fifo), "is_gzipped opened the FIFO"
    assert box == {"value": False}


def test_open_stdin_pipe_loses_nothing():
    proc = support.run_python("""
        import sys
        from qorm.common import files
        with files.open("/dev/stdin", "rb") as f:
            sys.stdout.write(repr(f.read()))
    """, input="one\ntwo\n")
    assert proc.stdout == repr(b"one\ntwo\n"), proc.stderr


BOMB_SIZE = 64 << 20


@pytest.fixture(scope="module")
def bomb(tmp_path_factory):
    """64 MiB of zero bytes, gzip-compressed, without a newline or a .gz name."""
    path = str(tmp_path_factory.mktemp("bomb") / "zeros.dat")
    chunk = bytes(1 << 20)
    with gzip.open(path, "wb") as f:
        for _ in range(BOMB_SIZE // len(chunk)):
            f.write(chunk)
    return path


def test_probe_of_gzip_bomb_is_bounded(bomb):
    tracemalloc.start()
    try:
        assert files.is_gzipped(bomb) is True
        with files.open(bomb) as f:
            assert isinstance(f, gzip.GzipFile)
            assert f.read(4) == bytes(4)
        assert files.getContentSize(bomb) == BOMB_SIZE
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 4 << 20


# ---------------------------------------------------------------------------
# Small helpers


@pytest.mark.parametrize("name, ext", [
    ("corpus.tar.gz", ".gz"),
    ("a.GZ", ".GZ"),
    (".bashrc", ""),
    ("dir.d/file", ""),
    ("dir/.hidden", ""),
    ("name.", "."),
    (b"a.gz", b".gz"),
])
def test_get_ext(name, ext):
    assert files.get_ext(name) == ext


def test_get_ext_rejects_non_paths():
    for value in [None, 3.5]:
        with pytest.raises(TypeError):
            files.get_ext(value)
        with pytest.raises(TypeError):
            files.open(value)


@pytest.mark.parametrize("open_mode, answers", [
    ("rb", {"r": True, "read": True, "b": True, "binary": True, "w": False, "write": False, "t": False, "text": False}),
    ("r", {"r": True, "b": False, "t": True, "text": True}),
    ("rt", {"t": True, "b": False}),
    ("wb", {"w": True, "write": True, "r": False, "t": False}),
    ("a+", {"r": False, "w": False, "t": True}),
    ("r+", {"r": True, "w": False}),
])
def test_is_mode(make, open_mode, answers):
    path = make("f.txt", b"x")
    with builtins.open(path, open_mode) as f:
        got = {word: files.is_mode(f, word) for word in answers}
        assert got == answers
        for word in ["x", "rb", "", None, "R"]:
            assert files.is_mode(fobj=f, mode=word) is None


def test_is_mode_needs_a_text_mode():
    assert files.is_mode(object(), "other") is None
    with pytest.raises(AttributeError):
        files.is_mode(object(), "r")
    class NumberMode:
        mode = 1

    with pytest.raises(AttributeError):
        files.is_mode(NumberMode(), "b")
    with gzip.GzipFile(fileobj=io.BytesIO(GZ)) as f:
        if isinstance(f.mode, str):  # the host's gzip files keep a mode text from 3.13
            assert files.is_mode(f, "b") is True
        else:
            with pytest.raises(AttributeError):
                files.is_mode(f, "b")


def test_cast_file(make):
    path = make("a.txt", b"text\n")
    with builtins.open(path, "rb") as f:
        assert files.castFile(f) is f
    with files.castFile(path) as f:
        assert f.read() == "text\n"
    with files.castFile(make("b.gz", GZ)) as f:
        assert isinstance(f, gzip.GzipFile) and f.read() == GZ_TEXT

    class BrokenRead:
        @property
        def read(self):
            raise RuntimeError("no")
    with pytest.raises(TypeError):  # taken as a path, which it is not
        files.castFile(BrokenRead())


def test_test_file(make, tmp_path):
    assert files.testFile(make("a.txt")) is True
    for path in [str(tmp_path), str(tmp_path / "missing")]:
        with pytest.raises(FileNotFoundError) as info:
            files.testFile(path)
        assert str(info.value) == "file does not exist: '%s'" % path


def test_safe_make_dirs(tmp_path, make, records):
    assert files.safeMakeDirs(str(tmp_path)) is None
    assert records() == []

    nested = str(tmp_path / "a" / "b" / "c")
    assert files.safeMakeDirs(nested, mode=0o700) is None
    assert os.path.isdir(nested) and os.stat(nested).st_mode & 0o777 == 0o700
    assert records() == [("DEBUG", 'making directory: "%s"' % nested)]

    # a regular file in the way, and a keyword the host refuses: both swallowed
    blocked, bogus = make("f.txt"), str(tmp_path / "d")
    assert files.safeMakeDirs(blocked) is None
    assert files.safeMakeDirs(bogus, bogus=1) is None
    assert not os.path.exists(bogus)
    assert records()[1:] == [
        ("DEBUG", 'making directory: "%s"' % blocked), ("DEBUG", 'cannot make directory: "%s"' % blocked),
        ("DEBUG", 'making directory: "%s"' % bogus), ("DEBUG", 'cannot make directory: "%s"' % bogus),
    ]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, MemoryError])
def test_safe_make_dirs_lets_interrupts_through(monkeypatch, tmp_path, records, exc):
    def makedirs(path, **options):
        raise exc
    monkeypatch.setattr(files, "os", types.SimpleNamespace(path=os.path, makedirs=makedirs))
    new = str(tmp_path / "new")
    with pytest.raises(exc):
        files.safeMakeDirs(new)
    assert records() == [("DEBUG", 'making directory: "%s"' % new)]


# ---------------------------------------------------------------------------
# Raw sizes and positions


def test_raw_size_and_position_of_plain_files(make):
    for data in [b"", b"x", b"0123456789"]:
        with builtins.open(make("plain.bin", data), "rb") as f:
            f.read(3)
            assert files.rawfile(f) is f
            assert (files.rawsize(f), files.rawtell(f), f.tell()) == (len(data), min(3, len(data)), min(3, len(data)))
            assert files.rawremain(f) == max(len(data) - 3, 0)

    stream = io.BytesIO(b"abcde")
    stream.read(2)
    assert (files.rawfile(stream), files.rawsize(stream), files.rawtell(stream)) == (stream, 5, 2)


def test_raw_size_and_position_under_wrappers(make):
    # Beyond what the host's gzip reader takes ahead (128 KiB from 3.12).
    lines = (hashlib.sha256(b"%d" % i).hexdigest().encode() + b"\n" for i in range(20000))
    gz_path = make("long.gz", gzip.compress(b"".join(lines)))
    with files.open(gz_path, "rb") as f:
        assert files.rawfile(f) is f.myfileobj
        assert files.rawsize(f) == os.path.getsize(gz_path)
        f.readline()
        assert 0 < files.rawtell(f) < files.rawsize(f)
        f.read()
        assert files.rawremain(f) == 0

    text = "".join("line %d\n" % i for i in range(5000))
    with builtins.open(make("text.txt", text.encode()), "r") as f:
        assert files.rawfile(f) is f.buffer
        line = f.readline()
        assert files.rawsize(f) == len(text)
        assert files.rawtell(f) > len(line)  # the text layer reads ahead

        wrapped = io.TextIOWrapper(f)  # wrappers are followed down to the bottom
        assert files.rawfile(wrapped) is f.buffer


def test_raw_queries_without_a_stream(records):
    detached = gzip.GzipFile(fileobj=io.BytesIO(GZ))
    closed = gzip.GzipFile(fileobj=io.BytesIO(GZ))
    closed.close()
    for f in [detached, closed]:
        assert files.rawfile(f) is None
        assert files.rawsize(f) == -1
        with pytest.raises(AttributeError) as info:
            files.rawtell(f)
        assert records()[-1] == ("DEBUG", repr(info.value))

    read_end, write_end = os.pipe()
    os.close(write_end)
    with builtins.open(read_end, "rb") as pipe:
        assert files.rawsize(pipe) == -1
        with pytest.raises(OSError) as info:
            pipe.tell()
        assert records()[-1] == ("DEBUG", repr(info.value))


def test_raw_queries_of_a_non_file(records):
    value = [1, 2]
    with pytest.raises(AssertionError) as info:
        files.rawtell(value)
    assert info.value.args == ()
    assert files.rawsize(value) == -1
    logged = records()
    assert logged == [("DEBUG", value), ("DEBUG", value), ("DEBUG", "AssertionError()")]
    assert logged[0][1] is value


def test_raw_file_with_assertions_off():
    proc = support.run_python("""
        from qorm.common import files
        print(files.rawfile([1]), files.rawsize([1]))
        try:
            files.rawtell([1])
        except AttributeError:
            print("AttributeError")
    """, env=dict(os.environ, PYTHONOPTIMIZE="1"))
    assert proc.stdout == "None -1\nAttributeError\n", proc.stderr


class FailingStream(io.BytesIO):
    """Fails the way `failure` says while rawsize measures it."""

    def __init__(self, data, failure):
        super().__init__(data)
        self.failure = failure
        self.tells = 0

    def tell(self):
        self.tells += 1
        if self.failure == "tell at end" and self.tells == 2:
            raise OSError("tell failed")
        return super().tell()

    def seek(self, offset, whence=0):
        position = super().seek(offset, whence)
        if self.failure == "seek to end" and whence == 2:
            raise OSError("seek failed")
        return position


@pytest.mark.parametrize("failure, logged", [
    ("tell at end", "OSError('tell failed')"),
    ("seek to end", "OSError('seek failed')"),
])
def test_raw_size_keeps_position_on_failure(records, failure, logged):
    stream = FailingStream(b"0123456789", failure)
    stream.seek(4)
    assert files.rawsize(stream) == -1
    assert io.BytesIO.tell(stream) == 4
    assert records() == [("DEBUG", logged)]


def test_raw_file_bounds_its_descent():
    class Loop(io.RawIOBase):
        @property
        def buffer(self):
            return self

    with pytest.raises(RecursionError):
        files.rawtell(Loop())
    assert files.rawsize(Loop()) == -1


@pytest.mark.parametrize("name, content, expected", [
    ("plain.txt", b"0123456789", 10),
    ("plain.gz", b"0123456789", 10),
    ("packed.txt", gzip.compress(b"abc"), 3),
    ("two.gz", gzip.compress(b"abcd") + gzip.compress(b"xy"), 2),  # the last member only
    ("empty.txt", b"", -1),
    ("missing", None, -1),
    ("dir", None, -1),
], ids=["plain", "plain-as-gz", "gz-as-txt", "two-members", "empty", "missing", "dir"])
def test_get_content_size(tmp_path, records, name, content, expected):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content)
    elif name == "dir":
        path.mkdir()
    assert files.getContentSize(str(path)) == expected
    assert records() == []


# ---------------------------------------------------------------------------
# Whole-file loading


class Source:
    """A source object that records the sizes asked of it."""

    def __init__(self, data=b""):
        self.stream = io.BytesIO(data)
        self.sizes = []
        self.closed = False

    def read(self, size):
        self.sizes.append(size)
        return self.stream.read(size)

    def close(self):
        self.closed = True


def test_load_plain(make, no_progress):
    path = make("data.bin", b"0123456789")
    out = io.BytesIO()
    out.write(b"earlier")
    assert files.load(filepath_or_buffer=path, out_buffer=out, progress=False, bs=4) is out
    assert (out.tell(), out.getvalue()) == (0, b"earlier0123456789")

    source = Source(b"abc")
    assert files.load(source, io.BytesIO(), False, 2).read() == b"abc"
    assert source.sizes == [2, 2, 2] and source.closed

    with builtins.open(path, "rb") as f:
        files.load(f, io.BytesIO(), False)
        assert f.closed

    source = Source(b"abc")
    assert files.load(source, io.BytesIO(), False, 0).read() == b""
    assert source.sizes == [0]

    assert files.load_to_buffer(make("empty.bin"), False).getvalue() == b""


def test_load_honours_own_methods(make, no_progress):
    path = make("data.bin", b"0123456789")
    sizes, chunks = [], []
    with builtins.open(path, "rb") as source:
        read = source.read
        source.read = lambda size: sizes.append(size) or read(size)
        out = io.BytesIO()
        write = out.write
        out.write = lambda chunk: chunks.append(chunk) or write(chunk)
        files.load(source, out, False, 4)
    assert (sizes, chunks, out.getvalue()) == ([4, 4, 4, 4], [b"0123", b"4567", b"89"], b"0123456789")


def test_load_gz_path(make, no_progress):
    gz_path = make("data.gz", GZ)
    out = io.BytesIO()
    reader = files.load(gz_path, out, False)
    assert isinstance(reader, gzip.GzipFile) and reader.myfileobj is out
    assert files.rawfile(reader) is out
    assert reader.read() == GZ_TEXT
    reader.close()
    assert out.closed

    assert files.load_to_buffer(gz_path, False).read() == GZ_TEXT

    upper = files.load_to_buffer(make("data.GZ", GZ), False)
    assert type(upper) is io.BytesIO and upper.read() == GZ

    not_gzip = files.load_to_buffer(make("plain.gz", b"plain\n"), False)
    assert isinstance(not_gzip, gzip.GzipFile)
    with pytest.raises(OSError):
        not_gzip.read()


@pytest.mark.parametrize("named", [True, False])
def test_load_to_temp(make, no_progress, named):
    temp = files.load_to_temp(make("data.bin", b"content"), False, named=named)
    assert temp.tell() == 0 and temp.read() == b"content"
    if named:  # the wrapper, with its name
        assert type(temp.file) is io.BufferedRandom and os.path.exists(temp.name)
    else:
        assert type(temp) is io.BufferedRandom
    temp.close()

    temp = files.load_to_temp(make("data.gz", GZ), progress=False, bs=3, named=named)
    gc.collect()  # the gzip reader built on the way is gone; the file stays open
    assert not temp.closed
    assert temp.read() == GZ
    temp.close()


def test_load_default_chunk_size_bound_at_import(monkeypatch, no_progress):
    monkeypatch.setattr(files, "DEFAULT_BUFFER_SIZE", 3)
    for call in [lambda s: files.load(s, io.BytesIO(), False), lambda s: files.load_to_buffer(s, False),
                 lambda s: files.load_to_temp(s, False), lambda s: files.load_to_temp(s, False, named=False)]:
        source = Source(b"abc")
        call(source)
        assert source.sizes == [DEFAULT_BS, DEFAULT_BS]


def test_load_with_progress(make, fake_progress):
    path = make("data.bin", b"0123456789")
    out = io.BytesIO(b"xy")
    out.seek(2)
    assert files.load(path, out, bs=4) is out
    assert out.tell() == 0 and out.getvalue() == b"xy0123456789"
    assert fake_progress.calls == [
        ("SpeedCounter", (), {"max_count": 10, "header": "loading file '%s'" % path}),
        ("set_count", (6, True), {}), ("set_count", (10, True), {}), ("set_count", (12, True), {}),
        ("reset", (), {}),
    ]

    del fake_progress.calls[:]
    assert files.load_to_buffer(Source(b"abc"), True, 2).getvalue() == b"abc"
    files.load_to_buffer(make("empty.bin"))
    assert fake_progress.calls == [
        ("SpeedCounter", (), {"header": "loading buffer"}),
        ("set_count", (2, True), {}), ("set_count", (3, True), {}),
        ("reset", (), {}),
        ("SpeedCounter", (), {"max_count": 0, "header": "loading file '%s'" % make("empty.bin")}),
        ("reset", (), {}),
    ]


def test_load_errors(monkeypatch, make, tmp_path, fake_progress):
    with pytest.raises(FileNotFoundError):
        files.load(str(tmp_path / "missing"), io.BytesIO())
    assert fake_progress.calls == []  # nothing before the file is open

    with pytest.raises(AttributeError):  # a bytes path is taken as a source object
        files.load(make("a.bin", b"a").encode(), io.BytesIO(), False)

    path = make("data.bin", b"data")
    with builtins.open(make("other.bin", b"keep"), "rb") as read_only:
        with pytest.raises(io.UnsupportedOperation):
            files.load(path, read_only, False)
    closed = io.BytesIO()
    closed.close()
    with pytest.raises(ValueError):
        files.load(path, closed, False)

    monkeypatch.setitem(sys.modules, "qorm.common.progress", types.ModuleType("qorm.common.progress"))
    with pytest.raises(ImportError):  # no SpeedCounter
        files.load(path, io.BytesIO())


def test_load_lets_an_interrupt_end_it(tmp_path):
    path = str(tmp_path / "sparse.bin")
    size = 1 << 30
    with builtins.open(path, "wb") as f:
        f.truncate(size)
    ran = support.run_interrupted("""
        import io, sys
        from qorm.common import files
        src, out = open(sys.argv[1], "rb"), io.BytesIO()
        sys.stderr.write("go\\n")
        sys.stderr.flush()
        try:
            files.load(src, out, progress=False)
        except KeyboardInterrupt:
            print(out.tell(), src.tell())
    """.replace("sys.argv[1]", repr(path)), stdout=subprocess.PIPE)
    assert ran is not None, "not interrupted"
    out, err = ran
    copied, taken = map(int, out.split())
    assert copied == taken < size, err


@needs_dev_full
def test_load_into_full_disk(make):
    with builtins.open("/dev/full", "wb", buffering=0) as full:
        with pytest.raises(OSError) as info:
            files.load(make("data.bin", b"data"), full, False)
    assert info.value.errno == errno.ENOSPC


@pytest.mark.parametrize("mode, before", [("wb", b""), ("ab", b"kept"), ("xb", None), ("a+b", b"kept")])
def test_load_gz_refuses_buffer_opened_for_writing(make, tmp_path, fake_progress, mode, before):
    out_path = tmp_path / "out.bin"
    if before is not None:
        out_path.write_bytes(before)
    source = make("data.gz", GZ)
    with builtins.open(str(out_path), mode) as out:
        with pytest.raises(ValueError) as info:
            files.load(source, out)
    assert str(info.value) == "out_buffer must be readable to expand a gzip file, but its mode is '%s'" % out.mode
    assert out_path.read_bytes() == (before or b"")
    assert fake_progress.calls == []


def test_load_asks_progress_anew_at_each_step(make, fake_progress):
    class Flip:
        """False when first asked, true afterwards."""
        asked = 0

        def __bool__(self):
            Flip.asked += 1
            return Flip.asked > 1

    with pytest.raises(UnboundLocalError):
        files.load(make("data.bin", b"data"), io.BytesIO(), Flip())
    assert fake_progress.calls == []


# ---------------------------------------------------------------------------
# Concatenation


@pytest.fixture
def inputs(make):
    """A gzip input named .gz, a plain one without a final line break, and
    gzip content under another name."""
    return [make("a.gz", gzip.compress(b"one\ntwo\n")), make("b.txt", b"three"), make("c.dat", gzip.compress(b"four\n"))]


CONCATENATED = b"one\ntwo\nthreefour\n"


def read_target(path):
    with builtins.open(path, "rb") as f:
        data = f.read()
    return gzip.decompress(data) if path.endswith(".gz") else data


@pytest.mark.parametrize("target_name", ["out.txt", "out.gz"])
@pytest.mark.parametrize("progress", ["off", "on", "quiet"])
def test_concat_into(monkeypatch, tmp_path, inputs, fake_progress, records, target_name, progress):
    monkeypatch.setattr(files, "DEFAULT_BUFFER_SIZE", 4)
    fake_progress.quiet = progress == "quiet"
    target = str(tmp_path / target_name)
    assert files.concat_into(filenames=inputs, target=target, progress=progress != "off") is None
    assert read_target(target) == CONCATENATED
    if progress == "off":
        assert (fake_progress.calls, records()) == ([], [])
        return
    assert records() == [("INFO", "writing into: {}".format(target))]
    expected = []
    for name in inputs:
        expected.append(("view", (name,), {"header": "  transfering from: {}".format(name)}))
        if progress == "on":
            expected += [("read_byte_chunks", (4,), {}), ("close", (), {})]
    assert fake_progress.calls == expected


@pytest.mark.parametrize("progress", [False, True])
def test_concat_into_single_and_empty(make, tmp_path, fake_progress, records, progress):
    source = make("a.gz", GZ)
    target = str(tmp_path / "single.txt")
    files.concat_into(source, target, progress)
    assert read_target(target) == GZ_TEXT

    for name in ["empty.txt", "empty.gz"]:
        target = str(tmp_path / name)
        files.concat_into([], target, progress)
        assert read_target(target) == b""
        if progress:
            assert records()[-1] == ("INFO", "writing into: {}".format(target))


class ListSub(list):
    pass


@pytest.mark.parametrize("progress, exc", [(False, TypeError), (True, AttributeError)])
def test_concat_into_takes_other_sequences_as_one_name(make, tmp_path, fake_progress, progress, exc):
    a, b = make("a.txt", b"a\n"), make("b.txt", b"b\n")
    for names in [(a, b), ListSub([a, b])]:
        target = make("out.txt", b"old")
        with pytest.raises(exc):
            files.concat_into(names, target, progress)
        assert read_target(target) == b""


def test_concat_into_with_progress_module_lacking_view(make, tmp_path, no_progress):
    source = make("a.txt", b"a\n")
    target = make("out.txt", b"old")
    files.concat_into([source], target, False)
    assert read_target(target) == b"a\n"
    with pytest.raises(ImportError):
        files.concat_into([source], target)
    assert read_target(target) == b""


def test_concat_into_copies_large_inputs_and_honours_an_own_write(monkeypatch, make, tmp_path):
    data = b"".join(b"%d\n" % i for i in range(400000)) + b"tail"  # several chunks of the copy
    source = make("big.txt", data)
    target = str(tmp_path / "out.txt")
    files.concat_into([source, source], target, False)
    assert read_target(target) == data + data

    written = []

    def opener(name, mode="r"):
        f = builtins.open(name, mode)
        if "w" in mode:
            write = f.write
            f.write = lambda line: written.append(line) or write(line)
        return f
    monkeypatch.setattr(files, "open", opener)
    files.concat_into([make("small.txt", b"a\nb\nc")], target, False)
    assert written == [b"a\n", b"b\n", b"c"]
    assert read_target(target) == b"a\nb\nc"


@pytest.mark.parametrize("how", ["not installed", "None in sys.modules"])
def test_load_and_concat_into_need_the_progress_module_for_progress(monkeypatch, progress_folder, make, tmp_path,
                                                                     how):
    if how == "None in sys.modules":
        monkeypatch.setitem(sys.modules, "qorm.common.progress", None)
    path = make("data.bin", b"data\n")
    for call in [lambda: files.load_to_buffer(path), lambda: files.load_to_temp(path),
                 lambda: files.concat_into([path], str(tmp_path / "out.txt"))]:
        with pytest.raises(ImportError):
            call()
    assert files.load_to_buffer(path, progress=False).getvalue() == b"data\n"


def test_import_errors_inside_the_progress_module_propagate(progress_folder, make):
    (progress_folder / "progress.py").write_text("import qorm.common.not_a_module\n")
    path = make("data.bin", b"data\n")
    with pytest.raises(ImportError) as info:
        files.load_to_buffer(path)
    assert info.value.name == "qorm.common.not_a_module"
    target = make("out.txt", b"old")
    with pytest.raises(ImportError):
        files.concat_into([path], target)
    assert read_target(target) == b""


def test_concat_into_missing_input(make, tmp_path):
    with pytest.raises(FileNotFoundError):
        files.concat_into([make("a.txt", b"a\n"), str(tmp_path / "missing")], str(tmp_path / "out.txt"), False)


@needs_dev_full
def test_concat_into_full_disk(make):
    with pytest.raises(OSError) as info:
        files.concat_into([make("b.txt", b"b\n")], "/dev/full", False)
    assert info.value.errno == errno.ENOSPC


def snapshot(folder):
    """Every file under `folder` (links followed) with its content."""
    return {path: path.read_bytes() for path in folder.rglob("*") if path.is_file()}


def another_name(tmp_path, how, path):
    """A name of the file `path` made as `how` says."""
    if how in ("same path", "file object"):
        return str(path)
    if how == "another path":
        (tmp_path / "sub").mkdir()
        return os.path.join(str(tmp_path), "sub", "..", ".", path.name)
    other = tmp_path / ("other" + path.suffix)
    (os.link if how == "hard link" else os.symlink)(str(path), str(other))
    return str(other)


@pytest.mark.parametrize("progress", [False, True])
@pytest.mark.parametrize("how, target_name", [
    ("same path", "out.txt"), ("another path", "out.txt"), ("hard link", "out.txt"), ("symbolic link", "out.txt"),
    ("same path", "out.gz"), ("symbolic link", "out.gz")])
def test_concat_into_refuses_an_input_that_is_the_target(tmp_path, fake_progress, how, target_name, progress):
    # Emptied by its opening, then read while it is written, it would grow
    # until the disk is full.
    (tmp_path / "a.txt").write_bytes(b"a\n")
    target = tmp_path / target_name
    target.write_bytes(gzip.compress(b"old\n" * 1000) if target_name.endswith(".gz") else b"old\n" * 1000)
    name = another_name(tmp_path, how, target)
    before = snapshot(tmp_path)
    with support.file_size_limit(), pytest.raises(ValueError) as info:
        files.concat_into([str(tmp_path / "a.txt"), name], str(target), progress)
    assert str(info.value) == "output file %r is the input file %r" % (str(target), name)
    assert snapshot(tmp_path) == before
    assert fake_progress.calls == []


def test_concat_into_refuses_a_link_to_the_target_it_makes(tmp_path):
    (tmp_path / "a.txt").write_bytes(b"a\n")
    os.symlink("out.txt", str(tmp_path / "link.txt"))  # nothing there yet
    with support.file_size_limit(), pytest.raises(ValueError) as info:
        files.concat_into([str(tmp_path / "a.txt"), str(tmp_path / "link.txt")], str(tmp_path / "out.txt"), False)
    assert str(info.value) == "output file %r is the input file %r" % (str(tmp_path / "out.txt"),
                                                                        str(tmp_path / "link.txt"))
    assert snapshot(tmp_path) == {tmp_path / "a.txt": b"a\n", tmp_path / "out.txt": b"", tmp_path / "link.txt": b""}


@pytest.mark.parametrize("how", ["same path", "symbolic link", "file object"])
def test_load_refuses_a_source_that_is_out_buffer(tmp_path, how):
    path = tmp_path / "data.bin"
    path.write_bytes(b"data\n" * 1000)
    name = another_name(tmp_path, how, path)
    before = snapshot(tmp_path)
    with support.file_size_limit(), builtins.open(str(path), "a+b") as out:
        if how == "file object":
            with builtins.open(name, "rb") as source, pytest.raises(ValueError) as info:
                files.load(source, out, False)
            assert str(info.value) == "out_buffer is the input file %r" % source
        else:
            with pytest.raises(ValueError) as info:
                files.load(name, out, False)
            assert str(info.value) == "out_buffer is the input file %r" % name
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("progress", [False, True])
def test_copies_between_devices_are_no_copies_into_themselves(fake_progress, progress):
    assert files.concat_into([os.devnull, os.devnull], os.devnull, progress) is None
    with builtins.open(os.devnull, "r+b") as out:
        assert files.load(os.devnull, out, False) is out


# ---------------------------------------------------------------------------
# Copies through the kernel and through memory, byte for byte


@pytest.fixture
def drawing(monkeypatch):
    """The real progress module drawing on a faked terminal at every step of
    its clock; `on_draw` runs as each line is drawn (between two pieces)."""
    from qorm.common import progress

    box = types.SimpleNamespace(on_draw=lambda: None, draws=0)
    stderr = types.SimpleNamespace(isatty=lambda: True, write=lambda text: None, flush=lambda: None)
    clock = types.SimpleNamespace(now=0.0)

    def tick():
        clock.now += 1.0
        return clock.now

    def put_color(text, color):
        box.draws += 1
        box.on_draw()
        return text
    monkeypatch.setattr(progress, "sys", types.SimpleNamespace(stderr=stderr, stdout=stderr))
    monkeypatch.setattr(progress, "time", types.SimpleNamespace(time=tick))
    monkeypatch.setattr(progress, "put_color", put_color)
    for name in ("QORM_QUIET", "QUIET"):
        monkeypatch.delenv(name, raising=False)
    return box


@pytest.mark.parametrize("progress", [False, True])
@pytest.mark.parametrize("where", ["same file system", "memory to disk"])
def test_concat_into_large_files(tmp_path, big, drawing, progress, where):
    path, data = big
    if where == "memory to disk":
        if not os.path.isdir("/dev/shm"):
            pytest.skip("no /dev/shm")
        folder = tempfile.mkdtemp(dir="/dev/shm")
        path = os.path.join(folder, "big.txt")
        with builtins.open(path, "wb") as f:
            f.write(data)
    try:
        target = str(tmp_path / "out.txt")
        files.concat_into([path, path], target, progress)
        assert read_target(target) == data + data
    finally:
        if where == "memory to disk":
            os.unlink(path)
            os.rmdir(folder)
    assert (drawing.draws > 2) == progress  # drawn between the pieces, not only at the end


@pytest.mark.parametrize("change", ["grows", "shrinks"])
def test_concat_into_of_an_input_changing_while_copied(tmp_path, big, drawing, change):
    data = big[1]
    path = str(tmp_path / "changing.txt")
    with builtins.open(path, "wb") as f:
        f.write(data)
    extra = b"appended\n" * 1000

    def on_draw():
        if drawing.draws == 1:  # the first piece is in the target
            with builtins.open(path, "ab") as f:
                if change == "grows":
                    f.write(extra)
                else:
                    f.truncate(support.PIECE + 5)
    drawing.on_draw = on_draw
    target = str(tmp_path / "out.txt")
    files.concat_into([path], target)
    assert read_target(target) == (data + extra if change == "grows" else data[:support.PIECE + 5])


def test_concat_into_takes_up_what_a_signal_handler_did_to_both_files(monkeypatch, tmp_path, big):
    # Handlers run inside the kernel's copy read from the input and write a
    # mark to the target: each mark must stand where its bytes were taken.
    path, data = big
    host_open = files.open
    opened, taken = [], []

    def open_(name, mode="r"):
        opened.append(host_open(name, mode))
        return opened[-1]

    def handler(signum, frame):
        # Not inside itself: on a busy machine the next tick can come while
        # a handler still reads, and the marks would then stand in another
        # order than `taken` tells.
        if busy or len(opened) < 2 or opened[-1].closed:
            return
        busy.append(True)
        try:
            # A signal that comes inside one of the files' own calls finds
            # it busy: the host refuses to enter it again (RuntimeError).
            at = opened[-1].tell()
            opened[0].write(b"<mark>")
            try:
                n = len(opened[-1].read(5))
            except RuntimeError:
                n = 0
            taken.append((len(opened) - 1, at, n))
        except RuntimeError:
            pass
        finally:
            busy.pop()
    busy = []
    monkeypatch.setattr(files, "open", open_)
    saved = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
    try:
        files.concat_into([path] * 4, str(tmp_path / "out.txt"), False)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, saved)
    expected = []
    for i in range(1, 5):
        pos = 0
        for _, at, n in [t for t in taken if t[0] == i]:
            expected += [data[pos:at], b"<mark>"]
            pos = at + n
        expected.append(data[pos:])
    assert taken and read_target(str(tmp_path / "out.txt")) == b"".join(expected)


def test_concat_into_counts_the_bytes_of_an_interrupted_piece(monkeypatch, tmp_path, big):
    from qorm.common import progress
    (path, data), target = big, str(tmp_path / "out.txt")
    for name in ("QORM_QUIET", "QUIET"):
        monkeypatch.delenv(name, raising=False)
    host_view = progress.view
    readers = []
    monkeypatch.setattr(progress, "view", lambda *a, **k: readers.append(host_view(*a, **k)) or readers[-1])

    def handler(signum, frame):
        done = len(readers) * len(data)
        if readers and done - len(data) < os.path.getsize(target) < done:  # inside the kernel's copy
            signal.signal(signal.SIGALRM, signal.SIG_IGN)  # once
            raise support.Interrupted()
    saved = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
    try:
        with pytest.raises(support.Interrupted):
            files.concat_into([path] * 4, target)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, saved)
    reduced = readers[-1].__reduce__()
    counter = (reduced[2] if len(reduced) == 3 else reduced[1][2])[0]
    assert counter.count + (len(readers) - 1) * len(data) == os.path.getsize(target)


@pytest.mark.parametrize("progress", [False, True])
def test_concat_into_where_the_kernel_refuses(monkeypatch, tmp_path, big, drawing, progress):
    path, data = big
    target = str(tmp_path / "out.txt")
    with builtins.open(target, "wb") as f:
        f.write(b"kept\n")
    host_open = files.open
    # A target in append mode: neither copy_file_range nor sendfile take it.
    monkeypatch.setattr(files, "open", lambda name, mode="r": host_open(name, "ab" if name == target else mode))
    files.concat_into([path], target, progress)
    assert read_target(target) == b"kept\n" + data


def test_cycles_through_module_attributes_end_in_recursion_error():
    # Functions rebound to one another call each other natively, without a
    # Python frame between them: each call must still count as a level.
    proc = support.run_python("""
        import sys
        from qorm.common import files, progress
        sys.setrecursionlimit(10 ** 6)
        cycles = [
            ("open", files.castFile, lambda: files.castFile(1)),
            ("is_gzipped", files.open, lambda: files.open("x.txt")),
            ("rawfile", files.rawtell, lambda: files.rawtell(1)),
            ("open", progress.pipe_view, lambda: progress.pipe_view(["a"])),
            ("open", progress.open, lambda: progress.open("a")),
        ]
        for name, value, call in cycles:
            saved = getattr(files, name)
            setattr(files, name, value)
            try:
                call()
            except RecursionError:
                print("RecursionError")
            finally:
                setattr(files, name, saved)
    """)
    assert proc.stdout.split() == ["RecursionError"] * 5, proc.stderr[-2000:]


# ---------------------------------------------------------------------------
# Waiting for files


class FakeClock:
    """Stands in for the module's `time` and its `os`: records sleeps, clock
    reads and existence tests; `exists(now, tests_so_far)` decides the tests."""

    def __init__(self, exists):
        self.now = 0.0
        self.events = []
        self.exists_rule = exists
        self.path = types.SimpleNamespace(exists=self.exists)

    def sleep(self, seconds):
        self.events.append(("sleep", seconds))
        self.now += seconds

    def time(self):
        self.events.append("time")
        return self.now

    def exists(self, path):
        tests = sum(1 for e in self.events if e == "exists")
        self.events.append("exists")
        return self.exists_rule(self.now, tests)


@pytest.fixture
def clock(monkeypatch):
    def install(exists):
        fake = FakeClock(exists)
        monkeypatch.setattr(files, "time", fake)
        monkeypatch.setattr(files, "os", fake)
        return fake
    return install


START = ["exists", "time"]  # the first test, then the clock starts
LOOP = ["exists", ("sleep", 1), "time"]
WAITING, EXISTS = ("INFO", "waiting for file: p"), ("INFO", "file exists: p")


@pytest.mark.parametrize("kwargs, exists, events, result, logged", [
    pytest.param({"delay": 2}, lambda now, n: True, [("sleep", 2)] + START + ["exists"], True, [EXISTS],
                 id="present, delay still slept"),
    pytest.param({}, lambda now, n: now >= 2, START + LOOP * 2 + ["exists"], True, [WAITING, EXISTS],
                 id="appears in the second pause"),
    pytest.param({"timeout": 3}, lambda now, n: now >= 4, START + LOOP * 4, False,
                 [WAITING, ("ERROR", "waiting file (p) was timed out (3 seconds)")],
                 id="no test after the pause that passes the limit"),
    pytest.param({"timeout": 2.5, "interval": -5}, lambda now, n: False, START + LOOP * 3, False,
                 [WAITING, ("ERROR", "waiting file (p) was timed out (2.5 seconds)")],
                 id="negative interval is 1"),
    pytest.param({"timeout": 3, "quiet": True}, lambda now, n: now >= 4, START + LOOP * 4, False, [],
                 id="quiet"),
    pytest.param({"timeout": -1, "interval": 10}, lambda now, n: now >= 100,
                 START + ["exists", ("sleep", 10), "time"] * 10 + ["exists"], True, [WAITING, EXISTS],
                 id="no limit"),
    pytest.param({"interval": 0, "timeout": 5}, lambda now, n: n >= 3,
                 START + ["exists", ("sleep", 0), "time"] * 2 + ["exists"], True, [WAITING, EXISTS],
                 id="interval 0"),
    pytest.param({"timeout": 1}, lambda now, n: n != 1, START + LOOP + ["exists"], True, [EXISTS],
                 id="gone after the first test"),
    pytest.param({"timeout": 1}, lambda now, n: n == 0, START + LOOP * 2, False,
                 [("ERROR", "waiting file (p) was timed out (1 seconds)")],
                 id="gone after the first test, limit from the first test"),
])
def test_wait_file(clock, records, kwargs, exists, events, result, logged):
    fake = clock(exists)
    assert files.wait_file("p", **kwargs) is result
    assert fake.events == events
    assert records() == logged


@pytest.mark.parametrize("kwargs, events", [
    ({"interval": None}, []),
    ({"delay": "1"}, []),
    ({"timeout": None}, START + LOOP),
])
def test_wait_file_needs_numbers(clock, kwargs, events):
    fake = clock(lambda now, n: False)
    with pytest.raises(TypeError):
        files.wait_file("p", **kwargs)
    assert fake.events == events


def test_watchfor(monkeypatch, clock, records):
    fake = clock(lambda now, n: n > 2)
    assert files.watchfor(["a", "b"], timeout=1) is None
    assert fake.events == START + LOOP * 2 + START + ["exists"]
    assert records() == [("INFO", "waiting for file: a"), ("ERROR", "waiting file (a) was timed out (1 seconds)"),
                         ("INFO", "file exists: b")]

    calls = []
    monkeypatch.setattr(files, "wait_file", lambda *args, **kwargs: calls.append((args, kwargs)))
    files.watchfor("path", 2, 3, 4, True)
    files.watchfor(filepaths=iter(["a", "b"]), interval=0.5)
    assert calls == [(("path", 2, 3, 4, True), {}), (("a", 0.5, 0, 0, False), {}), (("b", 0.5, 0, 0, False), {})]
