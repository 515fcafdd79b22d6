"""ANSI colours for console text."""

_RESET = "\x1b[0m"

_CODES = {
    "black": "30",
    "red": "31",
    "green": "32",
    "yellow": "33",
    "blue": "34",
    "magenta": "35",
    "cyan": "36",
    "white": "37",
    "gray": "90",
    "grey": "90",
    "bright_red": "91",
    "bright_green": "92",
    "bright_yellow": "93",
    "bright_blue": "94",
    "bright_magenta": "95",
    "bright_cyan": "96",
    "bright_white": "97",
}


def put_color(text, color_name):
    """Return ``text`` wrapped in the ANSI sequence of ``color_name``.

    An unknown colour name leaves the text unchanged.
    """
    code = _CODES.get(str(color_name).lower())
    if code is None:
        return text
    return "\x1b[%sm%s%s" % (code, text, _RESET)
