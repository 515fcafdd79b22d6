import logging as host_logging
import sys
import uuid

import pytest

import qorm.common.logging as L
from qorm.common.logging import ColorizingFormatter, FilterCondition, getLevelString


def make_record(level=host_logging.INFO, msg="hello", exc_info=None, sinfo=None, name="rec"):
    return host_logging.LogRecord(name, level, "/src/mod.py", 7, msg, None, exc_info, "func", sinfo)


def fake_put_color(text, color_name):
    return "<%s>%s</%s>" % (color_name, text, color_name)


@pytest.fixture
def marked(monkeypatch):
    """put_color replaced by a marker that shows each colour applied."""
    calls = []

    def put_color(*args, **kwargs):
        assert not kwargs
        calls.append(args)
        return fake_put_color(*args)
    monkeypatch.setattr(L, "put_color", put_color)
    return calls


def exc_info_of(error):
    try:
        raise error
    except Exception:
        return sys.exc_info()


# ---- FilterCondition

@pytest.mark.parametrize("rules, level, expected", [
    ({}, host_logging.INFO, True),
    ({"name": "x"}, host_logging.INFO, True),
    ({"level": 20}, host_logging.INFO, True),
    ({"level": 20}, host_logging.WARNING, False),
    ({"level": "INFO"}, host_logging.INFO, True),
    ({"level": "info"}, host_logging.INFO, False),
    ({"level": None}, host_logging.INFO, False),
    ({"level": "Level 15"}, 15, True),
])
def test_filter_condition(rules, level, expected):
    flt = FilterCondition(**rules)
    assert flt.rules == rules
    assert flt.filter(make_record(level)) is expected
    assert flt.filter(record=make_record(level)) is expected


def test_filter_condition_is_a_host_filter_with_default_name():
    flt = FilterCondition(level=10, other=1)
    assert isinstance(flt, host_logging.Filter)
    assert flt.name == ""
    assert list(flt.rules) == ["level", "other"]
    with pytest.raises(TypeError):
        FilterCondition(10)


def test_filter_condition_reads_number_only_when_name_differs():
    class Rec:
        levelname = "DEBUG"
    assert FilterCondition(level="DEBUG").filter(Rec()) is True
    with pytest.raises(AttributeError):
        FilterCondition(level=10).filter(Rec())
    assert FilterCondition().filter(object()) is True


# ---- getLevelString

def test_get_level_string():
    assert getLevelString(host_logging.INFO) == "INFO"
    assert getLevelString(15) == "Level 15"
    assert getLevelString(True) == host_logging.getLevelName(True)
    text = "custom"
    assert getLevelString(text) is text


@pytest.mark.parametrize("value, given", [(None, "NoneType"), (1.5, "float")])
def test_get_level_string_rejects_other_types(value, given):
    with pytest.raises(TypeError) as info:
        getLevelString(value)
    assert str(info.value) == (
        "Invalid type of argument `level` is given: expected int or str, but given %s" % given)


# ---- ColorizingFormatter: rules

def test_constructor_state():
    f = ColorizingFormatter("%(message)s!", "%H")
    assert (f._format_rules, f._default_fmt, f._colors, f.datefmt) == ([], "%(message)s!", {}, "%H")
    assert ColorizingFormatter()._default_fmt == host_logging.Formatter()._fmt
    assert ColorizingFormatter(fmt="")._default_fmt == host_logging.Formatter()._fmt
    with pytest.raises(TypeError):
        ColorizingFormatter("%(message)s", None, "%")


def test_plain_formatter_leaves_text_alone(marked):
    f = ColorizingFormatter("%(levelname)s %(message)s")
    assert f.format(make_record()) == "INFO hello"
    assert marked == []


def test_level_rules_choose_format():
    f = ColorizingFormatter("D %(message)s")
    f.setLevelFormat(host_logging.DEBUG, "dbg %(message)s")
    f.setLevelFormat(host_logging.INFO, "inf %(message)s")
    assert f.format(make_record(host_logging.DEBUG)) == "dbg hello"
    assert f.format(make_record(host_logging.INFO)) == "inf hello"
    assert f.format(make_record(15)) == "D hello"
    assert f.format(make_record(host_logging.WARNING)) == "D hello"


