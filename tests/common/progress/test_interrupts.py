"""A native consumer (a deque, list(), str.join()) of endless input through
the module's generators lets signal handlers run, and an interrupt leaves
nothing taken and lost."""
import subprocess
import sys
import textwrap

CODE = """if 1:
    import collections, itertools, signal
    from qorm.common import progress

    class Stop(Exception):
        pass

    def stop(*args):
        raise Stop

    signal.signal(signal.SIGALRM, stop)

    def interrupted(items):
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        last = collections.deque(maxlen=1)
        try:
            last.extend(items)
        except Stop:
            return last[0] if last else None
        raise AssertionError("not interrupted")

    source = itertools.count()
    it = progress.Iterator(source)
    last = interrupted(it)
    counter = it.__reduce__()[2][0]
    print("items", counter.count == last + 1, next(source) == last + 1)

    r = progress.open("/dev/urandom")
    interrupted(r)
    print("lines", isinstance(r.readline(), str))
    interrupted(r.read_byte_lines())
    interrupted(r.read_byte_chunks(1 << 16))
    print("chunks", len(r.read(5)) == 5)
    r.close()
"""


def test_endless_input_is_interrupted():
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(CODE)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split("\n") == ["items True True", "lines True", "chunks True", ""]
