"""Cycles and long chains through the objects a caller plugs in: each ends in
RecursionError (never a crash), with the default recursion limit and with a
raised one, and such objects are let go without a crash."""
import json

import pytest
import support

CYCLES = {
    "iterator given itself": """
        it = Iterator([1, 2, 3])
        it.__init__(it)
        list(it)""",
    "iterable viewed by its own __iter__": """
        class Viewed:
            def __iter__(self):
                return iter(progress.view(self, env=False))
        list(Viewed())""",
    "iterator restored from a pickle of itself": """
        it = Iterator.__new__(Iterator)
        it.__setstate__((None, it))
        list(pickle.loads(pickle.dumps(it)))""",
    "reader given itself": """
        r = FileReader(io.BytesIO(b"a\\nb\\n"))
        r.__setstate__((None, r))
        list(r)""",
    "source reading back from its reader": """
        class Back(io.RawIOBase):
            def readable(self):
                return True
            def readline(self, size=-1):
                return r.readline()
        r = FileReader(Back())
        r.readline()""",
    "counter override calling back through the table": """
        class Flushing(SpeedCounter):
            def view(self, flush=False):
                return self.flush()
        Flushing().add(1, True)""",
    "reader close override calling __exit__": """
        class Exiting(FileReader):
            def close(self):
                return self.__exit__(None, None, None)
        Exiting(io.BytesIO(b"x")).__exit__(None, None, None)""",
    "counter state whose value re-states the counter": """
        class Time:
            def __float__(self):
                c.__setstate__(state)
                return 0.0
        state = ("green", 0, False, None, 0, Time(), 0, 0, 0.5, 0.0)
        c = SpeedCounter()
        c.__setstate__(state)""",
    "refresh that initialises the counter again": """
        class Refresh:
            def __float__(self):
                c.__init__(refresh=self)
                return 0.5
        c = SpeedCounter()
        c.__init__(refresh=Refresh())""",
    "iterator over a chain of iterators": """
        source = [1]
        for _ in range(100000):
            it = Iterator.__new__(Iterator)
            it.__setstate__((None, source))
            source = it
        del it
        list(source)""",
}

RUN = """if 1:
    import io, json, pickle, sys, textwrap
    from qorm.common import progress
    from qorm.common.progress import FileReader, Iterator, SpeedCounter
    if %(limit)r:
        sys.setrecursionlimit(%(limit)r)
    outcome = {}
    for name, code in %(cases)r.items():
        try:
            exec(textwrap.dedent(code), {**globals()})
            outcome[name] = "returned"
        except RecursionError as e:
            outcome[name] = str(e)
    print(json.dumps(outcome))
"""


@pytest.mark.parametrize("limit", [None, 1000000])
def test_cycles_end_in_recursion_error(limit):
    done = support.run_python(RUN % {"limit": limit, "cases": CYCLES})
    assert done.returncode == 0, done.stderr[-2000:]
    outcome = json.loads(done.stdout)
    assert {name: text.startswith("maximum recursion depth exceeded") for name, text in outcome.items()} == {
        name: True for name in CYCLES}, outcome


def test_long_chains_are_let_go():
    code = """if 1:
        from qorm.common.progress import Iterator, SpeedCounter
        source = [1]
        for _ in range(200000):
            it = Iterator.__new__(Iterator)
            it.__setstate__((None, source))
            source = it
        del it, source
        header = None
        for _ in range(200000):
            counter = SpeedCounter.__new__(SpeedCounter)
            counter.reset(header=header)
            header = counter
        del counter, header
        print("let go")
    """
    done = support.run_python(code)
    assert (done.returncode, done.stdout) == (0, "let go\n"), done.stderr[-2000:]