def test_newest_rule_decides_alone():
    f = ColorizingFormatter("D %(message)s")
    f.setLevelFormat(host_logging.INFO, "first %(message)s")
    f.setLevelFormat("INFO", "second %(message)s")
    assert f.format(make_record()) == "second hello"
    assert [fmt for _, fmt in f._format_rules] == ["second %(message)s", "first %(message)s"]
    assert f._format_rules[0][0].rules == {"level": "INFO"}
    assert f._format_rules[1][0].rules == {"level": host_logging.INFO}
    f.addFormatRule(host_logging.Filter())
    assert f._format_rules[0][1] is None
    assert f.format(make_record()) == "D hello"


def test_lower_case_level_name_rule_matches_nothing():
    f = ColorizingFormatter("D %(message)s")
    f.setLevelFormat("debug", "dbg %(message)s")
    assert f.format(make_record(host_logging.DEBUG)) == "D hello"


def test_active_format_stays_at_last_record():
    f = ColorizingFormatter("D %(message)s")
    f.setLevelFormat(host_logging.DEBUG, "dbg %(message)s")
    f.format(make_record(host_logging.DEBUG))
    assert f._fmt == f._style._fmt == "dbg %(message)s"
    assert f._default_fmt == "D %(message)s"
    f.format(make_record())
    assert f._fmt == f._style._fmt == "D %(message)s"


def test_set_colorized_format_returns_its_argument():
    f = ColorizingFormatter()
    fmt = "%(name)s"
    assert f._setColorizedFormat(fmt, None) is fmt
    assert f._style._fmt is fmt


@pytest.mark.parametrize("entry, exc", [
    ([FilterCondition()], ValueError),
    ((FilterCondition(), "%(message)s", 1), ValueError),
    (5, TypeError),
])
def test_malformed_rule_entry(entry, exc):
    f = ColorizingFormatter()
    f._format_rules.append(entry)
    with pytest.raises(exc):
        f.format(make_record())


def test_methods_go_through_the_instance():
    calls = []

    class Sub(ColorizingFormatter):
        def _colorizeText(self, record, text):
            calls.append(text)
            return "sub:" + text

    f = Sub("%(message)s")
    assert f.format(make_record()) == "sub:hello"
    assert calls == ["hello"]


def test_methods_changed_after_use_are_called_as_they_are_now():
    class Sub(ColorizingFormatter):
        pass

    f = Sub("%(message)s")
    assert f.format(make_record()) == "hello"
    Sub._colorizeText = lambda self, record, text: "class:" + text
    assert f.format(make_record()) == "class:hello"
    f._setColorizedFormat = lambda fmt, record: ColorizingFormatter._setColorizedFormat(f, "i:" + fmt, record)
    assert f.format(make_record()) == "class:i:hello"
    del Sub._colorizeText, f._setColorizedFormat
    assert f.format(make_record()) == "hello"


def test_a_formatter_with_its_own_attribute_lookup_is_asked_as_the_steps_ask():
    names = []

    class Noting(ColorizingFormatter):
        def __getattribute__(self, name):
            names.append(name)
            return object.__getattribute__(self, name)

    f = Noting("%(message)s")
    f.setLevelFormat(host_logging.INFO, "info %(message)s")
    del names[:]
    assert f.format(make_record()) == "info hello"
    assert names[:3] == ["format", "_format_rules", "_setColorizedFormat"]
    assert names.count("_setColorizedFormat") == names.count("_colorizeText") == 1


# ---- colours

@pytest.mark.parametrize("keyword", ["info", "INFO", "color_info", "Color_Info", "COLOR_INFO"])
def test_set_color_normalises_keyword(keyword):
    f = ColorizingFormatter()
    f.setColor(keyword, "Cyan")
    assert f._colors == {"info": "cyan"}


