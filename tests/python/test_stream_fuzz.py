"""Hostile frames and fragments through the exported stream functions: mutated
headers, extensions and lengths must be refused whole or parsed consistently,
and fragment sets in any shape must reassemble exactly or be refused."""

import ctypes as C
import struct

import numpy as np
import pytest

from stream_helpers import CODES, EXT, FrameExt, FrameHeader, header, lib, peer, server

FRAME_ROUNDS = 4000
FRAGMENT_ROUNDS = 25
ELEMENT = {0: None, 1: 16, 2: 0}   # kind -> element size (samples: by type)
SIZES = {v: s for v, s in zip(CODES.values(), (8, 16, 8, 4, 2, 4, 8, 4, 2, 1))}


def element_size(kind, stype):
    if kind == 0:
        return SIZES.get(stype, 0)
    return 16 if kind == 1 else 0


def seed_frames(rng):
    """Valid frames of every kind, unfragmented and fragmented."""
    out = []
    for name, code in CODES.items():
        n = int(rng.integers(1, 5))
        body = rng.bytes(n * SIZES[code])
        out.append(header(0, code, len(body), count=n) + body)
        out.append(header(0, code, len(body), count=n, flags=1)
                   + EXT.pack(0, 1, len(body), 0) + body)
    out.append(header(1, 0, 32, count=2) + rng.bytes(32))
    out.append(header(2, 0))
    return out


def mutate(rng, frame):
    b = bytearray(frame)
    for _ in range(int(rng.integers(1, 4))):
        r = int(rng.integers(5))
        if r == 0 and b:
            b[int(rng.integers(len(b)))] ^= 1 << int(rng.integers(8))
        elif r == 1:   # a header or extension field set to an extreme
            at, width = [(12, 2), (14, 2), (16, 2), (18, 2), (20, 4), (56, 8), (64, 4), (68, 4),
                         (72, 8), (80, 8)][int(rng.integers(10))]
            v = [0, 1, 2, 3, 0x4943, (1 << (8 * width)) - 1, 1 << (8 * width - 1),
                 int(rng.integers(1 << 31))][int(rng.integers(8))] % (1 << (8 * width))
            if at + width <= len(b):
                b[at:at + width] = v.to_bytes(width, "little")
        elif r == 2:   # truncated
            del b[int(rng.integers(len(b) + 1)):]
        elif r == 3:   # extended
            b += rng.bytes(int(rng.integers(1, 20)))
        else:          # the payload-bytes field made to agree with the length
            if len(b) >= 64:
                hl = 88 if b[18] & 1 and len(b) >= 88 else 64
                b[20:24] = struct.pack("<I", (len(b) - hl) & 0xFFFFFFFF)
    return bytes(b)


def parse(lib, data):
    h, e, frag = FrameHeader(), FrameExt(), C.c_int(-1)
    p, n = C.c_void_p(), C.c_size_t()
    buf = C.create_string_buffer(data, max(len(data), 1))
    rc = lib.qv_frame_parse(buf, len(data), C.byref(h), C.byref(e), C.byref(frag), C.byref(p),
                            C.byref(n))
    return rc, h, frag.value, (p.value - C.addressof(buf)) if rc == 0 else None, n.value


def test_mutated_frames_are_refused_or_parsed_consistently(lib):
    rng = np.random.default_rng(20261216)
    seeds = seed_frames(rng)
    parsed = 0
    for _ in range(FRAME_ROUNDS):
        data = mutate(rng, seeds[int(rng.integers(len(seeds)))])
        rc, h, frag, offset, n = parse(lib, data)
        assert rc in (0, -4)
        if rc:
            continue
        parsed += 1
        hl = 88 if frag else 64
        assert offset == hl and n == len(data) - hl == h.nbytes
        assert h.magic == b"QVSTREAM" and h.rep == b"EEEI" and h.version == 2 and h.flags <= 1
        if h.kind == 2:
            assert n == 0 and h.count == 0 and h.stype == 0
        else:
            assert element_size(h.kind, h.stype) * h.count == n
            if h.kind == 0:
                # the reader of the payload stays inside it
                lib.qv_mean_power(h.stype, data[hl:], h.count)
    assert parsed > FRAME_ROUNDS // 20


def fragment(seq, index, count, total, offset, payload, stype=CODES["ci16"]):
    return (header(0, stype, len(payload), seq=seq, count=len(payload) // 4, flags=1)
            + EXT.pack(index, count, total, offset) + payload)


def test_random_fragment_sets_reassemble_exactly_or_are_refused(lib, peer, server):
    """Random tilings, overlaps, gaps, repeats, foreign sequence numbers and
    out-of-range fields: an accepted frame holds exactly the bytes its
    fragments carried at their offsets, a refusal returns no message."""
    rng = np.random.default_rng(7)
    name = "fuzzfrag"
    sub = lib.qv_sub_create(f"{server.url}/{name}".encode())
    assert sub
    lib.qv_sub_set_timeout(sub, 60)
    outcomes = {0: 0, -4: 0, -5: 0}
    try:
        for round_ in range(FRAGMENT_ROUNDS):
            elements = int(rng.integers(1, 9))
            total = 4 * elements
            cuts = sorted(set(int(c) for c in rng.integers(1, elements, int(rng.integers(0, 4))))
                          if elements > 1 else [])
            bounds = [0] + [4 * c for c in cuts] + [total]
            pieces = [(i, bounds[i], bounds[i + 1] - bounds[i]) for i in range(len(bounds) - 1)]
            count = len(pieces)
            frames = []
            for i, off, ln in pieces:
                frames.append([round_, i, count, total, off, ln])
            rng.shuffle(frames)
            for f in frames:   # a few hostile edits
                if rng.random() < 0.15:
                    field = int(rng.integers(6))
                    f[field] = [0, 1, 2**32 - 1, 2**63, int(rng.integers(0, 64)),
                                f[field] + 4][int(rng.integers(6))]
            if rng.random() < 0.2:
                frames.append(list(frames[int(rng.integers(len(frames)))]))   # a repeat
            payloads = {}
            for seq, i, cnt, tot, off, ln in frames:
                ln = min(max(ln, 0), 64) // 4 * 4
                body = rng.bytes(ln)
                payloads.setdefault((seq, i), (off, body))
                peer.publish(f"iq.{name}.CI16",
                             fragment(seq % 2**64, i % 2**32, cnt % 2**32, tot % 2**64,
                                      off % 2**64, body))
            m, h = C.c_void_p(), FrameHeader()
            rc = lib.qv_sub_recv(sub, C.byref(m), C.byref(h))
            assert rc in outcomes, rc
            outcomes[rc] += 1
            if rc == 0:
                got = C.string_at(lib.qv_msg_data(m), lib.qv_msg_size(m))
                assert len(got) == h.nbytes == 4 * h.count
                want = bytearray(len(got))
                first = {}
                for (seq, i), (off, body) in payloads.items():
                    if seq == h.seq:
                        first.setdefault(i, (off, body))
                for off, body in first.values():
                    want[off:off + len(body)] = body
                assert got == bytes(want)
                lib.qv_msg_free(m)
            else:
                assert not m.value
            # whatever the last round left behind is drained before the next
            while lib.qv_sub_recv(sub, C.byref(m), C.byref(h)) != -5:
                if m.value:
                    lib.qv_msg_free(m)
                    m = C.c_void_p()
    finally:
        lib.qv_sub_destroy(sub)
    assert outcomes[0] > 0 and outcomes[-4] > 0
