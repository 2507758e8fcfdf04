"""Down-converter throughput on 2^22 complex64 samples, against liquid-dsp
(nco_crcf_mix_block_down, then msresamp_crcf with a 60 dB stop band) and
against numpy mixing plus scipy.signal.resample_poly, all in one run.

Run by hand after a build:
    PYTHONPATH=build/dev/stage python3 bench/bench_ddc.py
"""
import ctypes
import ctypes.util
import math
from fractions import Fraction

import numpy as np
import scipy.signal

from tessora import ddc

from benchutil import best_seconds

N = 1 << 22
REPS = 5


def load_liquid():
    path = ctypes.util.find_library("liquid")
    if not path:
        return None
    lib = ctypes.CDLL(path)
    vp, f, u, cp = ctypes.c_void_p, ctypes.c_float, ctypes.c_uint, ctypes.c_void_p
    lib.nco_crcf_create.restype = vp
    lib.nco_crcf_create.argtypes = [ctypes.c_int]
    lib.nco_crcf_set_frequency.argtypes = [vp, f]
    lib.nco_crcf_mix_block_down.argtypes = [vp, cp, cp, u]
    lib.nco_crcf_destroy.argtypes = [vp]
    lib.msresamp_crcf_create.restype = vp
    lib.msresamp_crcf_create.argtypes = [f, f]
    lib.msresamp_crcf_execute.argtypes = [vp, cp, u, cp, ctypes.POINTER(u)]
    lib.msresamp_crcf_destroy.argtypes = [vp]
    return lib


def liquid_runner(lib, x, norm_freq, rate):
    nco = lib.nco_crcf_create(0)  # LIQUID_NCO
    # Mixing down by f_nco equals our mixing by +norm_freq when f_nco = -norm_freq.
    lib.nco_crcf_set_frequency(nco, ctypes.c_float(-2 * math.pi * norm_freq))
    rs = lib.msresamp_crcf_create(ctypes.c_float(rate), ctypes.c_float(60.0))
    mixed = np.empty_like(x)
    out = np.empty(int(len(x) * rate) + 64, np.complex64)
    ny = ctypes.c_uint(0)

    def run():
        lib.nco_crcf_mix_block_down(nco, x.ctypes.data, mixed.ctypes.data, len(x))
        lib.msresamp_crcf_execute(rs, mixed.ctypes.data, len(x), out.ctypes.data,
                                  ctypes.byref(ny))

    def close():
        lib.nco_crcf_destroy(nco)
        lib.msresamp_crcf_destroy(rs)

    return run, close


def scipy_runner(x, norm_freq, rate):
    frac = Fraction(rate).limit_denominator(100)
    t = np.arange(len(x))

    def run():
        mixed = x * np.exp(2j * np.pi * norm_freq * t).astype(np.complex64)
        scipy.signal.resample_poly(mixed, frac.numerator, frac.denominator)

    return run


def main():
    rng = np.random.default_rng(1)
    x = ((rng.standard_normal(N) + 1j * rng.standard_normal(N)) * 0.3).astype(np.complex64)
    lib = load_liquid()
    print(f"{N} complex64 samples per call, best of {REPS}")
    print(f"{'case':<34}{'ns/sample':>10}{'Msamples/s':>12}{'vs liquid':>11}{'vs scipy':>10}")
    for rate in (0.25, 0.1):
        d = ddc.DDC(norm_freq=0.1, rate=rate)
        out = np.empty(d.execute_max_out(N), np.complex64)
        ours = best_seconds(lambda: d.execute(x, out=out), REPS)
        peer_liq = None
        if lib:
            run, close = liquid_runner(lib, x, 0.1, rate)
            peer_liq = best_seconds(run, REPS)
            close()
        peer_sp = best_seconds(scipy_runner(x, 0.1, rate), REPS)
        ratio_liq = f"{peer_liq / ours:10.2f}x" if peer_liq else "       n/a"
        print(f"{'DDC(norm_freq=0.1, rate=%g)' % rate:<34}{ours / N * 1e9:10.2f}"
              f"{N / ours / 1e6:12.1f}{ratio_liq} {peer_sp / ours:9.1f}x")
        if peer_liq:
            print(f"{'  liquid nco mix + msresamp 60 dB':<34}{peer_liq / N * 1e9:10.2f}"
                  f"{N / peer_liq / 1e6:12.1f}")
        print(f"{'  numpy mix + resample_poly':<34}{peer_sp / N * 1e9:10.2f}{N / peer_sp / 1e6:12.1f}")
    m = ddc.MatchedDDC()
    t = best_seconds(lambda: m.execute(x), REPS)
    print(f"{'MatchedDDC().execute':<34}{t / N * 1e9:10.2f}{N / t / 1e6:12.1f}")


if __name__ == "__main__":
    main()