def test_set_color_removal_and_types():
    f = ColorizingFormatter()
    f.setColor("stack", None)  # absent: no error
    f.setColors(color_default="RED", INFO="blue")
    assert f._colors == {"default": "red", "info": "blue"}
    f.setColor("default", None)
    assert f._colors == {"info": "blue"}
    with pytest.raises(TypeError) as info:
        f.setColor(1, 2)
    assert str(info.value) == (
        "Invalid type of argument `keyword` is given: expected str or bytes, but given int")
    with pytest.raises(TypeError) as info:
        f.setColor("info", 2)
    assert str(info.value) == "Invalid type of argument `color_name` is given: expected str, but given int"
    assert f._colors == {"info": "blue"}
    with pytest.raises(TypeError):
        f.setColors("info")


def test_set_colors_stops_at_first_failure():
    f = ColorizingFormatter()
    with pytest.raises(TypeError):
        f.setColors(a="x", b=3, c="y")
    assert f._colors == {"a": "x"}


def test_level_colours_and_fallback(marked):
    f = ColorizingFormatter("%(message)s")
    f.setLevelColor(host_logging.INFO, "Cyan")
    f.setColor("default", "green")
    f.setLevelColor(host_logging.WARNING, "")
    assert f._colors == {"info": "cyan", "default": "green", "warning": ""}
    assert f.format(make_record()) == "<cyan>hello</cyan>"
    assert f.format(make_record(host_logging.WARNING)) == "<green>hello</green>"
    f.setLevelColor(host_logging.INFO, None)
    assert "info" not in f._colors
    with pytest.raises(TypeError):
        f.setLevelColor(1.0, "red")
    with pytest.raises(TypeError):
        f.setLevelFormat(None, "x")
    assert f._format_rules == []


@pytest.mark.parametrize("colors", [{}, {"debug": "red"}], ids=["no colours", "other colours"])
def test_a_level_keyword_is_hashed_as_the_colour_lookup_hashes_it(colors):
    hashed = []

    class Keyword:
        def __hash__(self):
            hashed.append(self)
            return 1

    class Name(str):
        def lower(self):
            return Keyword()

    f = ColorizingFormatter("%(message)s")
    f._colors = dict(colors)
    r = make_record()
    r.levelname = Name("INFO")
    assert f.format(r) == "hello" and len(hashed) == 1


def test_put_color_is_read_at_each_call(monkeypatch):
    f = ColorizingFormatter("%(message)s")
    f.setColor("info", "cyan")
    monkeypatch.setattr(L, "put_color", lambda text, color: "[%s]" % text)
    assert f.format(make_record()) == "[hello]"


def test_exception_and_stack_texts_are_indented_and_coloured(marked):
    f = ColorizingFormatter("%(message)s")
    for level, color in [(host_logging.DEBUG, "yellow"), (host_logging.ERROR, "red")]:
        f.setLevelColor(level, color)
    record = make_record(host_logging.ERROR, exc_info=exc_info_of(ValueError("a\nb  ")),
                         sinfo="Stack (most recent call last):\n  line one\n\n")
    text = f.format(record)
    inner_exc = "  Traceback (most recent call last):\n"
    assert text.startswith("<red>hello\n<red>" + inner_exc)
    assert text.endswith("  ValueError: a\n  b</red>\n<yellow>  Stack (most recent call last):\n"
                         "    line one</yellow></red>")
    # the exception text: two blanks on every line, no trailing white space
    exc_text = text[len("<red>hello\n<red>"):text.index("</red>")]
    assert all(line.startswith("  ") for line in exc_text.split("\n"))


def test_keyword_colours_win_over_level_fallbacks(marked):
    f = ColorizingFormatter("%(message)s")
    f.setColors(debug="yellow", error="red", exception="magenta", stack="blue")
    assert f.formatStack("s1\ns2\n") == "<blue>  s1\n  s2</blue>"
    assert f.formatException(exc_info_of(KeyError("k"))).startswith("<magenta>  Traceback")


def test_uncoloured_exception_and_stack():
    f = ColorizingFormatter()
    assert f.formatStack("a \nb\n\n  ") == "  a \n  b"
    text = f.formatException(exc_info_of(ValueError("v")))
    assert text.startswith("  Traceback (most recent call last):\n    File ")
    assert text.endswith("\n  ValueError: v")


def test_format_exception_needs_a_triple():
    f = ColorizingFormatter()
    with pytest.raises(ValueError):
        f.formatException((ValueError, ValueError("x")))
    assert f.formatException([None, None, None]).strip() == "NoneType: None"


