"""coding.ConvEncoder and coding.Viterbi against a shift-register encoder and a
plain numpy Viterbi decoder written here, BER against the known soft-decision
curve of the k = 7 rate-1/2 code, and node synchronisation through the
exported core functions."""
import ctypes
import re
import struct

import numpy as np
import pytest

from tessora import coding

K7 = [0o171, 0o133]
FLT_MAX = np.float32(3.4028235e38)


def ref_encode(bits, poly, k, invert=0, state=0):
    """Shift register with the newest bit on top; returns (symbols, state)."""
    n = len(poly)
    out = []
    for b in bits:
        reg = state | ((int(b) & 1) << (k - 1))
        for j, p in enumerate(poly):
            out.append((bin(p & reg).count("1") & 1) ^ ((invert >> j) & 1))
        state = reg >> 1
    return np.array(out, np.uint8), state


class RefViterbi:
    """The decoder as written: float32 metrics, ties to prev0, first best
    state, full traceback per symbol. Non-finite values are erasures and
    finite ones are limited to +-1e30, as the decoder documents."""

    def __init__(self, poly, k, invert=0, depth=35):
        self.n, self.k, self.depth = len(poly), k, depth
        S = self.S = 1 << (k - 1)
        s = np.arange(S)
        self.in_bit = (s >> (k - 2)) & 1
        self.prev0 = (2 * s) & (S - 1)
        self.prev1 = self.prev0 | 1

        def outputs(state, bit):
            w, _ = ref_encode([bit], poly, k, invert, state)
            return int(sum(int(x) << j for j, x in enumerate(w)))

        self.out0 = np.array([outputs(self.prev0[i], self.in_bit[i]) for i in s])
        self.out1 = np.array([outputs(self.prev1[i], self.in_bit[i]) for i in s])
        self.combo_bits = [((np.arange(1 << self.n) >> l) & 1).astype(bool) for l in range(self.n)]
        self.metrics = np.full(S, np.float32(-8.5070587e37), np.float32)
        self.metrics[0] = 0
        self.ring = np.zeros((depth, S), np.uint8)
        self.pos = 0
        self.fill = 0

    def decode(self, values):
        v = np.asarray(values, np.float32).reshape(-1, self.n)
        v = np.where(np.isfinite(v), v, np.float32(0))
        v = np.clip(v, np.float32(-1e30), np.float32(1e30)).astype(np.float32)
        out = []
        for sym in v:
            bm = np.zeros(1 << self.n, np.float32)
            for l in range(self.n):
                bm = bm + np.where(self.combo_bits[l], -sym[l], sym[l]).astype(np.float32)
            c0 = self.metrics[self.prev0] + bm[self.out0]
            c1 = self.metrics[self.prev1] + bm[self.out1]
            d = c1 > c0
            new = np.where(d, c1, c0).astype(np.float32)
            self.ring[self.pos] = d
            best = int(np.argmax(new)) if new.max() > -FLT_MAX else 0
            top = new[best] if new.max() > -FLT_MAX else -FLT_MAX
            self.metrics = (new - top).astype(np.float32)
            self.pos = (self.pos + 1) % self.depth
            self.fill = min(self.fill + 1, self.depth)
            if self.fill == self.depth:
                s, r = best, self.pos
                for _ in range(self.depth - 1):
                    r = (r - 1) % self.depth
                    s = self.prev1[s] if self.ring[r, s] else self.prev0[s]
                out.append(self.in_bit[s])
        return np.array(out, np.uint8)


def channel(symbols, ebn0_db, rate, rng):
    """BPSK over AWGN; LLR 2y/sigma^2 as float32."""
    sigma = np.sqrt(1.0 / (2 * rate * 10 ** (ebn0_db / 10)))
    y = (1.0 - 2.0 * symbols) + sigma * rng.standard_normal(symbols.size)
    return (2 * y / sigma**2).astype(np.float32)


CODES = [
    pytest.param([0b111, 0b101], 3, 0, id="k3"),
    pytest.param(K7, 7, 0, id="k7"),
    pytest.param(K7, 7, 2, id="k7-inv"),
    pytest.param([0o23, 0o35, 0o27], 5, 5, id="k5-r13"),
    pytest.param([0x1F1, 0x16F], 9, 0, id="k9"),
    pytest.param([0o133], 7, 0, id="k7-r1"),
]


