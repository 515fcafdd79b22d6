"""The argument-text scanner (_parse_args, _seek_str), reached natively."""
import ctypes

import pytest

import qorm.common.logging as qlogging
from support import native


_parse_args = native(qlogging, "_parse_args", "PyObject *(PyObject *, PyObject *, uint32_t, uint32_t)",
                     ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_uint32, ctypes.c_uint32)
_seek_str = native(qlogging, "_seek_str", "PyObject *(PyObject *, uint32_t)",
                   ctypes.py_object, ctypes.py_object, ctypes.c_uint32)


def parse(line, *more, start=0, depth=0):
    return _parse_args(line, iter(more), start, depth)


@pytest.mark.parametrize("line, more, expected", [
    ("logger.debug_print(x)\n", (), ["x"]),
    ("logger.debug_print(a[1] + f(b, c), limit=2)\n", (), ["a[1] + f(b, c)", " limit=2"]),
    # a line break adds nothing; the first blank of the indentation stays
    ("logger.debug_print(\n", ("    value)\n",), [" value"]),
    ("f(a,\n", ("  b)\n",), ["a", " b"]),
    # literals are copied whole, with their quotes
    ('f("a,b")\n', (), ['"a,b"']),
    ('f("a\\"b", c)\n', (), ['"a\\"b"', " c"]),
    ("f('''x)''', 'y')\n", (), ["'''x)'''", " 'y'"]),
    ('f("", x)\n', (), ['""', " x"]),
    # runs of blanks shrink to one; tabs are kept
    ("f(a,    b  +  c)\n", (), ["a", " b + c"]),
    ("f(\ta)\n", (), ["\ta"]),
    # what precedes the first "(" keeps only blanks, commas and literals,
    # appended after the group's arguments
    ("f (x)\n", (), ["x", " "]),
    ("'k', f(x)\n", (), ["x", "'k', "]),
    # nothing after the group is read, and "#" starts no comment
    ("f(a) + g(b)\n", (), ["a"]),
    ("f(a # (c))\n", (), ["a # (c)"]),
    # only parentheses nest: a comma inside brackets splits
    ("f(g(h(1), 2), [3, (4, 5)])\n", (), ["g(h(1), 2)", " [3", " (4, 5)]"]),
    ("f()\n", (), []),
    ("f(,)\n", (), [""]),
    # a nested scan's extra lines are not seen by the scans that called it
    ("f(g(a,\n", ("b), c)\n",), ["g(a,b)"]),
    # without a line feed the scan ends with what it collected
    ("f(a, b", (), ["a", " b"]),
    # a line feed always asks for the next line
    ("no call here\n", (), None),
])
def test_parse_args_texts(line, more, expected):
    if expected is None:
        with pytest.raises(StopIteration):
            parse(line, *more)
        return
    texts, end = parse(line, *more)
    assert texts == expected
    assert end == line.index("(")  # a scan at depth 0 stops at the group


def test_parse_args_fetches_lines_one_at_a_time():
    feeder = iter(["  b,\n", "  c)\n", "unused\n"])
    assert _parse_args("f(a,\n", feeder, 0, 0)[0] == ["a", " b", " c"]
    assert next(feeder) == "unused\n"


@pytest.mark.parametrize("line, start, depth, expected", [
    ("a, b) tail", 0, 1, (["a", " b"], 4)),
    ("a, (b)) tail", 0, 1, (["a", " (b)"], 6)),
    ("a, b) tail", 0, 2, ("a, b)", 4)),
    ("a, (b, c)) tail", 0, 3, ("a, (b, c))", 9)),
    # a deep scan that runs out of text returns its text so far
    ("a, b", 0, 2, ("a, b", 4)),
    ("xx(a)", 2, 0, (["a"], 2)),
    ("f(a)", 10, 0, ([], 10)),
])
def test_parse_args_start_and_depth(line, start, depth, expected):
    assert _parse_args(line, iter(()), start, depth) == expected


@pytest.mark.parametrize("line, more, error, message", [
    (") f(x)\n", (), Exception, "parse error, unexpected depth"),
    ("f(x))\n", (), None, None),  # the group ends first
    ("f(a,\n", (), StopIteration, ""),
    ("f(a,\n", (3,), TypeError, None),
    (b"f(a)", (), TypeError, None),
])
def test_parse_args_errors(line, more, error, message):
    if error is None:
        assert parse(line, *more)[0] == ["x"]
        return
    with pytest.raises(error) as info:
        parse(line, *more)
    if message is not None:
        assert str(info.value) == message
    if error is Exception:
        assert type(info.value) is Exception


@pytest.mark.parametrize("line", [
    "f(" + "(" * 5000 + "\n",
    "x = 1  # " + "(" * 100000 + "\n",
    "f(" + "'(', " * 10 + "(" * 3000 + ")" * 3000 + ")\n",
], ids=["unclosed", "in-comment", "after-strings"])
def test_parse_args_bounds_nesting(line):
    # No stack overflow: the scanner's own error instead.
    with pytest.raises(Exception) as info:
        parse(line)
    assert type(info.value) is Exception
    assert "parse error" in str(info.value)


def test_parse_args_handles_moderate_nesting():
    inner = "(" * 150 + "x" + ")" * 150
    assert parse("f(" + inner + ", y)\n")[0] == [inner, " y"]


@pytest.mark.parametrize("line, start, expected", [
    ('"abc" + x', 0, ('"abc"', 4)),
    ("'abc' + x", 0, ("'abc'", 4)),
    ('x = """a"b""" + y', 4, ('"""a"b"""', 12)),
    ("'''a'b'''", 0, ("'''a'b'''", 8)),
    ('""', 0, ('""', 1)),
    ("'it\\'s' x", 0, ("'it\\'s'", 6)),
    ('"a\\\\" b', 0, ('"a\\\\"', 4)),
    # a literal cut at the end of the line, line end included
    ("'abc\n", 0, ("'abc\n", 5)),
    ('"""doc\n', 0, ('"""doc\n', 7)),
    ("'ab\\", 0, ("'ab\\", 4)),
    # no quote at the position
    ("abc", 1, ("", 1)),
    ("abc", 9, ("", 9)),
    ("", 0, ("", 0)),
])
def test_seek_str(line, start, expected):
    assert _seek_str(line, start) == expected


def test_seek_str_refuses_non_text():
    with pytest.raises(TypeError):
        _seek_str(None, 0)
