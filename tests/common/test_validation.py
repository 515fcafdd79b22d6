import functools
import itertools

import pytest
import support

from qorm.common import validation
from qorm.common.validation import check_argument_type, to_type_names_string


def test_module_surface():
    assert validation.__doc__ == "\n    Utility functions for validation\n"
    assert to_type_names_string.__doc__ is None
    assert check_argument_type.__doc__ is None


class Meta(type):
    pass


class Custom(metaclass=Meta):
    pass


@pytest.mark.parametrize("args, expected", [
    ((int,), "int"),
    ((Custom,), "Custom"),
    (([int],), "int"),
    (((int,), "and"), "int"),
    (((int, str),), "int or str"),
    (((int, str), "and"), "int and str"),
    (([int, str, bytes],), "int, str or bytes"),
    (([int, str, bytes, float],), "int, str, bytes or float"),
    (((int, (str, bytes)), "and"), "int and str or bytes"),
    (([(int, str)], "and"), "int or str"),
    (((int, str), 3), "int 3 str"),
])
def test_type_names(args, expected):
    assert to_type_names_string(*args) == expected


@pytest.mark.parametrize("types, exc, message", [
    ((), ValueError, "Expected non-empty list or tuple, but given empty: ()"),
    ([], ValueError, "Expected non-empty list or tuple, but given empty: []"),
    ((int, []), ValueError, "Expected non-empty list or tuple, but given empty: []"),
    ("int", TypeError, "Expected type object, but given non-type object: int"),
    ((int, 3), TypeError, "Expected type object, but given non-type object: 3"),
])
def test_type_names_errors(types, exc, message):
    with pytest.raises(exc) as info:
        to_type_names_string(types)
    assert str(info.value) == message


class LengthSays(list):
    """A list whose len() differs from what iterating it gives."""

    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        return self.length


@pytest.mark.parametrize("items, length, expected", [
    ([], 2, IndexError),
    ([], 3, IndexError),
    ([int], 2, IndexError),
    ([int], 3, " and int"),
    ([int, str, bytes], 2, "int and str"),
    ([int, str], 3, "int and str"),
])
def test_form_follows_the_length(items, length, expected):
    types = LengthSays(items, length)
    if isinstance(expected, str):
        assert to_type_names_string(types, "and") == expected
    else:
        with pytest.raises(expected):
            to_type_names_string(types, "and")


def test_self_containing_sequence_ends_in_recursion_error():
    types = [int]
    types.append(types)
    with pytest.raises(RecursionError):
        to_type_names_string(types)


@pytest.mark.parametrize("val, expected", [
    (5, (int, str)),
    (True, int),
    ("x", [bytes, str]),
    (1, (float, (str, int))),
])
def test_check_passes(val, expected):
    assert check_argument_type(val, "x", expected) is True


@pytest.mark.parametrize("val, name, expected, message", [
    (1.5, "level", (int, str), "Invalid type of argument `level` is given: expected int or str, but given float"),
    (1.5, "n", [int, str, bytes], "Invalid type of argument `n` is given: expected int, str or bytes, but given float"),
    (None, 7, int, "Invalid type of argument `7` is given: expected int, but given NoneType"),
])
def test_check_fails_with_message(val, name, expected, message):
    with pytest.raises(TypeError) as info:
        check_argument_type(val, name, expected)
    assert str(info.value) == message


def test_check_empty_list_phrases_the_empty_tuple():
    with pytest.raises(ValueError) as info:
        check_argument_type(1, "x", [])
    assert str(info.value).endswith("given empty: ()")


def test_check_passes_isinstance_errors_unchanged():
    with pytest.raises(TypeError) as info:
        check_argument_type("a", "x", "str")
    assert "Invalid type of argument" not in str(info.value)
    with pytest.raises(TypeError):
        check_argument_type("a", "x", [int, [str]])  # nested list reached by the test


def test_module_attribute_is_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(validation, "to_type_names_string", lambda types: "PATCHED")
    with pytest.raises(TypeError) as info:
        check_argument_type(1.5, "x", int)
    assert str(info.value) == "Invalid type of argument `x` is given: expected PATCHED, but given float"
    # nested phrasing goes through the attribute as well
    assert to_type_names_string((int, str)) == "PATCHED or PATCHED"


@pytest.mark.parametrize("call, message", [
    (lambda: check_argument_type(), "check_argument_type() takes exactly 3 positional arguments (0 given)"),
    (lambda: check_argument_type(1, 2), "check_argument_type() takes exactly 3 positional arguments (2 given)"),
    (lambda: check_argument_type(1, 2, 3, 4), "check_argument_type() takes exactly 3 positional arguments (4 given)"),
    (lambda: check_argument_type(1, 2, val=3), "check_argument_type() got multiple values for keyword argument 'val'"),
    (lambda: check_argument_type(1, 2, 3, extra=1), "check_argument_type() got an unexpected keyword argument 'extra'"),
    (lambda: to_type_names_string(), "to_type_names_string() takes at least 1 positional argument (0 given)"),
    (lambda: to_type_names_string(int, "or", 3), "to_type_names_string() takes at most 2 positional arguments (3 given)"),
    (lambda: to_type_names_string(conjunction="and"), "to_type_names_string() takes at least 1 positional argument (0 given)"),
])
def test_call_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keywords():
    assert to_type_names_string(types=(int, str), conjunction="and") == "int and str"
    assert check_argument_type(expected_types=int, name="n", val=3) is True


def test_long_sequence_lets_a_signal_handler_run():
    # Iterated by native code only: nothing but the loop itself lets the
    # handler of the signal made pending before the first item run.
    with support.pending_signal() as trip:
        items = itertools.repeat(int, 200000)

        class Types(list):
            __iter__ = functools.partial(itertools.chain, iter(trip, 0), items)

        with pytest.raises(support.Interrupted):
            to_type_names_string(Types([int, int, int]))
        assert support.remaining(items) > 100000


def test_recursion_through_the_callers_code_is_bounded():
    done = support.run_deep("""
        from qorm.common import validation
        class Meta(type):
            def __instancecheck__(cls, obj): return validation.check_argument_type(obj, "x", C)
        C = Meta("C", (), {})
        def run():
            validation.check_argument_type(1, "x", C)
        """)
    assert done.stdout == "RecursionError\n"