def test_colourised_exception_text_does_not_reach_other_handlers():
    lg = host_logging.Logger("qorm_test_fmt_%s" % uuid.uuid4().hex)
    streams = []
    for formatter in (ColorizingFormatter("%(message)s"), host_logging.Formatter("%(message)s"),
                      ColorizingFormatter("%(message)s")):
        if isinstance(formatter, ColorizingFormatter):
            formatter.setLevelColor(host_logging.ERROR, "red")
        stream = __import__("io").StringIO()
        handler = host_logging.StreamHandler(stream)
        handler.setFormatter(formatter)
        lg.addHandler(handler)
        streams.append(stream)
    try:
        raise ValueError("boom")
    except ValueError:
        lg.exception("failed")
    colored, plain, colored_again = (s.getvalue() for s in streams)
    assert plain.startswith("failed\nTraceback (most recent call last):\n")
    assert "\x1b[" not in plain
    assert colored.startswith("\x1b[31mfailed\n\x1b[31m  Traceback (most recent call last):\n")
    assert colored_again == colored


def test_exc_text_of_the_record_is_kept():
    f = ColorizingFormatter("%(message)s")
    record = make_record(exc_info=exc_info_of(ValueError("v")))
    record.exc_text = "cached elsewhere"
    assert "Traceback" in f.format(record)
    assert record.exc_text == "cached elsewhere"
    # a record with exception text but no exception info keeps showing it
    shipped = make_record()
    shipped.exc_text = "remote traceback"
    assert f.format(shipped) == "hello\nremote traceback"


def test_failure_to_put_back_exc_text_is_raised():
    class Sticky(host_logging.LogRecord):
        def __delattr__(self, name):
            raise RuntimeError("sticky")
    record = Sticky("rec", host_logging.ERROR, "/src/mod.py", 7, "hello", None, exc_info_of(ValueError("v")))
    object.__delattr__(record, "exc_text")  # nothing to put back: the text must be removed again
    with pytest.raises(RuntimeError, match="sticky"):
        ColorizingFormatter("%(message)s").format(record)


def test_errors_pass_out_of_format(marked, monkeypatch):
    f = ColorizingFormatter("%(message)s")
    f.setColor("info", "cyan")

    def broken(text, color):
        raise RuntimeError("put_color")
    monkeypatch.setattr(L, "put_color", broken)
    with pytest.raises(RuntimeError):
        f.format(make_record())


# ---- the formatter's own methods run natively only while nothing replaces them

def noted(field, tag):
    """A property over `field` that notes every read in the record's `reads`."""
    def read(self):
        self.reads.append(tag)
        return self.__dict__["_" + field]

    def write(self, value):
        self.__dict__["_" + field] = value
    return property(read, write)


class CountingRecord(host_logging.LogRecord):
    """A record whose level fields note every read."""
    levelname = noted("levelname", "name")
    levelno = noted("levelno", "no")

    def __init__(self, *args):
        self.reads = []
        host_logging.LogRecord.__init__(self, *args)


def level_rules_formatter():
    f = ColorizingFormatter("D %(message)s")
    for level in (10, 20, 30, 40, 50):
        f.setLevelFormat(level, "%d %%(message)s" % level)
    return f


def test_each_rule_reads_the_record_as_its_filter_would():
    record = CountingRecord("rec", host_logging.INFO, "/src/mod.py", 7, "hello", None, None)
    assert level_rules_formatter().format(record) == "20 hello"
    # CRITICAL, ERROR and WARNING reject it after reading both fields; INFO
    # reads both; then _colorizeText reads the name.
    assert record.reads == ["name", "no"] * 4 + ["name"]


def test_a_record_class_changed_after_use_is_read_as_it_is_now():
    class Rec(host_logging.LogRecord):
        pass

    f = level_rules_formatter()
    assert f.format(Rec("rec", host_logging.INFO, "/src/mod.py", 7, "hello", None, None)) == "20 hello"
    Rec.levelname, Rec.levelno = noted("levelname", "name"), noted("levelno", "no")
    record = Rec("rec", host_logging.INFO, "/src/mod.py", 7, "hello", None, None)
    record.reads = []
    assert f.format(record) == "20 hello"
    assert record.reads == ["name", "no"] * 4 + ["name"]


