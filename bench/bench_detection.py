"""Benchmarks of module detection, run by hand:

    PYTHONPATH=build/dev/stage python3 bench/bench_detection.py

marcum_q against scipy.stats.ncx2.sf over the same 10^5 arguments (ours is
called once per argument from Python, scipy takes the arrays whole), and
SyncFinder.find over 10^7 bits against a numpy correlation search.
"""

import time

import numpy as np
from scipy import stats

from tessora import detection as det


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def bench_marcum_q(n=100_000):
    rng = np.random.default_rng(1)
    m = rng.integers(1, 9, n)
    a = rng.uniform(0, 20, n)
    b = rng.uniform(0.1, 25, n)
    args = list(zip(m.tolist(), a.tolist(), b.tolist()))
    q = det.marcum_q
    t_ours, ours = best_of(lambda: np.array([q(*x) for x in args]), 3)
    t_scipy, ref = best_of(lambda: stats.ncx2.sf(b * b, 2 * m, a * a), 3)
    # Python call overhead alone, from a function that does almost nothing.
    c = det.det_snr_to_cn0
    t_call, _ = best_of(lambda: [c(x[1], x[2]) for x in args], 3)
    big = ref > 1e-300
    rel = np.max(np.abs(ours[big] - ref[big]) / ref[big])
    absdiff = np.max(np.abs(ours - ref))
    print(f"marcum_q, {n} arguments (m 1..8, a 0..20, b 0.1..25)")
    print(f"  tessora (per call from Python) {t_ours / n * 1e9:9.1f} ns/arg")
    print(f"    of which the Python call     {t_call / n * 1e9:9.1f} ns/arg")
    print(f"  scipy ncx2.sf (vectorised)     {t_scipy / n * 1e9:9.1f} ns/arg")
    print(f"  ratio scipy/tessora            {t_scipy / t_ours:9.2f}x "
          f"(core only: {t_scipy / max(t_ours - t_call, 1e-12):.2f}x)")
    print(f"  max relative difference {rel:.2e}, max absolute {absdiff:.2e}")


def numpy_first_hit(bits, marker, max_errors):
    """The peer: a float32 correlation of +-1 sequences, then the first offset
    whose distance in either polarity is within tolerance."""
    nb = marker.size
    s = (bits & 1).astype(np.float32) * 2 - 1
    mm = marker.astype(np.float32) * 2 - 1
    c = np.correlate(s, mm, "valid")
    d = np.rint((nb - c) / 2).astype(np.int64)
    e = np.minimum(d, nb - d)
    idx = np.flatnonzero(e <= max_errors)
    if idx.size == 0:
        return (0, 0, 0, 0)
    i = int(idx[0])
    return (1, i, int(nb - d[i] < d[i]), int(e[i]))


def bench_find(n=10_000_000):
    rng = np.random.default_rng(2)
    print(f"SyncFinder.find over {n} bits, marker near the end")
    for nb, t in ((32, 2), (64, 4), (128, 8)):
        marker = rng.integers(0, 2, nb).astype(np.uint8)
        bits = rng.integers(0, 2, n).astype(np.uint8)
        at = n - 5 * nb
        bits[at:at + nb] = marker ^ 1
        bits[at + 3] ^= 1
        f = det.SyncFinder(marker)
        t_ours, hit = best_of(lambda: tuple(f.find(bits, t)))
        t_np, ref = best_of(lambda: numpy_first_hit(bits, marker, t), 2)
        assert hit == ref, (hit, ref)
        print(f"  {nb:3d}-bit marker, max_errors {t}: tessora {t_ours / n * 1e9:6.3f} ns/bit, "
              f"numpy correlate {t_np / n * 1e9:7.3f} ns/bit, ratio {t_np / t_ours:6.1f}x")


if __name__ == "__main__":
    bench_marcum_q()
    bench_find()
