"""Lines of phrase tables and tree-to-string rule tables, made up but shaped
like real ones: several words per side, four scores, alignments, counts.

    moses_lines(n, seed=0, odd=False)      -> list of n phrase-table lines
    travatar_lines(n, seed=0, odd=False)   -> list of n rule-table lines

The same arguments give the same lines.  With `odd` true the lines also use
the rarer spellings that a reader has to get right: tabs and other Unicode
white space around fields, numbers written with exponents, signs,
underscores or non-ASCII digits, counts beyond the range of an exact
single-precision value, rounding ties, non-terminals out of order, extra
fields, and now and then a line that lacks its last field.

Run as a script it writes lines to the standard output:

    python bench/table_lines.py moses|travatar N [--seed S] [--odd]
"""

import argparse
import random

_SOURCE_WORDS = (
    "das Haus der Katze ist sehr klein und groß mit dem Auto nach Hause gehen wir heute Abend "
    "über Straße schön Mädchen Bücher für alle Menschen Welt können müssen nicht".split()
)
_TARGET_WORDS = (
    "the house of cat is very small and big with car to home go we today evening over street "
    "nice girl books for all people world can must not a an 's , .".split()
)
_EXTRA_WORDS = ["日本", "語", "café", "naïve", "Ωμέγα", "a|b", "||", "\"", "@", "x1"]
_LABELS = ["NP", "VP", "PP", "DT", "NN", "JJ", "VBZ", "IN", "S", "ADJP"]


def _score(rng, odd):
    kind = rng.random()
    if kind < 0.08:
        return "1"
    if kind < 0.12:
        return "0.5"
    if kind < 0.2:
        return "%.6g" % (rng.random() * 1e-4)  # exponent form, as 2.71e-05
    if odd and kind < 0.3:
        return rng.choice(["1.0", "2.50", "1E-5", "+.5", "5.", "-0.0", "0.1", "1e20", "1_0", "\u0663",
                           "0.0000005", "0.1234565", "3.0000001", "0.5e+1"])
    return "%.6g" % rng.random()


def _count(rng, odd):
    kind = rng.random()
    if odd and kind < 0.25:
        return rng.choice(["0.1", "1.5", "0.333333", "16777217", "3.4e38", "1e-7", "2.5e-07", "0.1234567",
                           "123456789", "7.0", "1E2", "\u0664", "-0", "0"])
    if kind < 0.1:
        return "%.6g" % (rng.random() * 10)
    return str(int(rng.paretovariate(1.2)))


def _phrase(rng, words, odd):
    n = rng.randint(1, 5)
    picked = [rng.choice(words) for _ in range(n)]
    if odd and rng.random() < 0.2:
        picked[rng.randrange(n)] = rng.choice(_EXTRA_WORDS)
    return picked


def _aligns(rng, n_src, n_trg, odd):
    points = ["%d-%d" % (i, rng.randrange(n_trg)) for i in range(n_src) if rng.random() < 0.9]
    if odd and rng.random() < 0.2:
        points.append("%d-%d" % (rng.randint(10, 12), rng.randrange(3)))
        points.append(points[0] if points else "0-0")
    rng.shuffle(points)
    return points


def _space(rng, odd):
    if not odd or rng.random() < 0.6:
        return " "
    return rng.choice(["  ", "\t", " \t ", "\u3000", "\u00a0", " \u2003"])


def _join(rng, fields, odd, extra):
    # The fields joined at the delimiter; odd lines now and then get one field
    # more, or lack their last one.
    if odd and rng.random() < 0.05:
        fields = fields + [extra]
    elif odd and rng.random() < 0.03:
        fields = fields[:-1]
    line = fields[0]
    for field in fields[1:]:
        line += _space(rng, odd) + "|||" + _space(rng, odd) + field
    if odd and rng.random() < 0.3:
        line = _space(rng, odd) + line + rng.choice(["\n", "\r\n", " \t"])
    return line


def _tokens(rng, tokens, odd):
    if not odd:
        return " ".join(tokens)
    return "".join(t + _space(rng, odd) for t in tokens).rstrip(" ") if tokens else ""


def moses_lines(n, seed=0, odd=False):
    rng = random.Random(seed)
    lines = []
    for _ in range(n):
        src = _phrase(rng, _SOURCE_WORDS, odd)
        trg = _phrase(rng, _TARGET_WORDS, odd)
        scores = [_score(rng, odd) for _ in range(4)]
        if odd and rng.random() < 0.1:
            scores.append("2.718")
        counts = [_count(rng, odd) for _ in range(3)]
        fields = [" ".join(src), " ".join(trg), _tokens(rng, scores, odd),
                  _tokens(rng, _aligns(rng, len(src), len(trg), odd), odd), _tokens(rng, counts, odd)]
        lines.append(_join(rng, fields, odd, "extra field"))
    return lines


def _tree(rng, words, depth=0):
    # A source tree fragment: labels, brackets, quoted words and numbered
    # non-terminals; returns its symbols and the non-terminals it holds.
    label = rng.choice(_LABELS)
    symbols = [label, "("]
    for _ in range(rng.randint(1, 3)):
        kind = rng.random()
        if kind < 0.4:
            symbols.append('"%s"' % rng.choice(words))
        elif kind < 0.75 or depth >= 2:
            symbols.append("x?:" + rng.choice(_LABELS))
        else:
            symbols.extend(_tree(rng, words, depth + 1))
    symbols.append(")")
    return symbols


def travatar_lines(n, seed=0, odd=False):
    rng = random.Random(seed)
    lines = []
    for _ in range(n):
        src = _tree(rng, _SOURCE_WORDS)
        count = sum(1 for symbol in src if symbol.startswith("x?"))
        numbering = list(range(count))
        if odd and rng.random() < 0.3:
            rng.shuffle(numbering)  # non-terminals out of order, for renumbering
        taken = iter(numbering)
        for i, symbol in enumerate(src):
            if symbol.startswith("x?"):
                src[i] = "x%d%s" % (next(taken), symbol[2:])
        order = list(range(count))
        rng.shuffle(order)
        trg = ['"%s"' % w for w in _phrase(rng, _TARGET_WORDS, odd)]
        for index in order:
            trg.insert(rng.randint(0, len(trg)), "x%d" % index)
        if rng.random() < 0.5:
            trg += ["@", rng.choice(["X", src[0]])]
        features = ["%s=%.6g" % (key, -rng.random() * 5) for key in ("egfl", "egfp", "fgel", "fgep")]
        features += ["p=1", "w=%d" % sum(1 for s in trg if s.startswith('"'))]
        if odd:
            features.append(rng.choice(["lm=-3.5", "egf=0.25", "fge=2", "unk=0", "x=1e-7", "w=3"]))
        rng.shuffle(features)
        counts = [_count(rng, odd) for _ in range(3)]
        if odd and rng.random() < 0.1:
            counts = counts[:2]
        terms = [s for s in trg if s.startswith('"')]
        fields = [" ".join(src), " ".join(trg), _tokens(rng, features, odd), _tokens(rng, counts, odd),
                  _tokens(rng, _aligns(rng, max(count, 1), max(len(terms), 1), odd), odd)]
        lines.append(_join(rng, fields, odd, "extra"))
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kind", choices=["moses", "travatar"])
    parser.add_argument("n", type=int)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--odd", action="store_true")
    args = parser.parse_args()
    make = moses_lines if args.kind == "moses" else travatar_lines
    for line in make(args.n, args.seed, args.odd):
        print(line.rstrip("\r\n"))


if __name__ == "__main__":
    main()