def test_a_rule_level_that_changes_the_record_is_seen_by_the_next_rule():
    class Level:
        def __ne__(self, other):
            record.levelname = "DEBUG"
            return True

    record = make_record()
    f = ColorizingFormatter("D %(message)s")
    f.setLevelFormat("DEBUG", "dbg %(message)s")
    f.addFormatRule(FilterCondition(level=Level()), "never %(message)s")
    assert f.format(record) == "dbg hello"


def test_a_rules_property_that_changes_the_record_is_seen_by_its_filter():
    class Renaming(FilterCondition):
        @property
        def rules(self):
            record.levelname = "DEBUG"
            return {"level": "DEBUG"}

        @rules.setter
        def rules(self, value):
            pass

    record = make_record()
    f = ColorizingFormatter("D %(message)s")
    f.addFormatRule(Renaming(), "renamed %(message)s")
    f.setLevelFormat("WARNING", "warning %(message)s")  # reads the level name first
    assert f.format(record) == "renamed hello"


def test_overridden_methods_and_instance_attributes_are_called():
    calls = []

    class Rule(FilterCondition):
        def filter(self, record):
            calls.append("subclass filter")
            return False

    f = level_rules_formatter()
    f.addFormatRule(Rule(level=20), "never %(message)s")
    shadowed = FilterCondition(level=20)
    shadowed.filter = lambda record: calls.append("instance filter") or False
    f.addFormatRule(shadowed, "never %(message)s")
    f._setColorizedFormat = lambda fmt, record: calls.append(fmt) or ColorizingFormatter._setColorizedFormat(
        f, fmt, record)
    f._colorizeText = lambda record, text: calls.append(text) or "<%s>" % text
    assert f.format(make_record()) == "<20 hello>"
    assert calls == ["instance filter", "subclass filter", "20 %(message)s", "20 hello"]
    del f._colorizeText, f._setColorizedFormat
    assert f.format(make_record()) == "20 hello"

    class Computed(FilterCondition):
        rules = property(lambda self: calls.append("rules") or {"level": 10}, lambda self, value: None)

    f = ColorizingFormatter("D %(message)s")
    f.addFormatRule(Computed(), "computed %(message)s")
    assert f.format(make_record(host_logging.DEBUG)) == "computed hello" and calls[-1] == "rules"


def test_rules_are_read_as_they_are_at_each_record():
    f = ColorizingFormatter("D %(message)s")
    f.setLevelFormat(host_logging.INFO, "info %(message)s")
    rule = f._format_rules[0][0]
    assert f.format(make_record()) == "info hello"
    rule.rules["level"] = host_logging.WARNING
    assert f.format(make_record()) == "D hello"
    rule.rules = {"level": "INFO"}
    assert f.format(make_record()) == "info hello"
    del rule.rules["level"]  # a rule without a level passes every record
    assert f.format(make_record(host_logging.ERROR)) == "info hello"
    rule.filter = lambda record: False
    assert f.format(make_record()) == "D hello"
    del rule.filter
    f._format_rules[0][1] = "changed %(message)s"
    assert f.format(make_record()) == "changed hello"
    f._format_rules[0] = [FilterCondition(level=host_logging.WARNING), "warning %(message)s"]
    assert f.format(make_record()) == "D hello"
    assert f.format(make_record(host_logging.WARNING)) == "warning hello"


def test_a_rule_whose_attributes_change_where_they_are_kept_is_read_as_it_is_now():
    f = ColorizingFormatter("D %(message)s")
    f.setLevelFormat(host_logging.INFO, "info %(message)s")
    rule = f._format_rules[0][0]
    assert f.format(make_record()) == "info hello"
    rule.__dict__ = {"rules": {"level": host_logging.WARNING}, "name": "", "nlen": 0}
    assert f.format(make_record()) == "D hello"
    rule.rules = {"level": host_logging.INFO}
    assert f.format(make_record()) == "info hello"
    rule.__dict__[("not", "a", "name")] = 1  # a key that is not a str
    assert f.format(make_record()) == "info hello"
    rule.filter = lambda record: False
    assert f.format(make_record()) == "D hello"
    fresh = FilterCondition(level=host_logging.INFO)
    f._format_rules[0][0] = fresh
    assert f.format(make_record()) == "info hello"
    fresh.rules, fresh.name = {"level": host_logging.ERROR}, "renamed"
    assert f.format(make_record()) == "D hello"
    vars(fresh)["rules"] = {"level": "INFO"}
    assert f.format(make_record()) == "info hello"
    del fresh.rules
    with pytest.raises(AttributeError):
        f.format(make_record())