# ---------------------------------------------------------------------------
# Encoder


@pytest.mark.parametrize("poly,k,invert", CODES)
def test_encoder_matches_shift_register_across_blocks(poly, k, invert):
    rng = np.random.default_rng(k * 10 + len(poly))
    bits = rng.integers(0, 256, 3000).astype(np.uint8)  # only bit 0 counts
    want, state = ref_encode(bits, poly, k, invert)
    enc = coding.ConvEncoder(poly, k=k, invert=invert)
    assert enc.encode_max_out(len(bits)) == len(bits) * len(poly)
    parts, at = [], 0
    for size in [1, 7, 1023, 2, 500] + [3000]:
        parts.append(enc.encode(bits[at:at + size]))
        at += size
    assert np.array_equal(np.concatenate(parts), want)
    assert struct.unpack_from("<I", enc.get_state(), 16)[0] == state
    enc.reset()
    assert np.array_equal(enc.encode(bits), want), "reset stream equals a fresh one"


def test_encoder_known_sequences():
    enc = coding.ConvEncoder([0b111, 0b101], k=3)
    assert enc.encode(np.array([1, 0, 1, 1], np.uint8)).tolist() == [1, 1, 1, 0, 0, 0, 0, 1]
    enc = coding.ConvEncoder(K7, k=7)
    got = enc.encode(np.array([1, 0, 1, 1, 0, 0, 1, 0], np.uint8))
    assert got.tolist() == [1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1]
    assert struct.unpack_from("<I", enc.get_state(), 16)[0] == 19
    assert coding.ConvEncoder(K7).encode(np.zeros(8, np.uint8)).size == 16
    alt = coding.ConvEncoder(K7, k=7, invert=0x2).encode(np.zeros(8, np.uint8))
    assert alt.tolist() == [0, 1] * 8
    assert coding.ConvEncoder(K7).encode(np.zeros(0, np.uint8)).size == 0


def test_encoder_out_and_state():
    enc = coding.ConvEncoder(K7)
    with pytest.raises(ValueError, match=re.escape("out has 15 elements, need >= 16")):
        enc.encode(np.ones(8, np.uint8), out=np.zeros(15, np.uint8))
    buf = np.full(20, 9, np.uint8)
    res = enc.encode(np.ones(8, np.uint8), out=buf)
    assert res.size == 16 and res.base is buf and buf[16] == 9
    blob = enc.get_state()
    other = coding.ConvEncoder(K7)
    other.set_state(blob)
    assert np.array_equal(other.encode(np.ones(5, np.uint8)), enc.encode(np.ones(5, np.uint8)))
    high = bytearray(blob)
    struct.pack_into("<I", high, 16, 64)  # register must stay below 2**(k-1)
    with pytest.raises(ValueError, match=re.escape("set_state rejected the blob")):
        other.set_state(bytes(high))
    with pytest.raises(ValueError, match=re.escape("set_state rejected the blob")):
        coding.ConvEncoder([0o171, 0o135]).set_state(blob)


def test_out_sharing_memory_with_x():
    rng = np.random.default_rng(6)
    bits = rng.integers(0, 2, 300).astype(np.uint8)
    want = coding.ConvEncoder(K7).encode(bits)
    for start in (0, 5, 300):
        buf = np.zeros(900, np.uint8)
        buf[start:start + 300] = bits
        got = coding.ConvEncoder(K7).encode(buf[start:start + 300], out=buf[:600])
        assert np.array_equal(got, want), start

    x = channel(want, 2.0, 0.5, rng)
    dwant = coding.Viterbi(K7).decode(x)
    for at in (0, 100, 2000):
        y = x.copy()
        got = coding.Viterbi(K7).decode(y, out=y.view(np.uint8)[at:at + 600])
        assert np.array_equal(got, dwant), at


ENC_REFUSED = ("ConvEncoder: not a usable code (need 1 to 6 non-zero polynomials, each under "
               "2**k, and 2 <= k <= 9)")
VIT_REFUSED = ("Viterbi: not a usable code (need 1 to 6 non-zero polynomials, each under 2**k, "
               "2 <= k <= 9, and depth >= 1)")


