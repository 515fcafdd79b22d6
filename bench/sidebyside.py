"""Side-by-side timing shared by the benchmarks of this folder.

Every round times each case once, in turn, so that all cases see the same
load on a shared machine; the figures reported are medians over the rounds,
and a ratio is the median of the per-round ratios.
"""
import statistics
import timeit


def measure(cases, number, rounds, namespace):
    """cases: (label, statement) pairs, run in `namespace`.  Returns
    {label: [seconds per execution, one per round]}."""
    timers = [(label, timeit.Timer(stmt, globals=namespace)) for label, stmt in cases]
    times = {label: [] for label, _ in cases}
    for _ in range(rounds):
        for label, timer in timers:
            times[label].append(timer.timeit(number) / number)
    return times


def ratio(times, numerator, denominator):
    return statistics.median(a / b for a, b in zip(times[numerator], times[denominator]))


def _per_call(seconds):
    if seconds >= 1e-3:
        return "%8.2f ms" % (seconds * 1e3)
    if seconds >= 1e-6:
        return "%8.2f us" % (seconds * 1e6)
    return "%8.1f ns" % (seconds * 1e9)


def report(title, times, goals=()):
    """Prints the median time of each case, then each goal
    (numerator, denominator, most) as the median ratio against its bound.
    Returns True when every goal is met."""
    rounds = len(next(iter(times.values())))
    print("%s (median of %d rounds)" % (title, rounds))
    width = max(len(label) for label in times)
    for label, values in times.items():
        print("  %-*s %s" % (width, label, _per_call(statistics.median(values))))
    met_all = True
    for numerator, denominator, most in goals:
        value = ratio(times, numerator, denominator)
        met = value <= most
        met_all = met_all and met
        print("  %s / %s = %.2fx (goal <= %.1fx) %s" % (numerator, denominator, value, most,
                                                       "met" if met else "NOT MET"))
    return met_all
