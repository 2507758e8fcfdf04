"""Capture reader: 2^24 ci16 samples read to unit-scale complex64 from a raw,
a BLUE and a SigMF capture, against numpy
(np.fromfile(...).astype(np.float32) / 32768) in the same run, and against the
machine's memory-copy bandwidth (a large np.copyto); and 2^20 rows of a CSV
capture against np.loadtxt. Run by hand:
    PYTHONPATH=build/dev/stage python3 bench/bench_iqreader.py
The files sit in a temporary directory, so both sides read from the page cache.
"""
import os
import tempfile

import numpy as np

from tessora.iqreader import Reader
from tessora.iqwriter import Writer

from benchutil import best_seconds, copy_bandwidth

N = 1 << 24


def main():
    rng = np.random.default_rng(1)
    x = (rng.uniform(-0.9, 0.9, N) + 1j * rng.uniform(-0.9, 0.9, N)).astype(np.complex64)
    out = np.empty(N, np.complex64)
    copy_bw = 2 * copy_bandwidth(N * 8)               # bytes read + written per second
    print(f"memory copy (np.copyto, {N * 8 >> 20} MiB): {copy_bw / 1e9:.2f} GB/s")
    with tempfile.TemporaryDirectory() as d:
        paths = {"raw": os.path.join(d, "c.raw"), "blue": os.path.join(d, "c.blue"),
                 "sigmf": os.path.join(d, "c.sigmf-data")}
        for ftype, path in paths.items():
            with Writer(path, 1e6, ftype, "ci16", sidecar=False) as w:
                w.write(x)
        offsets = {"raw": 0, "blue": 512, "sigmf": 0}
        for ftype, path in paths.items():
            off = offsets[ftype]

            def peer():
                return (np.fromfile(path, np.int16, count=2 * N, offset=off)
                        .astype(np.float32) / 32768).view(np.complex64)

            def ours():
                with Reader(path, "ci16") as r:
                    return r.read(N)

            def ours_out():
                with Reader(path, "ci16") as r:
                    return r.read(N, out=out)

            B = 1 << 16                               # streaming: blocks of 2^16 samples

            def peer_blocks():
                with open(path, "rb") as f:
                    f.seek(off)
                    for _ in range(N // B):
                        (np.fromfile(f, np.int16, count=2 * B).astype(np.float32) / 32768
                         ).view(np.complex64)

            def ours_blocks():
                with Reader(path, "ci16") as r:
                    for _ in range(N // B):
                        r.read(B)

            assert np.array_equal(ours(), peer())
            t_peer, t_ours, t_out = (best_seconds(fn, 7, warmup=False) for fn in (peer, ours, ours_out))
            moved = N * 4 + N * 8                         # file bytes in, complex64 out
            print(f"{ftype:5s} ci16 -> complex64, 2^24 samples: numpy {t_peer * 1e3:7.1f} ms, "
                  f"Reader.read {t_ours * 1e3:6.1f} ms ({t_peer / t_ours:4.1f}x), "
                  f"read(out=) {t_out * 1e3:6.1f} ms ({t_peer / t_out:4.1f}x, "
                  f"{moved / t_out / copy_bw:.2f} of copy bandwidth)")
            t_pb, t_ob = (best_seconds(fn, 7, warmup=False) for fn in (peer_blocks, ours_blocks))
            print(f"{'':5s} in blocks of 2^16: numpy {t_pb * 1e3:7.1f} ms, Reader.read "
                  f"{t_ob * 1e3:6.1f} ms ({t_pb / t_ob:4.1f}x, {moved / t_ob / copy_bw:.2f} of copy "
                  f"bandwidth)")
        csv(d, x[:N_CSV])


N_CSV = 1 << 20


def csv(d, x):
    """A CSV capture as the writer prints it, read whole and in blocks."""
    path = os.path.join(d, "c.csv")
    with Writer(path, 1e6, "csv", "cf32", sidecar=False) as w:
        w.write(x)

    def peer():
        return np.loadtxt(path, delimiter=",", dtype=np.float32).view(np.complex64).ravel()

    def ours():
        with Reader(path) as r:
            return r.read(N_CSV + 1)          # one past the end: the read meets the end

    def ours_blocks():
        with Reader(path) as r:
            while len(r.read(1 << 16)):
                pass

    assert np.array_equal(ours(), peer())
    t_peer, t_ours, t_blocks = (best_seconds(fn, 5, warmup=False)
                                for fn in (peer, ours, ours_blocks))
    print(f"csv   cf32 -> complex64, 2^20 rows: np.loadtxt {t_peer * 1e3:7.1f} ms, Reader.read "
          f"{t_ours * 1e3:6.1f} ms ({t_peer / t_ours:4.1f}x), in blocks of 2^16 "
          f"{t_blocks * 1e3:6.1f} ms ({t_peer / t_blocks:4.1f}x)")


if __name__ == "__main__":
    main()
