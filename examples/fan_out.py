"""Fan a capture out to worker processes through a NATS work queue.

A reader process cuts a QPSK capture into blocks and pushes them to a
JetStream work queue (tessora.stream.Pusher); each of N worker processes pulls
blocks (Puller), brings each to baseband and receives it into bits (DDC and
MpskReceiver, the chain of first_chain.py), publishes the bits (StreamSink),
and only then acknowledges the block; a collector (Subscriber) joins the bits
in block order.

Each block is received by a fresh DDC and receiver, so a worker needs nothing
from the blocks before it and any worker can take any block: that is what
lets the work spread. It also fixes what a correct run gives: the bits equal
those of one process that receives the same blocks one by one with fresh
objects (the reference below), whatever worker took which block. Any block
lost, taken twice, mixed up or changed on the way would show. Each fresh
receiver needs a few hundred symbols to lock, so the bit error rate is
counted from symbol SETTLE of each block on; a real receiver that must not
lose them would give each block an overlap with the one before instead.

Run everything on one machine (a nats-server with JetStream must run there):
    python examples/fan_out.py --server nats://127.0.0.1:4222 --workers 3
Workers on other machines pull from the same server:
    python examples/fan_out.py --worker --server nats://HOST:4222 --name NAME
while the run is told how many of them there are:
    python examples/fan_out.py --server nats://HOST:4222 --name NAME --workers 0 --remote 2
"""
import argparse
import multiprocessing
import os
import tempfile

import numpy as np

from tessora import ddc, iqreader, iqwriter, stream, track
from tessora.wfm import StreamSink

SPS, F_IF = 32, 0.2             # samples per symbol and IF (cycles/sample) in the capture
BLOCK = 1 << 17                 # samples per block: 4,096 symbols
SETTLE = 500                    # symbols a fresh receiver is given to lock
qpsk = lambda b: (1 - 2.0 * b[0::2]) + 1j * (1 - 2.0 * b[1::2])   # Gray: bit 1 flips a sign
unmap = lambda s: np.stack([s.real < 0, s.imag < 0], 1).ravel().astype(np.uint8)


