"""Averaged power spectrum of 2^22 complex64 samples: the psd core (through
ctypes) against scipy.signal.welch with the same frames, Kaiser window, nfft
and scaling, in one run; also the fraction of the machine's memory-copy
bandwidth (a large np.copyto) the psd streams its input at.

Run by hand after a developer build:  python3 bench/bench_measure_psd.py
(TESSORA_BUILD selects the build directory, default build/dev.)"""

import os
import pathlib
import sys

import numpy as np
import scipy
import scipy.signal

from benchutil import best_seconds, copy_bandwidth, psd_lib

ROOT = pathlib.Path(__file__).resolve().parent.parent
N_SAMPLES = 1 << 22
REPS = 7


def load():
    sys.path.insert(0, str(ROOT / os.environ.get("TESSORA_BUILD", "build/dev") / "stage"))
    import tessora.measure
    return psd_lib(tessora.measure.__file__)


def main():
    lib = load()
    rng = np.random.default_rng(0)
    x = (rng.standard_normal(N_SAMPLES) + 1j * rng.standard_normal(N_SAMPLES)).astype(
        np.complex64)
    bw = copy_bandwidth(1 << 26, REPS)
    print(f"scipy {scipy.__version__}, numpy {np.__version__}; {N_SAMPLES} complex64 samples, "
          f"memcpy bandwidth {bw / 1e9:.1f} GB/s (np.copyto of 64 MiB)")
    print(f"{'n':>6} {'pad':>3} {'nfft':>6} {'psd ms':>8} {'welch ms':>9} {'ratio':>6} "
          f"{'GB/s':>6} {'of memcpy':>9}")
    beta = 9.0
    for n, pad in ((1024, 1), (4096, 1), (4096, 2), (8192, 2), (65536, 1)):
        p = lib.psd_create(n, 1, pad, 0, 0, 1.0, beta, 1.0, 0.0)
        nfft = 1
        while nfft < n * pad:
            nfft *= 2
        out = np.empty(nfft, np.float32)

        def ours():
            lib.psd_reset(p)
            lib.psd_accumulate(p, x.ctypes.data, x.size)
            lib.psd_power_twosided(p, nfft, out.ctypes.data, nfft)

        w = np.zeros(n, np.float32)
        lib.kaiser_window(w.ctypes.data, n, beta)

        def peer():
            scipy.signal.welch(x, fs=1.0, window=w, nperseg=n, noverlap=0, nfft=nfft,
                               detrend=False, return_onesided=False, scaling="spectrum")

        t_ours, t_peer = best_seconds(ours, REPS), best_seconds(peer, REPS)
        rate = x.nbytes / t_ours
        print(f"{n:>6} {pad:>3} {nfft:>6} {t_ours * 1e3:>8.2f} {t_peer * 1e3:>9.2f} "
              f"{t_peer / t_ours:>5.1f}x {rate / 1e9:>6.2f} {rate / bw:>8.1%}")
        lib.psd_destroy(p)


if __name__ == "__main__":
    main()
