"""Timing shared by the benchmarks: the best time of one call over several rounds."""

import time


def best_of(fn, rounds, calls=1):
    """Best time of one call of fn, over `rounds` rounds of `calls` calls each."""
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best
