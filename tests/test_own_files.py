"""A native path takes one of the host's files only while the file runs its
type's own methods: for each thing a module does with a file, each method
(or attribute) it relies on is broken in turn, by a subclass overriding it
and by an instance attribute, with a stand-in that counts its uses and
otherwise does what it stands in for.  The call must give the unbroken
result, and call the stand-in exactly where the Python steps call it."""
import builtins
import io
import os

import pytest

import qorm.commands.pairwash as pairwash
from qorm.common import files, progress

DATA = b"".join(b"line %d of the file\n" % i for i in range(300)) + b"last"


class Spy(io.IOBase):
    """Found where files.rawtell looks for the raw file: tells the file's
    own position, counted."""

    def __init__(self, f, calls):
        self.f, self.calls = f, calls

    def tell(self):
        self.calls.append("tell")
        return self.f.tell()


class Breaker(object):
    """Makes the files of a call, the one at `layer` with `name` broken
    `how` ("subclass" or "instance"; None breaks nothing)."""

    def __init__(self, layer=None, name=None, how=None):
        self.layer, self.name, self.how, self.calls = layer, name, how, []

    def make(self, layer, base, *args, **kwargs):
        broken = layer == self.layer
        cls = self.subclass(base) if broken and self.how == "subclass" else base
        f = cls(*args, **kwargs)
        if broken and self.how == "instance":
            self.set_on(f)
        return f

    def subclass(self, base):
        name, calls = self.name, self.calls
        if not hasattr(base, name):  # an attribute that files.rawtell reads
            return type("Sub", (base,), {name: property(lambda self: Spy(self, calls))})
        original = getattr(base, name)

        def method(self, *args):
            calls.append(name)
            return original(self, *args)
        return type("Sub", (base,), {name: method})

    def set_on(self, f):
        if not hasattr(type(f), self.name):
            setattr(f, self.name, Spy(f, self.calls))
            return
        bound = getattr(f, self.name)

        def method(*args):
            self.calls.append(self.name)
            return bound(*args)
        setattr(f, self.name, method)


def binary_reader(b, layer, path):
    return b.make(layer, io.BufferedReader, b.make(layer + " raw", io.FileIO, path, "rb"))


def binary_writer(b, layer, path):
    return b.make(layer, io.BufferedWriter, b.make(layer + " raw", io.FileIO, path, "wb"))


def read_by_reader(b, tmp_path, monkeypatch):
    r = progress.FileReader(binary_reader(b, "source", str(tmp_path / "in")), "h")
    reduced = r.__reduce__()
    counter = (reduced[2] if len(reduced) == 3 else reduced[1][2])[0]
    del b.calls[:]  # the reads' own calls only
    first = r.readline()
    counts = [(counter.count, counter.pos)]
    chunks = list(r.read_byte_chunks(1000))
    return first, chunks, counts, counter.count, counter.pos


def wash(b, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "c.en").write_bytes(DATA)
    (tmp_path / "c.ja").write_bytes(DATA.upper())

    def open_(path, mode="r"):
        if mode == "w":
            return b.make("text", io.TextIOWrapper, binary_writer(b, "buffer", path), encoding="utf-8")
        return binary_reader(b, "input", path) if path == "c.ja" else builtins.open(path, mode)
    monkeypatch.setattr(pairwash, "open", open_, raising=False)
    pairwash.pairWash(srcFilePaths=["c.en", "c.ja"], outTag="clean", min=1, max=80, target_directory="./")
    return [(tmp_path / name).read_bytes() for name in ("c.clean.en", "c.clean.ja")]


def view_lines(b, tmp_path, monkeypatch):
    out = b.make("output", io.BytesIO)
    monkeypatch.setattr(files, "open", lambda path, mode="r": binary_reader(b, "input", path))
    monkeypatch.setattr(files, "bin_stdout", out)
    progress.pipe_view([str(tmp_path / "in")], "lines", "h", 0)
    return out.getvalue()


def load(b, tmp_path, monkeypatch):
    out = b.make("target", io.BytesIO)
    files.load(binary_reader(b, "source", str(tmp_path / "in")), out, False, 1000)
    return out.getvalue()


def concat(b, tmp_path, monkeypatch):
    def open_(path, mode="r"):
        return binary_writer(b, "target", path) if mode == "wb" else binary_reader(b, "source", path)
    monkeypatch.setattr(files, "open", open_)
    files.concat_into([str(tmp_path / "in"), str(tmp_path / "in")], str(tmp_path / "out"), progress=False)
    return (tmp_path / "out").read_bytes()


# What each call does with its files, and what it relies on: (layer, name).
USES = {
    "a progress reader's source": (read_by_reader, [("source", n) for n in
                                                    ("myfileobj", "buffer", "tell", "read", "readline")]),
    "pairwash's inputs and outputs": (wash, [("input", "readline"), ("text", "write"), ("buffer", "write")]),
    "pipe_view's pieces": (view_lines, [("input", "read"), ("output", "write")]),
    "load's chunks": (load, [("source", "read"), ("target", "write")]),
    "concat_into's copies": (concat, [("source", "peek"), ("source", "read"), ("source", "seek"),
                                      ("source", "tell"), ("source raw", "fileno"), ("target", "flush"),
                                      ("target", "seek"), ("target", "write"), ("target raw", "fileno")]),
}


def iteration_asks_readline():
    """Whether the host's line iteration of exactly a buffered reader calls
    an instance's `readline` (later versions do)."""
    f, calls = io.BufferedReader(io.BytesIO(b"a\n")), []
    f.readline = lambda *args: calls.append(args) or b""
    list(f)
    return bool(calls)


# Broken methods that the Python steps never call: a copy reads lines and
# writes them, and the line iteration of a subclass of a buffered reader
# asks for `readline` and nothing else.
UNCALLED = {("concat_into's copies", layer, name, how)
            for layer, name in [("source", "peek"), ("source", "read"), ("source", "seek"), ("source", "tell"),
                                ("source raw", "fileno"), ("target", "seek"), ("target raw", "fileno")]
            for how in ("subclass", "instance")}
if not iteration_asks_readline():
    UNCALLED.add(("pairwash's inputs and outputs", "input", "readline", "instance"))

CASES = [(use, layer, name, how) for use, (_, needs) in USES.items() for layer, name in needs
         for how in ("subclass", "instance")]


@pytest.mark.parametrize("use, layer, name, how", CASES, ids=["-".join(c) for c in CASES])
def test_a_broken_method_takes_the_visible_path(use, layer, name, how, tmp_path, monkeypatch):
    run = USES[use][0]
    (tmp_path / "in").write_bytes(DATA)
    unbroken = run(Breaker(), tmp_path, monkeypatch)
    broken = Breaker(layer, name, how)
    assert run(broken, tmp_path, monkeypatch) == unbroken
    assert bool(broken.calls) == ((use, layer, name, how) not in UNCALLED)