def test_a_patched_filter_of_the_class_is_called(monkeypatch):
    f = ColorizingFormatter("D %(message)s")
    f.setLevelFormat(host_logging.INFO, "info %(message)s")
    assert f.format(make_record()) == "info hello"
    monkeypatch.setattr(FilterCondition, "filter", lambda self, record: False)
    assert f.format(make_record()) == "D hello"


# ---- one decision per record: the formatter's own steps, or the Python-visible ones

def forced_python_steps(f):
    """The same formatter whose every call takes the Python-visible steps:
    its _colorizeText is an instance attribute (the class's own, bound)."""
    f._colorizeText = f._colorizeText
    return f


def level_rule(level, fmt):
    return [FilterCondition(level=level), fmt]


class OwnRule:
    """A rule of the program's own: a plain class with its own filter."""
    def filter(self, record):
        return record.levelno >= 30


RULE_SETS = {
    "level numbers": [level_rule(n, "%d %%(message)s" % n) for n in (10, 20, 30, 40, 50)],
    "level names": [level_rule("INFO", "name %(message)s"), level_rule("Level 25", "25 %(message)s"),
                    level_rule("info", "lower %(message)s")],
    "empty and missing formats": [level_rule(20, ""), level_rule(30, None), level_rule(25, "25 %(message)s")],
    "a rule without a level": [[FilterCondition(), "any %(message)s"], level_rule(20, "never %(message)s")],
    "tuples": [(FilterCondition(level=20), "tuple %(message)s"), (FilterCondition(level=25), None)],
    "other level types": [level_rule(True, "true %(message)s"), level_rule(2 ** 70, "big %(message)s"),
                          level_rule(20.0, "float %(message)s")],
    "wide and negative levels": [level_rule(-25, "-25 %(message)s"), level_rule(2 ** 30, "2**30 %(message)s"),
                                 level_rule(2 ** 62, "2**62 %(message)s"), level_rule(-(2 ** 62), "no")],
    "many rules": [level_rule(n, "%d %%(message)s" % n) for n in range(100, 70, -1)] + [level_rule(20, "i")],
    "many rules, the first deciding": [level_rule(20, "i")] + [level_rule(n, "%d %%(message)s" % n)
                                                               for n in range(100, 70, -1)],
    "a rule of the program's own behind a deciding one": [level_rule(20, "i"), [OwnRule(), "own %(message)s"],
                                                           level_rule(10, "10 %(message)s")],
}


@pytest.mark.parametrize("rules", RULE_SETS.values(), ids=list(RULE_SETS))
def test_own_steps_and_python_visible_steps_agree(rules, marked):
    own, python = ColorizingFormatter("D %(message)s"), forced_python_steps(ColorizingFormatter("D %(message)s"))
    for f in (own, python):
        f._format_rules = [list(entry) if isinstance(entry, list) else entry for entry in rules]
        f.setColors(info="cyan", default="red")
    for level in (1, 10, 15, 20, 25, 30, 50, 2 ** 70, -25, 2 ** 30, 2 ** 62):
        texts = [(f.format(make_record(level)), f._fmt, f._style._fmt) for f in (own, python)]
        assert texts[0] == texts[1]


def test_rules_behind_the_deciding_one_are_not_read():
    met = []

    class Noting(str):
        """A key of a rule's `rules` that the lookup of `level` compares with."""
        def __hash__(self):
            return hash("level")

        def __eq__(self, other):
            met.append(other)
            return False

    f = ColorizingFormatter("D %(message)s")
    f.setLevelFormat(host_logging.WARNING, "warning %(message)s")
    f._format_rules[0][0].rules = {Noting("x"): 0, "level": host_logging.WARNING}  # met first by "level"
    f.setLevelFormat(host_logging.INFO, "info %(message)s")
    del met[:]
    assert f.format(make_record()) == "info hello"
    assert met == []
    assert f.format(make_record(host_logging.WARNING)) == "warning hello"
    assert "level" in met


