"""Helpers shared by the tests."""

import contextlib
import ctypes
import functools
import signal
import subprocess
import sys
import textwrap

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def capsule_address(module, name, signature):
    """Address of the native entry point `name` that `module` exports under
    `signature`; ValueError when the signature differs."""
    if isinstance(signature, str):
        signature = signature.encode()
    return _get_pointer(module.__qorm_capi__[name], signature)


def native(module, name, signature, restype, *argtypes):
    """A callable for the native entry point `name` of `module`."""
    return ctypes.PYFUNCTYPE(restype, *argtypes)(capsule_address(module, name, signature))


def run_python(code, **kwargs):
    """Runs `code` (dedented) in a fresh interpreter; its output is text."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=120, **kwargs)


class Interrupted(BaseException):
    """Raised by the signal handler of `pending_signal`; like
    KeyboardInterrupt, it is no ordinary Exception."""


@contextlib.contextmanager
def pending_signal():
    """Yields `trip`, a callable of no arguments made of native code only,
    that makes SIGUSR1 pending and returns 0: its handler, which raises
    Interrupted, runs at the next check for signals, and no Python code runs
    in between.  Native loops built around it show whether they check:
    `iter(trip, 0)` trips once when iterated and yields nothing;
    `functools.partial(max, iter(trip, 0), default=x)` trips once and
    returns x."""
    def handler(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        yield functools.partial(ctypes.CDLL(None)["raise"], signal.SIGUSR1)
    finally:
        signal.signal(signal.SIGUSR1, previous)


@contextlib.contextmanager
def file_size_limit(limit=1 << 20):
    """No file grows past `limit` bytes meanwhile, in this process and the
    children it starts: a write beyond fails with EFBIG (the host ignores
    SIGXFSZ), so a copy that runs away ends there, not at a full disk."""
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit if hard == resource.RLIM_INFINITY else min(limit, hard), hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))


SETTERS = [sys.settrace, sys.setprofile]


@contextlib.contextmanager
def python_calls(setter):
    """Sets a trace or profile function (`setter` is sys.settrace or
    sys.setprofile) that notes every call of Python code as (module name,
    function name) in the list it yields."""
    calls = []

    def note(frame, event, arg):
        if event == "call":
            calls.append((frame.f_globals.get("__name__"), frame.f_code.co_name))

    previous = sys.gettrace() if setter is sys.settrace else sys.getprofile()
    setter(note)
    try:
        yield calls
    finally:
        setter(previous)


def remaining(repeat):
    """How many items an itertools.repeat(x, n) has left."""
    return int(repr(repeat).rsplit(", ", 1)[1].rstrip(")"))


def run_deep(code):
    """Runs `code` (dedented), which defines run(), in a fresh interpreter
    whose recursion limit lies far beyond what the C stack holds (run() runs
    on a thread with a stack of 2 MiB), and prints the name of the exception
    that run() ends in (or "returned")."""
    return run_python(textwrap.dedent(code) + textwrap.dedent("""
        import sys, threading
        def outcome():
            try:
                run()
                print("returned")
            except BaseException as e:
                print(type(e).__name__)
        sys.setrecursionlimit(10 ** 6)
        threading.stack_size(2 << 20)
        thread = threading.Thread(target=outcome)
        thread.start()
        thread.join()
        """))


# Put before the code of a child that a test interrupts: SIGINT raises
# KeyboardInterrupt there also when the tests run with SIGINT ignored (a
# background job's does, and its children inherit that; the host then
# leaves SIGINT ignored).
INTERRUPTIBLE = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"


def run_interrupted(code, after=0.1, timeout=20, **kwargs):
    """Runs `code` (dedented) in a fresh interpreter and sends it SIGINT
    `after` seconds after it wrote a first line to its standard error; its
    standard error must not be a terminal.  Returns (stdout, stderr) once it
    ended, or None when it was still running `timeout` seconds later (it is
    killed then).  The interpreter takes SIGINT as a KeyboardInterrupt also
    when the tests run with SIGINT ignored (started in the background), which
    it would inherit and keep."""
    import time

    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTIBLE + textwrap.dedent(code)], stderr=subprocess.PIPE,
                            **kwargs)
    try:
        proc.stderr.readline()
        time.sleep(after)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return None
    return out, err.decode()


# The piece the kernel's copies go in: DEFAULT_BUFFER_SIZE of the file helpers.
PIECE = 10485760
