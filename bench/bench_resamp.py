"""Polyphase resampler block-form throughput against two peers, in one run:
liquid-dsp resamp_crcf_execute_block (semi-length 10, 4096 filters, 60 dB) and
scipy.signal.resample_poly at the nearest rational ratio.

Run by hand after a developer build (scripts/dev-test), e.g.
    PYTHONPATH=build/dev/stage python3 bench/bench_resamp.py
The resampler is reached through the exported C symbols of the built ddc
module.
"""

import ctypes
import ctypes.util
import sys
from fractions import Fraction

import numpy as np
from scipy.signal import resample_poly

from benchutil import best_seconds

BLOCK = 1 << 16
REPS = 30


def find_tessora_lib():
    import tessora.ddc

    return tessora.ddc.__file__


def load_ours(path):
    lib = ctypes.CDLL(path)
    lib.resamp_create.restype = ctypes.c_void_p
    lib.resamp_create.argtypes = [ctypes.c_double]
    lib.resamp_destroy.argtypes = [ctypes.c_void_p]
    lib.resamp_execute.restype = ctypes.c_size_t
    lib.resamp_execute.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                   ctypes.c_void_p, ctypes.c_size_t]
    return lib


def load_liquid():
    name = ctypes.util.find_library("liquid") or "libliquid.so"
    lib = ctypes.CDLL(name)
    lib.resamp_crcf_create.restype = ctypes.c_void_p
    lib.resamp_crcf_create.argtypes = [ctypes.c_float, ctypes.c_uint, ctypes.c_float,
                                       ctypes.c_float, ctypes.c_uint]
    lib.resamp_crcf_destroy.argtypes = [ctypes.c_void_p]
    lib.resamp_crcf_execute_block.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint,
                                              ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint)]
    return lib


def ns_per_input(run):
    return best_seconds(run, 3, number=REPS) / BLOCK * 1e9


def main():
    ours = load_ours(sys.argv[1] if len(sys.argv) > 1 else find_tessora_lib())
    liquid = load_liquid()
    rng = np.random.default_rng(1)
    x = (rng.standard_normal(BLOCK) + 1j * rng.standard_normal(BLOCK)).astype(np.complex64) * 0.3
    y = np.empty(2 * BLOCK + 64, np.complex64)
    ny = ctypes.c_uint(0)

    print(f"{'rate':>6} {'tessora ns/in':>14} {'liquid ns/in':>13} {'x liquid':>9} "
          f"{'scipy ns/in':>12} {'x scipy':>8}  scipy ratio")
    for rate in (0.7, 1.5):
        q = ours.resamp_create(rate)
        t_ours = ns_per_input(lambda: ours.resamp_execute(q, x.ctypes.data, BLOCK, y.ctypes.data, y.size))
        ours.resamp_destroy(q)

        lq = liquid.resamp_crcf_create(rate, 10, 0.45 * min(rate, 1.0), 60.0, 4096)
        t_liq = ns_per_input(lambda: liquid.resamp_crcf_execute_block(lq, x.ctypes.data, BLOCK,
                                                                      y.ctypes.data, ctypes.byref(ny)))
        liquid.resamp_crcf_destroy(lq)

        frac = Fraction(rate).limit_denominator(64)
        t_sp = ns_per_input(lambda: resample_poly(x, frac.numerator, frac.denominator))

        print(f"{rate:6.2f} {t_ours:14.2f} {t_liq:13.2f} {t_liq / t_ours:9.2f} "
              f"{t_sp:12.2f} {t_sp / t_ours:8.2f}  {frac.numerator}/{frac.denominator}")


if __name__ == "__main__":
    main()
