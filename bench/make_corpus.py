"""Writes a synthetic parallel corpus for the pairwash benchmark.

    python bench/make_corpus.py PREFIX [--pairs N] [--seed S]

gives PREFIX.en and PREFIX.fr, line-aligned, the same bytes for the same
arguments.  Sentence lengths follow a gamma distribution (mean about 18
words); about one word in ten is non-ASCII (accented Latin, Greek, Cyrillic,
kana, CJK, fullwidth and compatibility forms); a few lines are empty, blank
or over-long (more than 80 words), a few end in CRLF, and rarer ones carry
tabs, Unicode spaces, zero-width characters, bracket and ampersand tokens or
a byte that is not UTF-8.
"""
import argparse
import bisect
import itertools
import random

# Per-line chances; `rates(scale)` multiplies the rare ones so that small test
# corpora meet every kind of line.
RATES = {
    "empty": 0.008,      # an empty line on one side
    "blank": 0.003,      # whitespace only
    "long": 0.015,       # 81..200 words
    "crlf": 0.005,       # CRLF line end
    "tabs": 0.02,        # tab or doubled blanks between words
    "uspace": 0.004,     # a Unicode space or separator between words or at an end
    "zerowidth": 0.002,  # U+200B / U+FEFF inside a word
    "invalid": 0.00002,  # one byte that is not UTF-8
}

NON_ASCII_SHARE = 0.10

_ASCII_SYLLABLES = ["ka", "to", "re", "mi", "san", "lo", "the", "and", "ver", "in", "pro", "ex", "al", "com",
                    "ti", "on", "er", "st", "ma", "de", "ne", "ra", "qu", "ly", "ing", "ed", "po", "sa"]
_ASCII_PUNCT = [",", ".", "(", ")", "&", "|", "[", "]", "<", ">", "{", "}", ";", ":", "\"", "'s", "-", "?"]
_ACCENTED = ["é", "è", "ê", "à", "ç", "ô", "û", "ï", "œ", "ß", "ø", "å", "ñ", "ü"]
_SCRIPTS = [
    "αβγδεζηθικλμνξοπρστυφχψω",
    "абвгдежзийклмнопрстуфхцчшщыэюя",
    "あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほまみむめもやゆよらりるれろわをん",
    "アイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモヤユヨラリルレロワヲンー",
    "日本語文章言葉翻訳機械学習統計対訳資料整理作業時間場所人間世界国家社会経済",
]
_COMPAT = ["ﬁle", "ﬂow", "½", "²", "Ａｂｃ", "１２３", "（", "）", "＜", "＞", "ｶﾀｶﾅ", "ℌ", "™", "㎏", "…", "Å", "e\u0301"]
_USPACES = ["\u00a0", "\u3000", "\u2009", "\u202f", "\u2028", "\x85", "\x1c", "\x0b", "\x0c", "\u1680"]
_ZEROWIDTH = ["\u200b", "\ufeff"]


def rates(scale=1.0):
    return {key: min(value * scale, 0.2) for key, value in RATES.items()}


class _Vocabulary(object):
    def __init__(self, rng):
        ascii_words = set()
        while len(ascii_words) < 6000:
            ascii_words.add("".join(rng.choice(_ASCII_SYLLABLES) for _ in range(rng.randint(1, 3))))
        ascii_words = sorted(ascii_words) + _ASCII_PUNCT
        rng.shuffle(ascii_words)
        other = set()
        while len(other) < 3000:
            kind = rng.random()
            if kind < 0.45:
                word = "".join(rng.choice(_ASCII_SYLLABLES + _ACCENTED) for _ in range(rng.randint(2, 4)))
                if not any(c in word for c in _ACCENTED):
                    word += rng.choice(_ACCENTED)
            elif kind < 0.95:
                script = rng.choice(_SCRIPTS)
                word = "".join(rng.choice(script) for _ in range(rng.randint(1, 6)))
            else:
                word = rng.choice(_COMPAT)
            other.add(word)
        other = sorted(other)
        rng.shuffle(other)
        # Zipf-like weights inside each part; the non-ASCII part gets its share.
        self.words = ascii_words + other
        weights = [1.0 / (rank + 1) for rank in range(len(ascii_words))]
        scale = sum(weights)
        weights = [w / scale * (1 - NON_ASCII_SHARE) for w in weights]
        other_weights = [1.0 / (rank + 1) for rank in range(len(other))]
        scale = sum(other_weights)
        weights += [w / scale * NON_ASCII_SHARE for w in other_weights]
        self.cum = list(itertools.accumulate(weights))
        self.total = self.cum[-1]

    def sample(self, rng, k):
        words, cum, total, hi = self.words, self.cum, self.total, len(self.words) - 1
        rand = rng.random
        return [words[bisect.bisect(cum, rand() * total, 0, hi)] for _ in range(k)]


def _line(rng, vocab, length, rate):
    r = rng.random
    if r() < rate["empty"]:
        return b"\n"
    if r() < rate["blank"]:
        return rng.choice([b" \n", b"\t \n", b"\xe3\x80\x80\n", b"\xc2\xa0\n"])
    if r() < rate["long"]:
        length = rng.randint(81, 200)
    words = vocab.sample(rng, length)
    if r() < rate["zerowidth"]:
        i = rng.randrange(len(words))
        words[i] = words[i] + rng.choice(_ZEROWIDTH) + "x"
    if r() < rate["tabs"]:
        text = "".join(w + rng.choice([" ", "\t", "  ", " \t "]) for w in words).rstrip(" \t")
    else:
        text = " ".join(words)
    if r() < rate["uspace"]:
        where = rng.randrange(3)
        space = rng.choice(_USPACES)
        if where == 0:
            text = space + text
        elif where == 1:
            text = text + space
        else:
            text = text.replace(" ", space, 1)
    data = text.encode("utf-8")
    if r() < rate["invalid"]:
        i = rng.randrange(len(data) + 1)
        data = data[:i] + rng.choice([b"\xff", b"\xc3", b"\x80", b"\xed\xa0\x80"]) + data[i:]
    return data + (b"\r\n" if r() < rate["crlf"] else b"\n")


def write_corpus(prefix, pairs, seed=12345, scale=1.0, suffixes=(".en", ".fr")):
    """Writes `pairs` line pairs to prefix + each suffix; returns the paths."""
    rng = random.Random(seed)
    vocab = _Vocabulary(rng)
    rate = rates(scale)
    paths = [prefix + suffix for suffix in suffixes]
    files = [open(path, "wb", buffering=1 << 20) for path in paths]
    try:
        for _ in range(pairs):
            length = max(1, int(rng.gammavariate(2.0, 9.0)))
            for side, f in enumerate(files):
                if side:
                    length = max(1, int(round(length * rng.uniform(0.8, 1.3))))
                f.write(_line(rng, vocab, length, rate))
    finally:
        for f in files:
            f.close()
    return paths


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("prefix")
    parser.add_argument("--pairs", type=int, default=1000000)
    parser.add_argument("--seed", type=int, default=12345)
    parser.add_argument("--scale", type=float, default=1.0, help="multiplier of the rare kinds of line")
    args = parser.parse_args()
    for path in write_corpus(args.prefix, args.pairs, args.seed, args.scale):
        print(path)


if __name__ == "__main__":
    main()