@pytest.mark.parametrize("poly,k", [(K7, 10), ([1, 1], 1), ([], 7), ([1] * 7, 7),
                                    ([0o171, 0], 7), ([0o171, 0o200], 7), (K7, -1)])
def test_unusable_codes_are_refused(poly, k):
    with pytest.raises(ValueError, match=re.escape(ENC_REFUSED)):
        coding.ConvEncoder(np.array(poly, np.uint32), k=k)
    with pytest.raises(ValueError, match=re.escape(VIT_REFUSED)):
        coding.Viterbi(np.array(poly, np.uint32), k=k)


def test_k_takes_its_low_32_bits():
    # k is parsed unsigned and handed on as its low 32 bits.
    enc = coding.ConvEncoder(K7, k=2**32 + 7)
    assert enc.encode(np.ones(3, np.uint8)).size == 6


def test_reinit_failure_leaves_object_destroyed():
    v = coding.Viterbi(K7)
    with pytest.raises(ValueError, match=re.escape(VIT_REFUSED)):
        v.__init__(K7, depth=0)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        v.decode(np.zeros(2, np.float32))


# ---------------------------------------------------------------------------
# Decoder


@pytest.mark.parametrize("depth", [1, 5, 35])
@pytest.mark.parametrize("poly,k,invert", CODES)
def test_decoder_matches_plain_reference(poly, k, invert, depth):
    """Bits and the whole state (metrics and decision ring) bit for bit,
    over noisy input with exact ties, erasures and huge values."""
    rng = np.random.default_rng(depth + k)
    n = len(poly)
    sym, _ = ref_encode(rng.integers(0, 2, 300), poly, k, invert)
    x = channel(sym, 1.0, 1 / n, rng)
    x[100:160] = np.round(x[100:160] / 4)  # many equal candidates
    x[7] = np.nan
    x[20] = -np.inf
    x[33] = FLT_MAX
    ref = RefViterbi(poly, k, invert, depth)
    dec = coding.Viterbi(poly, k=k, invert=invert, depth=depth)
    want = ref.decode(x)
    got = np.concatenate([dec.decode(x[:n * 41]), dec.decode(x[n * 41:])])
    assert np.array_equal(got, want)
    blob = dec.get_state()
    S = 1 << (k - 1)
    assert np.array_equal(np.frombuffer(blob, np.float32, S, 80), ref.metrics)
    assert np.array_equal(np.frombuffer(blob, np.uint8, depth * S, 80 + 4 * S).reshape(depth, S),
                          ref.ring)
    assert struct.unpack_from("<QQQ", blob, 16) == (depth, ref.pos, ref.fill)


def test_noiseless_stream_and_output_counts():
    info = np.tile(np.random.default_rng(3).integers(0, 2, 8).astype(np.uint8), 80)
    sym = coding.ConvEncoder(K7).encode(info)
    x = np.where(sym, -8.0, 8.0).astype(np.float32)
    dec = coding.Viterbi(K7, k=7, depth=35)
    assert dec.decode_max_out(640) == 286
    first = dec.decode(x[:640])
    assert np.array_equal(first, info[:286])
    assert dec.decode_max_out(640) == 320
    assert np.array_equal(dec.decode(x[640:]), info[286:606])
    assert coding.Viterbi(K7).decode_max_out(-1) == (2**64 - 1) // 2 - 34
    fresh = coding.Viterbi(K7)
    assert fresh.decode(np.zeros(8, np.float32)).size == 0
    assert fresh.decode_max_out(2 * 31) == 1


def test_refused_lengths_change_nothing():
    dec = coding.Viterbi(K7)
    dec.decode(np.ones(100, np.float32))
    blob = dec.get_state()
    assert dec.decode(np.ones(255, np.float32)).size == 0
    assert dec.decode(np.ones(1, np.float32)).size == 0
    assert dec.get_state() == blob
    need = dec.decode_max_out(80)
    with pytest.raises(ValueError, match=re.escape(f"out has {need - 1} elements, need >= {need}")):
        dec.decode(np.ones(80, np.float32), out=np.zeros(need - 1, np.uint8))
    assert dec.get_state() == blob


