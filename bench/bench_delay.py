"""Delay line against numpy.concatenate-based shifting of a window array.

Each step pushes one sample and reads the window of num_taps samples, newest
first, as a matched filter or correlator would. Run by hand:
    PYTHONPATH=build/dev/stage python3 bench/bench_delay.py
"""
import numpy as np

from tessora.delay import DelayCf64

from benchutil import best_seconds

STEPS = 20000


def run_ours(d, xs, out):
    push_ptr = d.push_ptr
    for x in xs:
        push_ptr(x, out)


def run_ours_new(d, xs):
    push_ptr = d.push_ptr
    for x in xs:
        push_ptr(x)


def run_numpy(hist, xs):
    for x in xs:
        hist = np.concatenate(([x], hist[:-1]))
    return hist


def main():
    rng = np.random.default_rng(2)
    xs = [complex(v) for v in rng.normal(size=STEPS) + 1j * rng.normal(size=STEPS)]
    print(f"{STEPS} push+window steps; peer: numpy {np.__version__} concatenate shifting")
    for taps in (8, 64, 1024):
        d = DelayCf64(taps)
        out = np.empty(taps, np.complex128)
        hist = np.zeros(taps, np.complex128)
        run_ours(d, xs, out)
        assert np.array_equal(d.ptr(), run_numpy(hist, xs))
        t_ours = best_seconds(lambda: run_ours(d, xs, out), 5, warmup=False)
        t_peer = best_seconds(lambda: run_numpy(hist, xs), 5, warmup=False)
        t_new = best_seconds(lambda: run_ours_new(d, xs), 5, warmup=False)
        print(f"taps {taps:5d}: push_ptr(out=) {t_ours / STEPS * 1e9:7.1f} ns/step, "
              f"push_ptr() {t_new / STEPS * 1e9:7.1f} ns/step, numpy {t_peer / STEPS * 1e9:7.1f} "
              f"ns/step, ratio {t_peer / t_ours:5.1f}x (new array {t_peer / t_new:5.1f}x)")


if __name__ == "__main__":
    main()
