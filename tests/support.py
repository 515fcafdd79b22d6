"""Helpers shared by the tests."""

import ctypes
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


def run_interrupted(code, after=0.1, timeout=20, **kwargs):
    """Runs `code` (dedented) in a fresh interpreter and sends it SIGINT
    `after` seconds after it wrote a first line to its standard error; its
    standard error must not be a terminal.  Returns (stdout, stderr) once it
    ended, or None when it was still running `timeout` seconds later (it is
    killed then)."""
    import signal
    import time

    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stderr=subprocess.PIPE, **kwargs)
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