def test_block_splits_equal_one_call():
    rng = np.random.default_rng(9)
    sym = coding.ConvEncoder(K7).encode(rng.integers(0, 2, 5000).astype(np.uint8))
    x = channel(sym, 2.0, 0.5, rng)
    whole = coding.Viterbi(K7).decode(x)
    dec = coding.Viterbi(K7)
    buf = np.empty(x.size, np.uint8)
    parts, at = [], 0
    while at < x.size:
        cnt = min(2 * int(rng.integers(1, 700)), x.size - at)
        if at % 4 == 0:
            parts.append(dec.decode(x[at:at + cnt]).copy())
        else:
            parts.append(dec.decode(x[at:at + cnt], out=buf).copy())
        at += cnt
    assert np.array_equal(np.concatenate(parts), whole)


@pytest.mark.parametrize("ebn0,low,high", [(3.0, 1.5e-4, 1.2e-3), (4.0, 3e-6, 8e-5)])
def test_ber_of_the_k7_code(ebn0, low, high):
    """Soft-decision BER of (171, 133), k = 7: about 5e-4 at 3 dB and 2e-5 at
    4 dB; uncoded BPSK would give 2.3e-2 and 1.3e-2."""
    rng = np.random.default_rng(2024)
    nbits = 400_000 if ebn0 < 3.5 else 2_000_000
    info = rng.integers(0, 2, nbits).astype(np.uint8)
    x = channel(coding.ConvEncoder(K7).encode(info), ebn0, 0.5, rng)
    got = coding.Viterbi(K7, depth=35).decode(x)
    ber = np.count_nonzero(got != info[:got.size]) / got.size
    assert low < ber < high, ber


def test_state_round_trip_continues_identically():
    rng = np.random.default_rng(4)
    x = channel(coding.ConvEncoder(K7).encode(rng.integers(0, 2, 2000).astype(np.uint8)),
                2.0, 0.5, rng)
    a = coding.Viterbi(K7)
    a.decode(x[:1234])
    b = coding.Viterbi(K7)
    b.set_state(a.get_state())
    assert np.array_equal(a.decode(x[1234:]), b.decode(x[1234:]))
    assert a.get_state() == b.get_state()


def test_state_refusals():
    dec = coding.Viterbi(K7)
    dec.decode(np.ones(100, np.float32))
    blob = dec.get_state()
    with pytest.raises(ValueError, match=re.escape("state blob size mismatch")):
        coding.Viterbi(K7, depth=36).set_state(blob)
    with pytest.raises(ValueError, match=re.escape("set_state rejected the blob")):
        coding.Viterbi([0o171, 0o135]).set_state(blob)
    S = 64

    def edited(fn):
        b = bytearray(blob)
        fn(b)
        return bytes(b)

    bad = [
        edited(lambda b: struct.pack_into("<Q", b, 24, 35)),           # pos = D
        edited(lambda b: struct.pack_into("<Q", b, 32, 36)),           # fill = D + 1
        edited(lambda b: struct.pack_into("<f", b, 84, float("nan"))),  # metric not finite
        edited(lambda b: struct.pack_into("<f", b, 84, 1.0)),          # above the best
        edited(lambda b: b.__setitem__(80 + 4 * S + 5, 2)),             # decision not 0/1
    ]
    for b in bad:
        with pytest.raises(ValueError, match=re.escape("set_state rejected the blob")):
            dec.set_state(b)
        assert dec.get_state() == blob


# ---------------------------------------------------------------------------
# Hostile sizes and values


@pytest.mark.parametrize("depth", [2**58 + 1, 2**64 - 1, 65537, 0])
def test_depth_beyond_the_ceiling_is_refused(depth):
    with pytest.raises(ValueError, match=re.escape(VIT_REFUSED)):
        coding.Viterbi(K7, k=7, depth=depth)


