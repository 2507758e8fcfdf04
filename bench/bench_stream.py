"""Stream publishing throughput against a local nats-server, all in one run:

1. frames of 64 KiB and 1 MiB through a tessora PUB context (qv_pub_send_cf32)
   against a plain nats.c publish loop of the same messages (the same
   fragments for 1 MiB) and against nats-py publishing the same bytes;
2. StreamSink.send of 2^20 complex64 samples as ci16 against numpy doing the
   same conversion and nats-py publishing the result;
3. a large np.copyto, for the fraction of the machine's copy bandwidth.

Every measurement ends with a flush round trip, so the server has the data.
Run by hand after a build:
    PYTHONPATH=build/dev/stage python3 bench/bench_stream.py
"""
import asyncio
import ctypes as C
import ctypes.util
import pathlib
import shutil
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from stream_helpers import HEADER, EXT, SIGS  # noqa: E402

from tessora import iqsink  # noqa: E402

from benchutil import best_seconds, copy_bandwidth, start_nats  # noqa: E402

REPS = 5



def stream_lib():
    lib = C.CDLL(iqsink.__file__)
    for name, (res, args) in SIGS.items():
        if hasattr(lib, name):
            f = getattr(lib, name)
            f.restype, f.argtypes = res, args
    return lib


def nats_c():
    lib = C.CDLL(ctypes.util.find_library("nats"))
    lib.natsConnection_ConnectTo.argtypes = [C.POINTER(C.c_void_p), C.c_char_p]
    lib.natsConnection_Publish.argtypes = [C.c_void_p, C.c_char_p, C.c_void_p, C.c_int]
    lib.natsConnection_FlushTimeout.argtypes = [C.c_void_p, C.c_int64]
    lib.natsConnection_Destroy.argtypes = [C.c_void_p]
    return lib


