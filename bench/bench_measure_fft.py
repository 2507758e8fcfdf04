"""fft_execute_cf32 against named peers, in one run:
  - the raw FFTW call it wraps (native, bench_measure_fft.cpp): overhead
  - numpy.fft.fft on the same complex64 frame (tessora called through ctypes,
    so both sides pay a Python call)
Run by hand after a developer build:  python3 bench/bench_measure_fft.py
(TESSORA_BUILD selects the build directory, default build/dev.)"""

import ctypes
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

from benchutil import best_seconds

ROOT = pathlib.Path(__file__).resolve().parent.parent
FLAGS = ["-std=c++20", "-O3", "-march=native", "-fno-fast-math", "-ffp-contract=off",
         "-fno-strict-aliasing", "-fno-math-errno"]


def run_native():
    with tempfile.TemporaryDirectory() as tmp:
        exe = pathlib.Path(tmp) / "bench_measure_fft"
        cmd = ["g++", *FLAGS, f"-I{ROOT / 'src'}", str(ROOT / "bench" / "bench_measure_fft.cpp"),
               str(ROOT / "src" / "measure" / "fft_core.cpp"), "-lfftw3f", "-lfftw3", "-o", str(exe)]
        subprocess.run(cmd, check=True)
        subprocess.run([str(exe)], check=True)


def main():
    run_native()
    build = os.environ.get("TESSORA_BUILD", "build/dev")
    sys.path.insert(0, str(ROOT / build / "stage"))
    import tessora.measure
    lib = ctypes.CDLL(tessora.measure.__file__)
    lib.fft_create.restype = ctypes.c_void_p
    lib.fft_create.argtypes = [ctypes.c_size_t, ctypes.c_int, ctypes.c_int]
    lib.fft_destroy.argtypes = [ctypes.c_void_p]
    ex = lib.fft_execute_cf32
    ex.restype = ctypes.c_size_t
    ex.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                   ctypes.c_size_t]
    print(f"\nfft_execute_cf32 (ctypes call) vs numpy {np.__version__} numpy.fft.fft, complex64")
    rng = np.random.default_rng(1)
    for n in (1024, 65536):
        x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
        out = np.empty(n, np.complex64)
        f = lib.fft_create(n, -1, 1)
        px, po = x.ctypes.data, out.ctypes.data
        ex(f, px, n, po, n)
        ref = np.fft.fft(x)
        assert np.linalg.norm(out - ref) / np.linalg.norm(ref) < 1e-5
        number = 2000 if n <= 4096 else 100
        t_ours = best_seconds(lambda: ex(f, px, n, po, n), 7, warmup=False, number=number)
        t_np = best_seconds(lambda: np.fft.fft(x), 7, warmup=False, number=number)
        print(f"n={n:6d}  tessora {t_ours * 1e6:8.2f} us  numpy {t_np * 1e6:8.2f} us  "
              f"speed-up {t_np / t_ours:5.1f}x  (numpy result dtype {ref.dtype})")
        lib.fft_destroy(f)


if __name__ == "__main__":
    main()
