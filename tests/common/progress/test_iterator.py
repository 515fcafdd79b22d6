import pickle

import pytest
import support

from qorm.common import progress
from qorm.common.progress import FileReader, Iterator, SpeedCounter

TAG = 0x752354F


def state_of(obj):
    reduced = obj.__reduce__()
    return reduced[2] if len(reduced) == 3 else reduced[1][2]


def counter_of(it):
    return state_of(it)[0]


def drawn(tty):
    """Header, count and percentage of each drawn line."""
    return [text.split("] ", 1)[1].split(" 00:")[0] for _, text in tty.lines]


def test_construction():
    source = [1, 2, 3]
    it = Iterator(source, "h", 2, True, 10)
    counter, held = state_of(it)
    assert held is source
    assert (counter.header, counter.refresh, counter.force, counter.max_count, counter.color) == (
        "h", 2.0, True, 10, "green")
    counter = counter_of(Iterator(source))
    assert (counter.header, counter.refresh, counter.force, counter.max_count) == ("", 0.5, False, -1)
    assert not hasattr(it, "counter") and not hasattr(it, "source")
    with pytest.raises(TypeError) as info:
        Iterator(5)
    assert str(info.value) == "Iterator() expected iterable type, but int found"


def test_iteration_counts_each_item_and_closes(clock, tty):
    source = [1, 2, 3]
    it = Iterator(source, "h")
    counter = counter_of(it)
    items = iter(it)
    assert items is not it and next(items) == 1 and counter.count == 1
    assert list(items) == [2, 3] and counter.count == 0  # reset by the close
    assert state_of(it) == (None, None) and source == [1, 2, 3]
    # over within the first refresh interval: nothing drawn, no line feed
    assert tty.events == []
    assert list(it) == []
    assert list(Iterator([])) == [] and list(Iterator("ab")) == ["a", "b"]
    assert tty.events == []


def test_an_item_is_drawn_before_it_is_handed_out(clock, tty):
    for _ in Iterator(range(5), "h", max_count=5):
        clock.now += 0.5
    assert drawn(tty) == ["h: 2.000 (40.00%)", "h: 3.000 (60.00%)", "h: 4.000 (80.00%)", "h: 5.000 (100.00%)",
                          "h: 5.000 (100.00%)"]
    assert tty.events[-1] == "\n"


def test_len():
    assert len(Iterator([1, 2, 3])) == 3
    with pytest.raises(TypeError):
        len(Iterator(x for x in "ab"))
    it = Iterator([1])
    list(it)
    with pytest.raises(TypeError):
        len(it)


def test_break_leaves_the_line_open_until_the_with_block_ends(clock, tty):
    with Iterator([1, 2, 3], "h") as it:
        clock.now = 1001.0
        for _ in it:
            break
        assert tty.events[-1] == tty.FLUSH and state_of(it)[1] == [1, 2, 3]
    assert tty.events[-1] == "\n" and state_of(it) == (None, None)
    with pytest.raises(KeyError):
        with Iterator([1]):
            raise KeyError("inside")


def test_source_errors_propagate_and_leave_it_open():
    def failing():
        yield 1
        raise KeyError("source")

    it = Iterator(failing())
    with pytest.raises(KeyError):
        list(it)
    assert state_of(it)[1] is not None


def test_iteration_without_a_counter_goes_on():
    it = Iterator.__new__(Iterator)
    with pytest.raises(TypeError):
        it.__init__([1, 2], refresh="often")
    assert state_of(it) == (None, [1, 2])
    assert list(it) == [1, 2] and state_of(it) == (None, None)
    it.__setstate__((None, (3, 4)))
    assert list(it) == [3, 4]
    # closed while a loop over it is under way
    it = Iterator([5, 6, 7])
    items = iter(it)
    assert next(items) == 5
    it.__exit__(None, None, None)
    assert list(items) == [6, 7]


def test_release_ends_the_line_and_reports_failures():
    code = """if 1:
        import io, sys
        from qorm.common.progress import Iterator, SpeedCounter
        err, sys.stderr = sys.stderr, io.StringIO()
        it = Iterator([1, 2], force=True, refresh=0)
        next(iter(it))
        del it
        drawn, sys.stderr = sys.stderr.getvalue(), err
        print(repr(drawn[-1]), drawn.count("\\r"))
        class Failing(SpeedCounter):
            failed = False

            def reset(self, *args):
                # only once: the counter's own release (its __del__) resets again
                if not Failing.failed:
                    Failing.failed = True
                    raise KeyError("failing reset")
                return SpeedCounter.reset(self, *args)
        it = Iterator.__new__(Iterator)
        it.__setstate__((Failing.__new__(Failing), [1]))
        del it
        print("after release")
    """
    done = support.run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["'\\n' 2", "after release"]
    assert done.stderr.count("Exception ignored in") == 1 and "KeyError: 'failing reset'" in done.stderr


def test_pickle_round_trip_and_restore_checks(clock):
    it = Iterator([1, 2, 3], "h")
    next(iter(it))
    copy = pickle.loads(pickle.dumps(it))
    assert type(copy) is Iterator
    counter, source = state_of(copy)
    assert (counter.header, counter.count, source) == ("h", 1, [1, 2, 3])
    assert list(copy) == [1, 2, 3] and counter.count == 0
    restore = progress.__restore_Iterator
    assert Iterator.__new__(Iterator).__reduce__() == (restore, (Iterator, TAG, (None, None)))
    assert it.__reduce__()[:2] == (restore, (Iterator, TAG, None))
    with pytest.raises(pickle.PickleError) as info:
        restore(Iterator, 1, None)
    assert str(info.value) == "Incompatible checksums (1 vs 0x752354f = (counter, source))"
    with pytest.raises(TypeError):
        restore(FileReader, TAG, None)
    with pytest.raises(TypeError) as info:
        restore(Iterator, TAG, ([], [1]))
    assert str(info.value) == "Expected SpeedCounter, got list"
    with pytest.raises(TypeError):
        Iterator.__new__(Iterator).__setstate__((SpeedCounter, [1]))
