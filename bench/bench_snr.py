"""Block SNR estimators against the equivalent numpy expressions.

Run by hand with the staged package on PYTHONPATH:
    PYTHONPATH=build/dev/stage python3 bench/bench_snr.py
"""
import math

import numpy as np

from tessora import snr

from benchutil import best_seconds

N = 10 ** 6


def numpy_data_aided(z, bits):
    s = 1.0 - 2.0 * (bits & 1)
    re = z.real.astype(np.float64) * s
    a = re.mean()
    r = np.mean((re - a) ** 2 + z.imag.astype(np.float64) ** 2)
    return 10 * math.log10(a * a / r)


def numpy_m2m4(x):
    p = x.real.astype(np.float64) ** 2 + x.imag.astype(np.float64) ** 2
    m2, m4 = p.mean(), (p * p).mean()
    s = math.sqrt(max(2 * m2 * m2 - m4, 0.0))
    return math.inf if m2 <= s else 10 * math.log10(s / (m2 - s))


def main():
    rng = np.random.default_rng(1)
    bits = rng.integers(0, 2, N, dtype=np.uint8)
    z = ((1 - 2.0 * bits) + 0.3 * (rng.normal(size=N) + 1j * rng.normal(size=N)))
    z = z.astype(np.complex64)
    cases = [
        ("data-aided", lambda: snr.snr_data_aided_db(z, bits), lambda: numpy_data_aided(z, bits)),
        ("m2m4", lambda: snr.snr_m2m4_db(z), lambda: numpy_m2m4(z)),
    ]
    print(f"{N} symbols; peer: numpy {np.__version__} expressions")
    for name, ours, peer in cases:
        assert abs(ours() - peer()) < 1e-9
        t_ours = best_seconds(ours, 7, warmup=False, number=5)
        t_peer = best_seconds(peer, 7, warmup=False, number=5)
        print(f"{name:11s} tessora {t_ours / N * 1e9:6.3f} ns/sym  numpy {t_peer / N * 1e9:6.3f} "
              f"ns/sym  ratio {t_peer / t_ours:5.1f}x")
    w = 101
    m = 20000
    t_ours = best_seconds(lambda: snr.snr_m2m4_db_series(z[:m], w), 3, warmup=False)
    print(f"m2m4 series, window {w}: {t_ours / m * 1e9:.1f} ns/sym")


if __name__ == "__main__":
    main()
