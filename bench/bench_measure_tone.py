"""ToneMeasure.analyze on a 65536-sample capture against the power spectrum it
is built on alone (the psd core through ctypes with the same frame length,
Kaiser window, padding and read-out), in one run: the analysis overhead. The
peer for the spectrum itself is scipy.signal.welch with the same parameters.

Run by hand after a developer build:  python3 bench/bench_measure_tone.py
(TESSORA_BUILD selects the build directory, default build/dev.)"""

import ctypes as C
import os
import pathlib
import sys

import numpy as np
import scipy.signal

from benchutil import best_seconds

ROOT = pathlib.Path(__file__).resolve().parent.parent
CAPTURE = 65536
REPS = 31


def main():
    sys.path.insert(0, str(ROOT / os.environ.get("TESSORA_BUILD", "build/dev") / "stage"))
    from tessora import measure
    lib = C.CDLL(measure.__file__)
    P, Z = C.c_void_p, C.c_size_t
    lib.psd_create.restype = P
    lib.psd_create.argtypes = [Z, C.c_uint32, Z, C.c_uint64, C.c_uint32, C.c_double, C.c_float,
                               C.c_double, C.c_double]
    lib.psd_destroy.argtypes = [P]
    lib.psd_reset.argtypes = [P]
    lib.psd_accumulate_real.restype = C.c_uint64
    lib.psd_accumulate_real.argtypes = [P, P, Z]
    lib.psd_power_onesided.restype = Z
    lib.psd_power_onesided.argtypes = [P, Z, P, Z]
    lib.kaiser_window.argtypes = [P, Z, C.c_float]

    k = np.arange(CAPTURE)
    rng = np.random.default_rng(0)
    x = (0.9 * np.cos(2 * np.pi * 0.1234 * k) + 1e-4 * rng.standard_normal(CAPTURE)).astype(
        np.float32)
    print(f"ToneMeasure.analyze on {CAPTURE} float32 samples vs the psd alone "
          f"(and scipy.signal.welch {scipy.__version__})")
    print(f"{'n':>6} {'nfft':>6} {'analyze ms':>11} {'psd ms':>8} {'overhead':>9} "
          f"{'welch ms':>9} {'welch/psd':>9}")
    for n in (1024, 4096, 8192, 16384, 65536):
        t = measure.ToneMeasure(n=n)
        p = lib.psd_create(n, 1, 2, 0, 0, 1.0, t.beta, 1.0, 0.0)
        out = np.empty(t.nfft // 2 + 1, np.float32)

        def spectrum():
            lib.psd_reset(p)
            lib.psd_accumulate_real(p, x.ctypes.data, x.size)
            lib.psd_power_onesided(p, out.size, out.ctypes.data, out.size)

        w = np.zeros(n, np.float32)
        lib.kaiser_window(w.ctypes.data, n, np.float32(t.beta))

        def peer():
            scipy.signal.welch(x, window=w, nperseg=n, noverlap=0, nfft=t.nfft, detrend=False,
                               scaling="spectrum")

        t_an = best_seconds(lambda: t.analyze(x), REPS)
        t_psd = best_seconds(spectrum, REPS)
        t_peer = best_seconds(peer, REPS)
        print(f"{n:>6} {t.nfft:>6} {t_an * 1e3:>11.3f} {t_psd * 1e3:>8.3f} "
              f"{t_an / t_psd - 1:>8.1%} {t_peer * 1e3:>9.3f} {t_peer / t_psd:>8.1f}x")
        lib.psd_destroy(p)


if __name__ == "__main__":
    main()
