"""Capture writer: 2^24 complex64 samples written as a ci16 raw capture,
against numpy scaling, casting and tofile in the same run, and against the
machine's memory-copy bandwidth (a large np.copyto). Run by hand:
    PYTHONPATH=build/dev/stage python3 bench/bench_iqwriter.py
The files go to a temporary directory (page cache, no fsync on either side).
"""
import os
import tempfile
import timeit

import numpy as np

from tessora.iqwriter import Writer

N = 1 << 24


def best(fn, repeat=7):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def main():
    rng = np.random.default_rng(1)
    x = (rng.uniform(-0.9, 0.9, N) + 1j * rng.uniform(-0.9, 0.9, N)).astype(np.complex64)
    nbytes = x.nbytes
    with tempfile.TemporaryDirectory() as d:
        ours_path = os.path.join(d, "ours.raw")
        peer_path = os.path.join(d, "peer.raw")

        def ours():
            with Writer(ours_path, 1e6, sample_type="ci16", sidecar=False) as w:
                w.write(x)

        def peer():
            (x.view(np.float32) * 32767).astype(np.int16).tofile(peer_path)

        ours()
        peer()
        assert os.path.getsize(ours_path) == os.path.getsize(peer_path) == N * 4
        t_ours = best(ours)
        t_peer = best(peer)

        # Streaming: one open capture, blocks of 2^16 samples appended.
        B = 1 << 16

        def ours_blocks():
            with Writer(ours_path, 1e6, sample_type="ci16", sidecar=False) as w:
                for i in range(0, N, B):
                    w.write(x[i:i + B])

        def peer_blocks():
            with open(peer_path, "wb") as f:
                for i in range(0, N, B):
                    (x[i:i + B].view(np.float32) * 32767).astype(np.int16).tofile(f)

        ours_blocks()
        peer_blocks()
        assert os.path.getsize(ours_path) == os.path.getsize(peer_path) == N * 4
        t_ours_b = best(ours_blocks)
        t_peer_b = best(peer_blocks)

        src = np.ones(nbytes, np.uint8)
        dst = np.empty_like(src)
        t_copy = best(lambda: np.copyto(dst, src))

        out = np.empty(N * 2, np.int16)
        t_conv_peer = best(lambda: np.copyto(out, x.view(np.float32) * 32767, casting="unsafe"))

    copy_bw = nbytes / t_copy
    ours_bw = nbytes / t_ours
    print(f"{N} complex64 samples -> ci16 raw file ({nbytes >> 20} MiB in, {N * 4 >> 20} MiB out)")
    print(f"  tessora Writer.write+close  {t_ours * 1e3:8.1f} ms  {ours_bw / 1e9:6.2f} GB/s of input")
    print(f"  numpy (x*32767).astype(int16).tofile  {t_peer * 1e3:8.1f} ms  "
          f"ratio {t_peer / t_ours:5.2f}x")
    print(f"  (numpy scale+cast alone, no file: {t_conv_peer * 1e3:.1f} ms)")
    print(f"  in blocks of 2^16 samples: tessora {t_ours_b * 1e3:8.1f} ms, numpy {t_peer_b * 1e3:8.1f} "
          f"ms, ratio {t_peer_b / t_ours_b:5.2f}x, {nbytes / t_ours_b / copy_bw:4.2f} of the copy "
          f"bandwidth")
    print(f"  np.copyto of {nbytes >> 20} MiB: {t_copy * 1e3:8.1f} ms, {copy_bw / 1e9:6.2f} GB/s; "
          f"writer input rate = {ours_bw / copy_bw:4.2f} of the copy bandwidth")


if __name__ == "__main__":
    main()