def test_a_rule_whose_attribute_lookup_replaces_its_attributes():
    class Colliding(str):
        """An attribute name that the lookup of `filter` compares with."""
        def __hash__(self):
            return hash("filter")

        def __eq__(self, other):
            if other == "filter":
                rule.__dict__ = {"rules": {"level": 30}}  # the dict being read goes
            return False

    class AddsFilter(str):
        """A key of the rule's `rules` that the lookup of `level` compares with."""
        def __hash__(self):
            return hash("level")

        armed = False

        def __eq__(self, other):
            if self.armed and other == "level" and "filter" not in rule.__dict__:
                rule.filter = lambda record: False
            return False

    texts = []
    for f in (ColorizingFormatter("D %(message)s"), forced_python_steps(ColorizingFormatter("D %(message)s"))):
        f.setLevelFormat(host_logging.INFO, "info %(message)s")
        rule = f._format_rules[0][0]
        rule.__dict__[Colliding("x")] = 1
        texts.append(f.format(make_record()))
        assert rule.rules == {"level": 30}
        assert f.format(make_record()) == "D hello"

        AddsFilter.armed = False
        rule = f._format_rules[0][0] = FilterCondition()
        rule.rules = {AddsFilter("y"): 0, "level": host_logging.INFO}  # met first by the lookup of "level"
        AddsFilter.armed = True
        assert f.format(make_record()) == "info hello"  # the filter came while the level was read
        assert f.format(make_record()) == "D hello"
    assert texts == ["D hello", "D hello"]  # the filter reads the rule's new attributes


def test_a_rule_read_that_runs_code_is_run_at_every_record():
    def outcomes(rules_of):
        calls = []

        class Colliding(str):
            """A key of the rule's `rules` that the lookup of `level` compares
            with; every third comparison gives the rule new attributes.  (Only
            those of format count: making a dict of them compares too.)"""
            armed = False

            def __hash__(self):
                return hash("level")

            def __eq__(self, other):
                if self.armed:
                    calls.append(other)
                    if len(calls) % 3 == 0:
                        rule.__dict__ = replacements.pop()
                return False

        f = ColorizingFormatter("%(message)s")
        rule = FilterCondition()
        rule.rules = {Colliding("x"): 0, "level": 20}
        replacements = [{"rules": {Colliding("x"): 0, "level": 30}} for _ in range(20)]
        f._format_rules = rules_of([[rule, "R:%(message)s"]])
        Colliding.armed = True
        texts = [f.format(make_record(level)) for level in (10, 20, 30, 40, 20, 30)]
        return texts, len(calls)

    texts, calls = outcomes(list)  # the formatter's own steps
    assert (texts, calls) == outcomes(tuple)  # the Python-visible ones
    assert calls >= 6  # at least one comparison for each record's filter


def test_a_record_whose_reads_run_code_is_read_as_each_filter_reads_it():
    def outcome(f):
        calls = []

        class Colliding(str):
            """A key of the record's attributes that the lookups of its level
            name and number compare with (once armed: putting them in place
            compares too)."""
            armed = False

            def __hash__(self):
                return hash(self.name)

            def __eq__(self, other):
                if self.armed:
                    calls.append(other)
                return False

        record = make_record(host_logging.ERROR)
        for name in ("levelname", "levelno"):
            key = Colliding(name[-2:])
            key.name = name
            value = record.__dict__.pop(name)
            record.__dict__[key] = 0  # met first by the lookup of the name
            record.__dict__[name] = value
        for level in (10, 20, 30):
            f.setLevelFormat(level, "%d %%(message)s" % level)
        Colliding.armed = True
        return f.format(record), calls

    own, python = outcome(ColorizingFormatter("D %(message)s")), outcome(
        forced_python_steps(ColorizingFormatter("D %(message)s")))
    assert own == python and own[0] == "D hello"
