"""Timing helpers shared by the benchmarks in this folder (imported as
`from benchutil import ...`: a benchmark run as a script has bench/ on its path)."""

import math
import time

import numpy as np


def best_seconds(fn, reps=7, *, warmup=True, number=1, after=None):
    """Best wall time of one call of fn: the fastest of reps rounds of `number`
    calls each, divided by `number`. warmup makes one untimed call first
    (scratch buffers, plans, caches); after, when given, runs untimed after
    every round."""
    if warmup:
        fn()
    best = math.inf
    for _ in range(reps):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, time.perf_counter() - t0)
        if after is not None:
            after()
    return best / number


def copy_seconds(nbytes, reps=7):
    """Best time of one np.copyto of nbytes between two fresh buffers."""
    src = np.ones(nbytes, np.uint8)
    dst = np.empty_like(src)
    return best_seconds(lambda: np.copyto(dst, src), reps)


def copy_bandwidth(nbytes, reps=7):
    """The machine's memory-copy bandwidth: bytes one np.copyto of nbytes
    moves per second (each byte read once and written once)."""
    return nbytes / copy_seconds(nbytes, reps)
