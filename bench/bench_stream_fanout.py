"""Work-queue fan-out and publish/subscribe throughput against a local
nats-server with JetStream, all in one run:

1. the fan-out of examples/fan_out.py (push blocks of a QPSK capture, workers
   pull, down-convert, receive, publish bits, ack; a subscriber collects) with
   1, 2 and 4 worker processes: blocks per second and the ratio to 1 worker.
   Worker start-up is not timed: the clock starts once every worker's Puller
   is open and stops when the last bits frame is in;
2. publish -> subscribe of cf32 frames, StreamSink.send into a Subscriber
   that hands out numpy arrays, against nats-py publishing the same frames
   into a nats-py subscription that parses the header and makes the same
   arrays (np.frombuffer, copied): the ratio of nats-py's time to ours.

The ratios depend on the free cores: run it on an idle machine. By hand,
after a build:
    PYTHONPATH=build/dev/stage python3 bench/bench_stream_fanout.py
"""
import asyncio
import multiprocessing
import os
import pathlib
import shutil
import struct
import sys
import tempfile
import threading
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
import fan_out  # noqa: E402

from tessora import stream  # noqa: E402
from tessora.wfm import StreamSink  # noqa: E402

from benchutil import start_nats  # noqa: E402

HEADER = struct.Struct("<8s4sHHHHIQQddQ")
BLOCKS = 48


def timed_worker(blocks_ep, bits_ep, ready):
    with stream.Puller(blocks_ep) as q, StreamSink(bits_ep, "ci8") as out:
        ready.set()
        for frame in q:
            bits = fan_out.receive_block(frame.samples)
            out.send((0.5 * fan_out.qpsk(bits)).astype(np.complex64), frame.fs, float(frame.seq))
            frame.ack()
        out.send_eos()
        out.drain()


def fan_out_seconds(url, blocks, workers, run):
    mp = multiprocessing.get_context("spawn")
    blocks_ep, bits_ep = f"{url}/bench{run}", f"{url}/bench{run}.bits"
    readies = [mp.Event() for _ in range(workers)]
    procs = [mp.Process(target=timed_worker, args=(blocks_ep, bits_ep, r)) for r in readies]
    with stream.Subscriber(bits_ep) as sub, stream.Pusher(blocks_ep, "ci16") as push:
        for p in procs:
            p.start()
        for r in readies:
            r.wait()

        def feed():
            for b in blocks:
                push.push(b, 1e6, 0.0)
            for _ in procs:
                push.end()

        t0 = time.perf_counter()
        feeder = threading.Thread(target=feed)
        feeder.start()
        got = ends = 0
        while ends < workers:
            if sub.recv() is None:
                ends += 1
            else:
                got += 1
        elapsed = time.perf_counter() - t0
        feeder.join()
    for p in procs:
        p.join()
    assert got == len(blocks), (got, len(blocks))
    return elapsed


class NatsPy:
    def __init__(self, url):
        import nats
        self.loop = asyncio.new_event_loop()
        self.nc = self.loop.run_until_complete(nats.connect(url))

    def round(self, subject, messages):
        """Publishes messages and waits until a subscription of its own has
        turned each into a numpy array, as Subscriber does."""
        got = []
        done = asyncio.Event()

        async def on_msg(msg):
            d = msg.data
            h = HEADER.unpack_from(d)
            got.append(np.frombuffer(d, np.complex64, h[11], 64).copy())
            if len(got) == len(messages):
                done.set()

        async def go():
            sub = await self.nc.subscribe(subject, cb=on_msg, pending_bytes_limit=-1,
                                          pending_msgs_limit=-1)
            await self.nc.flush()
            for m in messages:
                await self.nc.publish(subject, m)
            await done.wait()
            await sub.unsubscribe()

        self.loop.run_until_complete(go())
        return got

    def close(self):
        self.loop.run_until_complete(self.nc.close())


def pubsub(url, samples, frames, reps=5):
    x = (np.random.default_rng(1).standard_normal((samples, 2)) @ [1, 1j]).astype(np.complex64)
    ep = f"{url}/pubsub{samples}"

    def ours():
        with stream.Subscriber(ep) as sub, StreamSink(ep) as sink:
            got = []
            t = threading.Thread(target=lambda: got.extend(sub.recv() for _ in range(frames)))
            t0 = time.perf_counter()
            t.start()
            for _ in range(frames):
                assert sink.send(x, 1e6, 0.0) == 0
            t.join()
            el = time.perf_counter() - t0
        assert len(got) == frames and np.array_equal(got[-1].samples, x)
        return el

    msg = HEADER.pack(b"QVSTREAM", b"EEEI", 0x4643, 0, 2, 0, x.nbytes, 0, 0, 1e6, 0.0,
                      samples) + x.tobytes()
    py = NatsPy(url)

    def theirs():
        t0 = time.perf_counter()
        got = py.round(f"iq.py{samples}.CF32", [msg] * frames)
        el = time.perf_counter() - t0
        assert len(got) == frames and np.array_equal(got[-1], x)
        return el

    t_ours = min(ours() for _ in range(reps))
    t_py = min(theirs() for _ in range(reps))
    py.close()
    return t_ours, t_py


def main():
    store = tempfile.mkdtemp()
    proc, url = start_nats(store, jetstream=True)
    try:
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "qpsk.sigmf-data")
            fan_out.make_capture(path, BLOCKS)
            blocks = [b for b, _, _ in fan_out.read_blocks(path)]
        t0 = time.perf_counter()
        for b in blocks[:8]:
            fan_out.receive_block(b)
        one = (time.perf_counter() - t0) / 8
        print(f"fan-out of {BLOCKS} blocks of {fan_out.BLOCK} samples (one block takes "
              f"{one * 1e3:.1f} ms to receive in this process; {os.cpu_count()} CPUs)")
        with stream.Pusher(f"{url}/alone", "ci16") as push:
            t0 = time.perf_counter()
            for b in blocks:
                push.push(b, 1e6, 0.0)
            alone = time.perf_counter() - t0
        print(f"  pushing alone (each frame stored before the next): {BLOCKS / alone:6.1f} "
              f"blocks/s, the ceiling of one reader")
        base = None
        for run, workers in enumerate((1, 2, 4)):
            t = min(fan_out_seconds(url, blocks, workers, f"{run}-{k}") for k in range(2))
            base = base or t
            print(f"  {workers} worker(s): {BLOCKS / t:6.1f} blocks/s, "
                  f"{base / t:.2f}x the throughput of 1 worker")
        for samples, frames in ((8192, 400), (65536, 60)):
            t_ours, t_py = pubsub(url, samples, frames)
            rate = frames * samples * 8 / t_ours
            print(f"publish -> subscribe, {frames} cf32 frames of {samples} samples: tessora "
                  f"{rate / 1e6:.0f} MB/s; vs nats-py {t_py / t_ours:.2f}x")
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(store, ignore_errors=True)


if __name__ == "__main__":
    main()