def test_depth_at_the_ceiling_works():
    dec = coding.Viterbi(K7, k=7, depth=65536)
    assert dec.state_bytes() == 64 * (65536 + 4) + 80
    assert dec.decode(np.ones(200, np.float32)).size == 0


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_values_are_erasures(bad):
    rng = np.random.default_rng(8)
    info = rng.integers(0, 2, 4000).astype(np.uint8)
    x = channel(coding.ConvEncoder(K7).encode(info), 6.0, 0.5, rng)
    hit = x.copy()
    hit[1001] = bad
    hit[2500:2503] = bad
    erased = x.copy()
    erased[1001] = 0.0
    erased[2500:2503] = 0.0
    dec = coding.Viterbi(K7)
    got = np.concatenate([dec.decode(hit[:2000]), dec.decode(hit[2000:])])
    assert np.array_equal(got, coding.Viterbi(K7).decode(erased))
    assert np.array_equal(got, info[:got.size]), "the stream recovers"
    metrics = np.frombuffer(dec.get_state(), np.float32, 64, 80)
    assert np.isfinite(metrics).all()


def test_huge_finite_values_do_not_stall_the_decoder():
    info = np.zeros(400, np.uint8)
    info[::3] = 1
    sym = coding.ConvEncoder(K7).encode(info)
    x = np.where(sym, -FLT_MAX, FLT_MAX).astype(np.float32)
    got = coding.Viterbi(K7).decode(x)
    assert np.array_equal(got, info[:got.size])


# ---------------------------------------------------------------------------
# Node synchronisation (exported core functions)


class NodeSyncResult(ctypes.Structure):
    _fields_ = [("best_phase", ctypes.c_uint32), ("best_score", ctypes.c_uint64),
                ("second_score", ctypes.c_uint64), ("scored_symbols", ctypes.c_uint64),
                ("margin", ctypes.c_uint64)]


@pytest.fixture
def core():
    lib = ctypes.CDLL(coding.__file__)
    lib.viterbi_create.restype = ctypes.c_void_p
    lib.viterbi_create.argtypes = [ctypes.POINTER(ctypes.c_uint32), ctypes.c_size_t, ctypes.c_int,
                                   ctypes.c_uint32, ctypes.c_size_t]
    lib.viterbi_destroy.argtypes = [ctypes.c_void_p]
    lib.node_sync_scan.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_size_t,
                                   ctypes.POINTER(NodeSyncResult)]
    lib.node_sync_score.restype = ctypes.c_uint64
    lib.node_sync_score.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_size_t]
    made = []

    def create(poly, k, depth):
        p = (ctypes.c_uint32 * len(poly))(*poly)
        v = lib.viterbi_create(p, len(poly), k, 0, depth)
        assert v
        made.append(v)
        return v

    def scan(v, values):
        r = NodeSyncResult()
        ok = lib.node_sync_scan(v, values.ctypes.data_as(ctypes.POINTER(ctypes.c_float)),
                                values.size, ctypes.byref(r))
        return ok, r

    yield create, scan, lib
    for v in made:
        lib.viterbi_destroy(v)


def test_node_sync_finds_the_phase(core):
    create, scan, _ = core
    rng = np.random.default_rng(12)
    sym = coding.ConvEncoder(K7).encode(rng.integers(0, 2, 320).astype(np.uint8))
    x = np.where(sym, -8.0, 8.0).astype(np.float32)
    v = create(K7, 7, 35)
    ok, r = scan(v, x)
    assert ok == 1
    assert (r.best_phase, r.best_score, r.scored_symbols) == (0, 0, 500)
    assert r.second_score > 50 and r.margin == r.second_score
    ok, r = scan(v, np.concatenate([np.float32([3.0]), x]))
    assert (ok, r.best_phase, r.best_score, r.scored_symbols) == (1, 1, 0, 502)
    # Noise: the right phase still wins by a wide margin.
    noisy = channel(sym, 3.0, 0.5, rng)
    ok, r = scan(v, np.concatenate([np.float32([0.5]), noisy]))
    assert r.best_phase == 1 and r.margin > 100


def test_node_sync_refusals_and_single_output(core):
    create, scan, lib = core
    v1 = create([0o133], 7, 10)
    ok, r = scan(v1, np.ones(100, np.float32))
    assert ok == 1 and r.second_score == r.best_score and r.margin == 0
    assert r.scored_symbols == 100 - 20 + 1
    v = create(K7, 7, 35)
    assert scan(v, np.ones(1, np.float32))[0] == 0
    v3 = create([0o133, 0o171, 0o165], 7, 10)
    assert scan(v3, np.ones(3, np.float32))[0] == 0
    assert lib.node_sync_score(v, None, 100) == 0
