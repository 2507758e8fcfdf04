"""Delay-locked code loop throughput on 2^22 complex64 samples (a 1023-chip
code at 2 samples per chip, noisy, 10 ppm fast), against a plain numpy
early/prompt/late correlator doing the same work per code period: replica
values for the period's samples from the code phase and rate, the three
correlations, the early-minus-late power discriminator and a PI loop update.
Also the fraction of the machine's memory-copy bandwidth (np.copyto).

Run by hand after a build:
    PYTHONPATH=build/dev/stage python3 bench/bench_dll.py
TESSORA_ISA=baseline|avx2|avx512 caps the instruction-set level of the kernel.
"""
import math
import os
import time

import numpy as np

from tessora import track

N = 1 << 22
REPS = 5
CODE_LEN, SPS = 1023, 2


def best_seconds(fn):
    fn()
    best = math.inf
    for _ in range(REPS):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def numpy_correlator(code, x):
    """Early/prompt/late correlation per code period with a PI loop, in numpy."""
    L, n_per = len(code), len(code) * SPS
    sign = 1.0 - 2.0 * code.astype(np.float64)
    sign2 = np.repeat(sign, 2)                 # per half chip
    lf = track.LoopFilter(0.01, 0.707, 1.0)
    kp, ki = lf.kp, lf.ki
    k = np.arange(n_per)

    def replica(q):
        u = np.mod(2.0 * q - 0.5, 2 * L)
        ki_ = u.astype(np.int64)
        f = u - ki_
        s0 = sign2[ki_ % (2 * L)]
        s1 = sign2[(ki_ + 1) % (2 * L)]
        return ((1.0 - f) * s0 + f * s1).astype(np.float32)

    def run():
        phase, rate, integ = 0.0, 1.0, 0.0
        out = []
        for start in range(0, len(x) - n_per + 1, n_per):
            xs = x[start:start + n_per]
            s = np.mod(phase + (k + 0.5) * (rate / SPS), L)
            e = np.dot(xs, replica(s + 0.5))
            p = np.dot(xs, replica(s))
            l_ = np.dot(xs, replica(s - 0.5))
            err = 0.5 * (abs(e) ** 2 - abs(l_) ** 2) / (abs(p) ** 2 + 1e-12)
            err = min(1.0, max(-1.0, err))
            integ += ki * err
            phase = (phase + n_per * rate / SPS + kp * err) % L
            rate = 1.0 + integ / L
            out.append(p / n_per)
        return out

    return run


def main():
    rng = np.random.default_rng(1)
    code = rng.integers(0, 2, CODE_LEN).astype(np.uint8)
    pos = 0.2 + (np.arange(N) + 0.5) * (1.00001 / SPS)
    x = (1.0 - 2.0 * code[np.floor(pos).astype(np.int64) % CODE_LEN]).astype(np.complex64)
    x += (rng.standard_normal(N) + 1j * rng.standard_normal(N)).astype(np.complex64)

    rows = []
    for segments in (1, 11):
        d = track.Dll(code, sps=SPS, segments=segments)
        t = best_seconds(lambda: d.steps(x))
        rows.append((f"Dll.steps segments={segments}", t))
    t_np = best_seconds(numpy_correlator(code, x))

    dst = np.empty_like(x)
    t_copy = best_seconds(lambda: np.copyto(dst, x))
    copy_bw = 2 * x.nbytes / t_copy              # bytes read + written per second

    level = os.environ.get("TESSORA_ISA", "best of this CPU")
    print(f"{N} complex64 samples, {CODE_LEN}-chip code at {SPS} samples per chip "
          f"(TESSORA_ISA: {level})")
    print(f"  numpy E/P/L correlator   {t_np * 1e3:8.1f} ms  {N / t_np / 1e6:8.1f} Msps")
    for name, t in rows:
        frac = x.nbytes / t / copy_bw
        print(f"  {name:<24} {t * 1e3:8.1f} ms  {N / t / 1e6:8.1f} Msps  {t / N * 1e9:5.2f} ns/sample"
              f"  x{t_np / t:6.1f} vs numpy  {frac:6.1%} of copy bandwidth")
    print(f"  np.copyto                {t_copy * 1e3:8.1f} ms  {copy_bw / 1e9:8.1f} GB/s")


if __name__ == "__main__":
    main()
