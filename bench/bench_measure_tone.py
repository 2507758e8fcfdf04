"""ToneMeasure.analyze on a 65536-sample capture against the power spectrum it
is built on alone (the psd core through ctypes with the same frame length,
Kaiser window, padding and read-out), in one run: the analysis overhead. The
peer for the spectrum itself is scipy.signal.welch with the same parameters.

Run by hand after a developer build:  python3 bench/bench_measure_tone.py
(TESSORA_BUILD selects the build directory, default build/dev.)"""

import os
import pathlib
import sys

import numpy as np
import scipy.signal

from benchutil import best_seconds, psd_lib

ROOT = pathlib.Path(__file__).resolve().parent.parent
CAPTURE = 65536
REPS = 31


def main():
    sys.path.insert(0, str(ROOT / os.environ.get("TESSORA_BUILD", "build/dev") / "stage"))
    from tessora import measure
    lib = psd_lib(measure.__file__)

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
