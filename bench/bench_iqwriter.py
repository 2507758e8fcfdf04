"""Capture writer: 2^24 complex64 samples written as a ci16 raw capture,
against numpy scaling, casting and tofile in the same run, and against the
machine's memory-copy bandwidth (a large np.copyto). Run by hand:
    PYTHONPATH=build/dev/stage python3 bench/bench_iqwriter.py
    PYTHONPATH=build/dev/stage python3 bench/bench_iqwriter.py /dev/shm
The files go to a temporary directory under the directory given (default: the
system's temporary directory); no fsync on either side. Ours and the peer run
alternately, best of several runs each, so both see the same load and the
same writeback state of the kernel.
"""
import os
import sys
import tempfile
import timeit

import numpy as np

from tessora.iqwriter import Writer

from benchutil import best_seconds, copy_seconds

N = 1 << 24


def best_pair(a, b, repeat=7):
    """Best times of a and b run alternately, so both see the same load."""
    ta, tb = [], []
    for _ in range(repeat):
        ta.append(timeit.timeit(a, number=1))
        tb.append(timeit.timeit(b, number=1))
    return min(ta), min(tb)


def main():
    rng = np.random.default_rng(1)
    x = (rng.uniform(-0.9, 0.9, N) + 1j * rng.uniform(-0.9, 0.9, N)).astype(np.complex64)
    nbytes = x.nbytes
    where = sys.argv[1] if len(sys.argv) > 1 else None
    with tempfile.TemporaryDirectory(dir=where) as d:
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
        t_ours, t_peer = best_pair(ours, peer)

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
        t_ours_b, t_peer_b = best_pair(ours_blocks, peer_blocks)

        t_copy = copy_seconds(nbytes)

        out = np.empty(N * 2, np.int16)
        out.fill(1)
        # The floor of any writer here: the 64 MiB file write on its own.
        t_file = best_seconds(lambda: out.tofile(peer_path), 7, warmup=False)

        w = Writer(os.devnull, 1e6, sample_type="ci16", sidecar=False)
        w.write(x)
        t_conv = best_seconds(lambda: w.write(x), 7, warmup=False)
        w.close()

        t_conv_peer = best_seconds(lambda: np.copyto(out, x.view(np.float32) * 32767, casting="unsafe"),
                                   7, warmup=False)

    copy_bw = nbytes / t_copy
    ours_bw = nbytes / t_ours
    print(f"{N} complex64 samples -> ci16 raw file ({nbytes >> 20} MiB in, {N * 4 >> 20} MiB out) "
          f"in {where or tempfile.gettempdir()}")
    print(f"  tessora Writer.write+close  {t_ours * 1e3:8.1f} ms  {ours_bw / 1e9:6.2f} GB/s of input")
    print(f"  numpy (x*32767).astype(int16).tofile  {t_peer * 1e3:8.1f} ms  "
          f"ratio {t_peer / t_ours:5.2f}x")
    print(f"  conversion alone (to {os.devnull}): tessora {t_conv * 1e3:.1f} ms, numpy scale+cast "
          f"{t_conv_peer * 1e3:.1f} ms, ratio {t_conv_peer / t_conv:5.2f}x, "
          f"{nbytes / t_conv / copy_bw:4.2f} of the copy bandwidth")
    print(f"  the file write alone (int16 array tofile): {t_file * 1e3:.1f} ms, so no writer "
          f"beats numpy by more than {t_peer / t_file:4.2f}x here")
    print(f"  in blocks of 2^16 samples: tessora {t_ours_b * 1e3:8.1f} ms, numpy {t_peer_b * 1e3:8.1f} "
          f"ms, ratio {t_peer_b / t_ours_b:5.2f}x, {nbytes / t_ours_b / copy_bw:4.2f} of the copy "
          f"bandwidth")
    print(f"  np.copyto of {nbytes >> 20} MiB: {t_copy * 1e3:8.1f} ms, {copy_bw / 1e9:6.2f} GB/s; "
          f"writer input rate = {ours_bw / copy_bw:4.2f} of the copy bandwidth")


if __name__ == "__main__":
    main()
