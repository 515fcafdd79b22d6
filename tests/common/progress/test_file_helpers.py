"""The file helpers' loading and concatenation show their progress here."""
import gzip

from qorm.common import files


def drawn(tty):
    return [text for _, text in tty.lines]


def test_concat_into_reads_each_input_through_a_progress_reader(clock, tty, tmp_path):
    a, b, target = tmp_path / "a.txt", tmp_path / "b.gz", tmp_path / "out.txt"
    a.write_bytes(b"one\ntwo\n")
    with gzip.open(str(b), "wb") as g:
        g.write(b"three\n")
    clock.step = 0.25
    files.concat_into([str(a), str(b)], str(target))
    assert target.read_bytes() == b"one\ntwo\nthree\n"
    for path in (a, b):
        assert [t for t in drawn(tty) if "]   transfering from: %s: " % path in t]
    # each reader ended its line when its input was exhausted
    assert tty.events.count("\n") == 2 and tty.events[-1] == "\n"


def test_load_counts_the_copy_on_a_speed_counter(clock, tty, tmp_path):
    p = tmp_path / "c.txt"
    p.write_bytes(b"x" * 100)
    clock.step = 0.25
    buf = files.load_to_buffer(str(p), bs=10)
    assert buf.read() == b"x" * 100
    lines = drawn(tty)
    assert lines and all("] loading file '%s': " % p in t for t in lines)
    assert "100.000 (100.00%)" in lines[-1] and tty.events[-1] == "\n"


def test_quiet_mode_copies_the_same_bytes_without_a_line(clock, tty, tmp_path, monkeypatch):
    monkeypatch.setenv("QORM_QUIET", "1")
    a, target = tmp_path / "a.txt", tmp_path / "out.txt"
    a.write_bytes(b"one\ntwo")
    clock.step = 0.25
    files.concat_into([str(a)], str(target))
    assert target.read_bytes() == b"one\ntwo" and tty.events == []