def frame_messages(payload, count, max_payload):
    """The messages one frame becomes: itself, or its fragments."""
    n = len(payload)
    head = HEADER.pack(b"QVSTREAM", b"EEEI", 0x4643, 0, 2, 0, n, 0, 0, 1.0, 0.0, count)
    if n + 64 <= max_payload:
        return [head + payload]
    k = (max_payload - 88) // 8 * 8
    parts = []
    for i, off in enumerate(range(0, n, k)):
        chunk = payload[off:off + k]
        h = HEADER.pack(b"QVSTREAM", b"EEEI", 0x4643, 0, 2, 1, len(chunk), 0, 0, 1.0, 0.0,
                        len(chunk) // 8)
        parts.append(h + EXT.pack(i, -(-n // k), n, off) + chunk)
    return parts


class NatsPy:
    def __init__(self, url):
        import nats
        self.loop = asyncio.new_event_loop()
        self.nc = self.loop.run_until_complete(nats.connect(url))

    def publish_all(self, subject, messages, times):
        async def go():
            for _ in range(times):
                for m in messages:
                    await self.nc.publish(subject, m)
            await self.nc.flush()
        self.loop.run_until_complete(go())

    def close(self):
        self.loop.run_until_complete(self.nc.close())


def main():
    store = tempfile.mkdtemp()
    proc, url = start_nats(store)
    try:
        run(url)
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(store, ignore_errors=True)


def run(url):
    lib, nc_lib = stream_lib(), nats_c()
    pub = lib.qv_pub_create(f"{url}/bench".encode(), 0x4643)
    conn = C.c_void_p()
    assert nc_lib.natsConnection_ConnectTo(C.byref(conn), url.encode()) == 0
    py = NatsPy(url)
    max_payload = py.nc.max_payload

    copy_bw = copy_bandwidth(64 << 20, REPS)
    print(f"np.copyto bandwidth: {copy_bw / 1e9:.2f} GB/s")

    for size in (64 << 10, 1 << 20):
        frames = max(16, (256 << 20) // size)
        x = np.random.default_rng(1).standard_normal(size // 4).astype(np.float32)
        n = size // 8
        msgs = frame_messages(x.tobytes(), n, max_payload)
        bufs = [C.create_string_buffer(m, len(m)) for m in msgs]

        def ours():
            for _ in range(frames):
                assert lib.qv_pub_send_cf32(pub, x.ctypes.data, n, 1.0, 0.0) == 0
            assert lib.qv_pub_flush(pub, 10000) == 0

        def plain():
            for _ in range(frames):
                for b in bufs:
                    assert nc_lib.natsConnection_Publish(conn, b"iq.plain.CF32", b,
                                                         len(b) - 1) == 0
            assert nc_lib.natsConnection_FlushTimeout(conn, 10000) == 0

        t_ours = best_seconds(ours, REPS)
        t_plain = best_seconds(plain, REPS)
        t_py = best_seconds(lambda: py.publish_all("iq.py.CF32", msgs, frames), REPS)
        rate = frames * size / t_ours
        print(f"{size >> 10:5d} KiB frames ({len(msgs)} message(s) each): tessora "
              f"{rate / 1e9:.2f} GB/s ({rate / copy_bw:.2f} of copy bandwidth); "
              f"vs nats.c loop {t_plain / t_ours:.2f}x; vs nats-py {t_py / t_ours:.2f}x")

    # StreamSink.send as ci16 against numpy conversion + nats-py
    iq = (np.random.default_rng(2).standard_normal(1 << 21).astype(np.float32) * 0.3
          ).view(np.complex64)
    blocks = 64

    def sink_send():
        # the sink's context is private: its drain is the end-of-run round trip
        sink = iqsink.StreamSink(f"{url}/sink", "ci16")
        t0 = time.perf_counter()
        for _ in range(blocks):
            assert sink.send(iq, 1e6, 0.0) == 0
        sink.drain(30000)
        el = time.perf_counter() - t0
        sink.close()
        return el

    def numpy_send():
        for _ in range(blocks):
            v = np.clip(iq.view(np.float32) * np.float32(32768), -32768, 32767)
            ints = np.trunc(v + np.copysign(np.float32(0.49999997), v)).astype(np.int16)
            msgs = [HEADER.pack(b"QVSTREAM", b"EEEI", 0x4943, 0, 2, 0, 0, 0, 0, 1e6, 0.0, 0)
                    + m for m in split(ints.tobytes(), max_payload - 64)]
            py.publish_all("iq.pysink.CI16", msgs, 1)

    t_sink = min(sink_send() for _ in range(REPS))
    t_np = best_seconds(numpy_send, REPS)
    rate = blocks * len(iq) * 8 / t_sink
    print(f"StreamSink.send 2^20 complex64 -> ci16: {blocks * len(iq) / t_sink / 1e6:.1f} "
          f"Msamples/s ({rate / copy_bw:.2f} of copy bandwidth, input bytes); vs numpy + "
          f"nats-py {t_np / t_sink:.2f}x")

    # the conversion alone: a drained sink converts, then its publish is refused (-9)
    idle = iqsink.StreamSink(f"{url}/idle", "ci16")
    idle.drain(2000)
    t_conv = best_seconds(lambda: idle.send(iq, 1e6, 0.0), REPS)
    idle.close()

    def numpy_convert():
        v = np.clip(iq.view(np.float32) * np.float32(32768), -32768, 32767)
        np.trunc(v + np.copysign(np.float32(0.49999997), v)).astype(np.int16)

    t_npconv = best_seconds(numpy_convert, REPS)
    print(f"  conversion alone (2^20 samples to ci16 with peak and clip figures): "
          f"{t_conv * 1e3:.2f} ms, numpy {t_npconv * 1e3:.2f} ms: {t_npconv / t_conv:.1f}x")
    py.close()
    lib.qv_pub_destroy(pub)
    nc_lib.natsConnection_Destroy(conn)


def split(data, k):
    return [data[i:i + k] for i in range(0, len(data), k)]


if __name__ == "__main__":
    main()
