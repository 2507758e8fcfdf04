"""MpskReceiver.steps (QPSK, 8 samples per symbol) on 2^20 samples against a
liquid-dsp receiver of the same shape: msresamp_crcf to k samples per symbol,
symsync_crcf (RRC polyphase matched filter and timing loop, 32 filters), a PLL
on nco_crcf driven by modemcf's phase error, modemcf QPSK decisions. Both see
the same RRC-shaped QPSK with carrier, timing and clock offsets at Es/N0 10 dB.
Also the fraction of the machine's memory-copy bandwidth (np.copyto of 2^26
complex64) that the receiver's input stream reaches.

Run by hand after a developer build:
    PYTHONPATH=build/dev/stage python3 bench/bench_track_receiver.py
"""
import ctypes
import math
import pathlib
import subprocess
import tempfile
import time

import numpy as np

from tessora import track

from benchutil import copy_bandwidth

ROOT = pathlib.Path(__file__).resolve().parent
N = 1 << 20
SPS = 8
REPS = 5


def rrc(t, beta):
    t = np.where(np.abs(t) < 1e-9, 1e-9, t)
    return ((np.sin(np.pi * t * (1 - beta)) + 4 * beta * t * np.cos(np.pi * t * (1 + beta)))
            / (np.pi * t * (1 - (4 * beta * t) ** 2)))


def waveform(beta=0.35, span=8, seed=1):
    rng = np.random.default_rng(seed)
    n_sym = N // SPS + 2 * span + 16
    a = np.exp(1j * (np.pi / 4 + np.pi / 2 * rng.integers(0, 4, n_sym)))
    t = (np.arange(N) * (1 + 50e-6) - 0.4) / SPS + span + 1
    k0 = np.floor(t).astype(int)
    x = sum(a[k0 + d] * rrc(t - k0 - d, beta) for d in range(-span, span + 1)) / np.sqrt(SPS)
    x = x + np.sqrt(0.05) * (rng.standard_normal(N) + 1j * rng.standard_normal(N))
    return (x * np.exp(2j * np.pi * 2e-4 * np.arange(N))).astype(np.complex64)


def load_liquid(tmp):
    so = pathlib.Path(tmp) / "liquid_chain.so"
    subprocess.run(["gcc", "-O3", "-march=native", "-shared", "-fPIC",
                    str(ROOT / "bench_track_receiver_liquid.c"), "-lliquid", "-lm", "-o", str(so)],
                   check=True)
    lib = ctypes.CDLL(str(so))
    vp, f, u = ctypes.c_void_p, ctypes.c_float, ctypes.c_uint
    lib.chain_create.restype = vp
    lib.chain_create.argtypes = [f, u, u, f, f, f]
    lib.chain_run.restype = u
    lib.chain_run.argtypes = [vp, vp, u, vp, vp]
    lib.chain_destroy.argtypes = [vp]
    return lib


def main():
    x = waveform()
    copy_bw = copy_bandwidth(8 << 26, REPS)
    print(f"memory copy: {copy_bw / 1e9:.1f} GB/s (np.copyto, 2^26 complex64)")
    with tempfile.TemporaryDirectory() as tmp:
        lib = load_liquid(tmp)
        out = np.empty(N, np.complex64)
        idx = np.empty(N, np.uint32)

        def liquid(k):
            def run():
                c = lib.chain_create(SPS, k, 8, 0.35, 0.01, 0.01)
                lib.chain_run(c, x.ctypes.data, N, out.ctypes.data, idx.ctypes.data)
                lib.chain_destroy(c)
            return run

        def ours(**kw):
            def run():
                with track.MpskReceiver(m=4, sps=SPS, **kw) as rx:
                    rx.steps(x)
            return run

        runners = {
            "liquid msresamp->symsync(k=2,m=8,RRC)->PLL->modemcf": liquid(2),
            "liquid msresamp->symsync(k=8,m=8,RRC)->PLL->modemcf": liquid(8),
            "MpskReceiver defaults (iandd, m_out 8)": ours(),
            "MpskReceiver rrc span 8, m_out 2": ours(pulse="rrc", m_out=2),
            "MpskReceiver rrc span 8, m_out 8": ours(pulse="rrc"),
        }
        # Rounds over all runners, best of each: a shared machine's load then
        # weighs on every contender alike.
        best = {name: math.inf for name in runners}
        for fn in runners.values():
            fn()
        for _ in range(2 * REPS):
            for name, fn in runners.items():
                t0 = time.perf_counter()
                fn()
                best[name] = min(best[name], time.perf_counter() - t0)
        names = list(runners)
        k2, k8 = best[names[0]], best[names[1]]
        for name in names:
            t = best[name]
            line = f"{name:<54s} {N / t / 1e6:7.2f} Msample/s"
            if name.startswith("MpskReceiver"):
                line += (f"  x{k2 / t:5.2f} vs liquid k=2, x{k8 / t:5.2f} vs k=8; "
                         f"{x.nbytes / t / copy_bw * 100:5.2f}% of copy bandwidth")
            print(line)

if __name__ == "__main__":
    main()