def sent_bits(n_blocks):
    return np.random.default_rng(2).integers(0, 2, n_blocks * BLOCK // SPS * 2, dtype=np.uint8)


def make_capture(path, n_blocks):
    """A QPSK capture at an IF with noise (SNR 10 dB), as first_chain.py makes it."""
    rng = np.random.default_rng(3)
    sym = qpsk(sent_bits(n_blocks))
    iq = np.repeat(sym / 4, SPS) * np.exp(2j * np.pi * F_IF * np.arange(len(sym) * SPS))
    iq += 0.08 * (rng.standard_normal(len(iq)) + 1j * rng.standard_normal(len(iq)))
    with iqwriter.Writer(path, 1e6, "sigmf", "ci16", fc=433.92e6) as w:
        w.write(iq.astype(np.complex64))


def receive_block(iq):
    """Bits of one block, by a fresh down-converter and receiver."""
    with ddc.DDC(norm_freq=-F_IF, rate=0.25) as d, track.MpskReceiver(4, SPS * 0.25) as rx:
        return rx.bits(d.execute(iq))


def read_blocks(path):
    with iqreader.Reader(path) as r:
        while len(block := r.read(BLOCK)):
            yield block, r.fs, r.fc


def reader(path, blocks_ep, ends):
    """Pushes the capture block by block (ci16 carries a ci16 capture exactly);
    the Pusher's frame numbers 0, 1, ... are the block numbers. Then one end
    mark per worker."""
    with stream.Pusher(blocks_ep, "ci16") as push:
        for block, fs, fc in read_blocks(path):
            push.push(block, fs, fc)
        for _ in range(ends):
            push.end()


def worker(blocks_ep, bits_ep, taken=None):
    """Pulls blocks until an end mark. Bits travel as ci8 samples, a pair of
    bits per sample (1 as -0.5, 0 as +0.5, exact in ci8), and a bits frame's
    fc carries its block's number. The block is acknowledged only once its
    bits are out: a worker that dies before leaves it to be delivered again."""
    mine = []
    with stream.Puller(blocks_ep) as q, StreamSink(bits_ep, "ci8") as out:
        for frame in q:
            bits = receive_block(frame.samples)
            out.send((0.5 * qpsk(bits)).astype(np.complex64), frame.fs / SPS, float(frame.seq))
            frame.ack()
            mine.append(frame.seq)
        out.send_eos()
        out.drain()
    if taken is not None:
        taken.put((os.getpid(), mine))


def collector(bits_ep, workers, ready, results):
    """Joins the bits frames in block order once every worker has ended."""
    by_block = {}
    with stream.Subscriber(bits_ep) as sub:
        ready.set()
        ends = 0
        while ends < workers:
            frame = sub.recv()
            if frame is None:
                ends += 1
                continue
            by_block.setdefault(int(frame.fc), []).append(unmap(frame.samples))
    results.put(by_block)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", default="nats://127.0.0.1:4222")
    ap.add_argument("--name", default=f"fanout-{os.getpid()}", help="stream name of this run")
    ap.add_argument("--workers", type=int, default=3, help="worker processes started here")
    ap.add_argument("--remote", type=int, default=0, help="workers started elsewhere (--worker)")
    ap.add_argument("--blocks", type=int, default=12)
    ap.add_argument("--worker", action="store_true", help="be one worker, until the end mark")
    args = ap.parse_args()
    blocks_ep, bits_ep = f"{args.server}/{args.name}", f"{args.server}/{args.name}.bits"
    if args.worker:
        worker(blocks_ep, bits_ep)
        return
    mp = multiprocessing.get_context("spawn")   # a fresh interpreter each, no copied connections
    ready, results, taken = mp.Event(), mp.Queue(), mp.Queue()
    total = args.workers + args.remote
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "qpsk.sigmf-data")
        make_capture(path, args.blocks)
        procs = [mp.Process(target=collector, args=(bits_ep, total, ready, results))]
        procs[0].start()
        ready.wait()                            # subscribed before any bits are published
        procs += [mp.Process(target=worker, args=(blocks_ep, bits_ep, taken))
                  for _ in range(args.workers)]
        procs += [mp.Process(target=reader, args=(path, blocks_ep, total))]
        for p in procs[1:]:
            p.start()
        by_block = results.get()
        per_worker = [taken.get()[1] for _ in range(args.workers)]
        for p in procs:
            p.join()
        reference = [receive_block(block) for block, _, _ in read_blocks(path)]

    once = sorted(by_block) == list(range(args.blocks)) and \
        all(len(v) == 1 for v in by_block.values())
    print(f"{args.blocks} blocks, each processed exactly once: {once}; "
          f"blocks per local worker: {sorted(len(m) for m in per_worker)}")
    joined = [by_block[k][0] for k in sorted(by_block)]
    same = len(joined) == len(reference) and all(np.array_equal(a, b)
                                                 for a, b in zip(joined, reference))
    print(f"bits equal a single-process run: {same}")
    # Each block's receiver locks at one of four phases and delays the symbols.
    sent = qpsk(sent_bits(args.blocks))
    errors = counted = 0
    for k, bits in enumerate(joined):
        got = qpsk(bits)[SETTLE:]
        near = sent[max(0, k * BLOCK // SPS - 50):(k + 1) * BLOCK // SPS]
        lag = np.argmax(np.abs(np.correlate(near, got[:500], "valid")))
        ref = near[lag:lag + len(got)]
        got = got[:len(ref)]
        errors += min(np.count_nonzero(unmap(got * 1j ** r) != unmap(ref)) for r in range(4))
        counted += 2 * len(ref)
    print(f"bit error rate {errors / counted:g} ({errors} errors in {counted} bits)")


if __name__ == "__main__":
    main()
