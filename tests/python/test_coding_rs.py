"""coding.ReedSolomon against a bit-serial GF(2^J) reference written here."""
import re

import numpy as np
import pytest

from tessora import coding


def gf_mul(a, b, J, poly):
    r = 0
    for i in range(J):
        if b >> i & 1:
            r ^= a
        a <<= 1
        if a >> J & 1:
            a ^= (1 << J) | poly
    return r


def gf_pow(a, e, J, poly):
    r = 1
    while e:
        if e & 1:
            r = gf_mul(r, a, J, poly)
        a = gf_mul(a, a, J, poly)
        e >>= 1
    return r


class Ref:
    """Textbook RS over GF(2^J): generator from its roots, parity by long division."""

    def __init__(self, nroots, J=8, poly=29, fr=1, stride=1):
        self.J, self.poly, self.nroots = J, poly, nroots
        self.n = (1 << J) - 1
        self.k = self.n - nroots
        self.roots = [
            gf_pow(2, ((fr + i) % 2**32) * (stride % 2**32) % self.n, J, poly)
            for i in range(nroots)
        ]
        g = [1]  # g[i] for x^i
        for r in self.roots:
            ng = [0] * (len(g) + 1)
            for j, c in enumerate(g):
                ng[j + 1] ^= c
                ng[j] ^= gf_mul(c, r, J, poly)
            g = ng
        self.gen = g

    def encode(self, info):
        d = [int(v) for v in info] + [0] * self.nroots
        top = self.gen[::-1]
        for i in range(len(info)):
            q = d[i]
            if q:
                for j, c in enumerate(top):
                    d[i + j] ^= gf_mul(q, c, self.J, self.poly)
        return np.array(list(info) + d[-self.nroots:], dtype=np.uint8)

    def syndromes(self, word):
        out = []
        for r in self.roots:
            acc = 0
            for v in word:
                acc = gf_mul(acc, r, self.J, self.poly) ^ int(v)
            out.append(acc)
        return np.array(out, dtype=np.uint8)


CODES = [
    dict(nroots=32),                                                   # RS(255, 223)
    dict(nroots=32, field_poly=0x87, first_root=112, root_stride=11),  # CCSDS roots
    dict(nroots=16, first_root=0),
    dict(nroots=4, symbol_bits=4, field_poly=3),
    dict(nroots=14, symbol_bits=4, field_poly=3),                      # k = 1
    dict(nroots=8, symbol_bits=5, field_poly=5, first_root=3, root_stride=3),
    dict(nroots=2, symbol_bits=2, field_poly=3),
    dict(nroots=64, field_poly=0x2B, first_root=7, root_stride=7),
    # The last first roots whose exponents j0 + i stay within 32 bits.
    dict(nroots=8, first_root=-8),
    dict(nroots=4, symbol_bits=5, field_poly=5, first_root=2**32 - 4, root_stride=3),
]


def ref_of(p):
    return Ref(p["nroots"], p.get("symbol_bits", 8), p.get("field_poly", 29),
               p.get("first_root", 1), p.get("root_stride", 1))


def code_id(p):
    return ",".join(f"{k}={v}" for k, v in p.items())


@pytest.fixture(params=CODES, ids=code_id)
def code(request):
    p = request.param
    with coding.ReedSolomon(**p) as rs:
        yield rs, ref_of(p)


def test_parity_generator_and_syndromes_match_reference(code):
    rs, ref = code
    rng = np.random.default_rng(1)
    assert (rs.n, rs.k, rs.e, rs.nroots) == (ref.n, ref.k, ref.nroots // 2, ref.nroots)
    g = np.empty(ref.nroots + 1, np.uint8)
    assert rs.generator(g) == ref.nroots + 1
    assert g.tolist() == ref.gen
    for _ in range(3):
        info = rng.integers(0, ref.n + 1, ref.k, dtype=np.uint8)
        word = rs.encode(info)
        np.testing.assert_array_equal(word, ref.encode(info))
        assert rs.codeword_ok(word) == 1
        assert not rs.syndromes(word).any()
        noisy = rng.integers(0, ref.n + 1, ref.n, dtype=np.uint8)
        np.testing.assert_array_equal(rs.syndromes(noisy), ref.syndromes(noisy))


def test_corrects_up_to_e_errors_in_place(code):
    rs, ref = code
    rng = np.random.default_rng(2)
    for nerr in sorted({0, 1, rs.e // 2, rs.e}):
        for _ in range(4):
            word = rs.encode(rng.integers(0, rs.n + 1, rs.k, dtype=np.uint8))
            bad = word.copy()
            pos = rng.choice(rs.n, nerr, replace=False)
            bad[pos] ^= rng.integers(1, rs.n + 1, nerr, dtype=np.uint8)
            assert rs.decode(bad) == nerr
            np.testing.assert_array_equal(bad, word)


def test_beyond_e_errors_refuses_untouched_or_lands_on_a_codeword(code):
    rs, ref = code
    rng = np.random.default_rng(3)
    refused = 0
    for _ in range(30):
        word = rs.encode(rng.integers(0, rs.n + 1, rs.k, dtype=np.uint8))
        nerr = min(rs.n, rs.e + 1 + int(rng.integers(0, 3)))
        pos = rng.choice(rs.n, nerr, replace=False)
        word[pos] ^= rng.integers(1, rs.n + 1, nerr, dtype=np.uint8)
        bad = word.copy()
        rc = rs.decode(word)
        if rc == -1:
            refused += 1
            np.testing.assert_array_equal(word, bad)
        else:
            # Another codeword (possibly the damaged word itself, for a short code).
            assert 0 <= rc <= rs.e
            assert rs.codeword_ok(word) == 1
            assert np.count_nonzero(word != bad) == rc
    if rs.n == 255:
        assert refused > 20  # miscorrection is rare for a long code


@pytest.mark.parametrize("first_root, stride", [(1, 1), (112, 11), (112, 1), (0, 1), (200, 7)])
def test_error_values_for_any_first_root(first_root, stride):
    # The error-value exponent t * (1 - first_root) must be taken modulo n,
    # not in wrapped 32-bit arithmetic.
    rs = coding.ReedSolomon(32, field_poly=0x87, first_root=first_root, root_stride=stride)
    rng = np.random.default_rng(first_root)
    word = rs.encode(rng.integers(0, 256, 223, dtype=np.uint8))
    bad = word.copy()
    bad[rng.choice(255, 16, replace=False)] ^= rng.integers(1, 256, 16, dtype=np.uint8)
    assert rs.decode(bad) == 16
    np.testing.assert_array_equal(bad, word)


def test_default_code_two_symbol_errors():
    rs = coding.ReedSolomon(nroots=32)
    assert (rs.n, rs.k, rs.e, rs.symbol_bits) == (255, 223, 16, 8)
    info = np.arange(223, dtype=np.uint8)
    word = rs.encode(info)
    assert word.shape == (255,) and word.dtype == np.uint8
    np.testing.assert_array_equal(word[:223], info)
    assert rs.codeword_ok(word) == 1
    word[3] ^= 0xFF
    word[40] ^= 0x01
    assert rs.decode(word) == 2
    np.testing.assert_array_equal(word[:223], info)


def test_small_code_parity_and_generator():
    rs = coding.ReedSolomon(nroots=4, symbol_bits=4, field_poly=0b0011)
    assert rs.n == 15
    g = np.zeros(5, np.uint8)
    assert rs.generator(g) == 5
    assert g.tolist() == [7, 8, 12, 13, 1]
    assert rs.encode(np.arange(1, 12, dtype=np.uint8))[11:].tolist() == [11, 10, 14, 6]


def test_ccsds_generator():
    rs = coding.ReedSolomon(nroots=32, field_poly=0x87, first_root=112, root_stride=11)
    g = np.empty(33, np.uint8)
    assert rs.generator(g) == 33
    assert g[:6].tolist() == [1, 91, 127, 86, 16, 30]
    np.testing.assert_array_equal(g, g[::-1])
    short = np.full(32, 7, np.uint8)
    assert rs.generator(short) == 0
    assert (short == 7).all()


@pytest.mark.parametrize("p", [
    dict(nroots=32, field_poly=0x11D & 0xFF),
    dict(nroots=16, field_poly=0x87, first_root=112, root_stride=11),
    dict(nroots=4, symbol_bits=4, field_poly=3),
], ids=code_id)
def test_parity_matches_reedsolo(p):
    reedsolo = pytest.importorskip("reedsolo")
    J = p.get("symbol_bits", 8)
    poly = p["field_poly"]
    stride = p.get("root_stride", 1)
    # reedsolo's roots are generator^(fcr + i); generator = alpha^stride gives ours.
    gen = gf_pow(2, stride, J, poly)
    n = (1 << J) - 1
    codec = reedsolo.RSCodec(p["nroots"], nsize=n, fcr=p.get("first_root", 1),
                             prim=(1 << J) | poly, generator=gen, c_exp=J)
    rs = coding.ReedSolomon(**p)
    rng = np.random.default_rng(4)
    info = rng.integers(0, n + 1, rs.k, dtype=np.uint8)
    want = np.frombuffer(bytes(codec.encode(bytearray(info.tobytes()))), np.uint8)
    np.testing.assert_array_equal(rs.encode(info), want)


def test_lengths_and_out():
    rs = coding.ReedSolomon(32)
    info = np.arange(223, dtype=np.uint8)
    for bad in (np.zeros(222, np.uint8), np.zeros(224, np.uint8), np.zeros(0, np.uint8)):
        assert rs.encode(bad).size == 0
    assert rs.syndromes(np.zeros(254, np.uint8)).size == 0
    assert rs.codeword_ok(np.zeros(254, np.uint8)) == 0
    assert rs.codeword_ok(np.zeros(255, np.uint8)) == 1
    assert rs.codeword_ok([0] * 255) == 1  # converted like any input
    assert rs.decode(np.zeros(254, np.uint8)) == -2
    assert rs.decode(np.zeros(255, np.uint8)) == 0
    assert rs.encode_max_out(0) == 255 and rs.syndromes_max_out(7) == 32

    buf = np.full(300, 9, np.uint8)
    r = rs.encode(info, out=buf)
    assert r.base is buf and r.size == 255
    np.testing.assert_array_equal(r, rs.encode(info))
    assert (buf[255:] == 9).all()
    # A 2-D word is processed flat.
    assert rs.codeword_ok(r.reshape(15, 17)) == 1
    with pytest.raises(ValueError, match=re.escape("out has 254 elements, need >= 255")):
        rs.encode(info, out=np.empty(254, np.uint8))
    with pytest.raises(ValueError, match=re.escape("out has 31 elements, need >= 32")):
        rs.syndromes(r, out=np.empty(31, np.uint8))
    out_msg = "out must be a writable, C-contiguous ndarray of the output dtype"
    with pytest.raises(TypeError, match=re.escape(out_msg)):
        rs.encode(info, out=np.empty(255, np.int16))
    for bad in (None, [0] * 33, np.empty(33, np.int8)):
        with pytest.raises(TypeError, match=re.escape(out_msg)):
            rs.generator(bad)


def test_encode_into_overlapping_out():
    rs = coding.ReedSolomon(32)
    info = np.arange(223, dtype=np.uint8) * 3
    want = rs.encode(info)
    for shift in (-5, 0, 5):
        buf = np.zeros(270, np.uint8)
        buf[10:233] = info
        got = rs.encode(buf[10:233], out=buf[10 + shift:10 + shift + 255])
        np.testing.assert_array_equal(got, want)


def test_decode_refuses_what_it_cannot_write_back():
    rs = coding.ReedSolomon(32)
    msg = "codeword must be a writable, C-contiguous ndarray of the output dtype"
    ro = np.zeros(255, np.uint8)
    ro.flags.writeable = False
    for bad in (ro, np.zeros(510, np.uint8)[::2], np.zeros(255, np.int8), [0] * 255, None):
        with pytest.raises(TypeError, match=re.escape(msg)):
            rs.decode(bad)


REFUSED = [
    dict(nroots=0), dict(nroots=1), dict(nroots=3), dict(nroots=66),
    dict(nroots=16, symbol_bits=4, field_poly=3),
    dict(nroots=4, symbol_bits=1, field_poly=1), dict(nroots=4, symbol_bits=9),
    dict(nroots=4, field_poly=28), dict(nroots=4, field_poly=0),
    dict(nroots=4, field_poly=256 | 29),
    dict(nroots=4, symbol_bits=4, field_poly=15), dict(nroots=4, symbol_bits=4, field_poly=1),
    dict(nroots=4, symbol_bits=4, field_poly=3, root_stride=0),
    dict(nroots=4, symbol_bits=4, field_poly=3, root_stride=3),
    dict(nroots=4, symbol_bits=4, field_poly=3, root_stride=5),
    dict(nroots=32, root_stride=5), dict(nroots=32, root_stride=17),
]


REFUSED_MSG = ("ReedSolomon: not a usable code \u2014 need an even nroots in 2..64 leaving at "
               "least one information symbol, 2 <= symbol_bits <= 8, a PRIMITIVE field_poly, "
               "and a root_stride coprime with 2**symbol_bits - 1")


@pytest.mark.parametrize("p", REFUSED, ids=code_id)
def test_refused_codes(p):
    with pytest.raises(ValueError, match="^" + re.escape(REFUSED_MSG) + "$"):
        coding.ReedSolomon(**p)


# first_root + i wraps past 2**32 within the roots: the exponents stop being
# consecutive (two roots coincide for J = 8) and not even one error can be
# corrected, so these codes are refused rather than built.
@pytest.mark.parametrize("p", [
    dict(nroots=8, first_root=-1),
    dict(nroots=8, first_root=2**32 - 1),
    dict(nroots=32, first_root=2**32 - 31),
    dict(nroots=4, symbol_bits=5, field_poly=5, first_root=-2),
    dict(nroots=2, symbol_bits=3, field_poly=3, first_root=-1, root_stride=3),
], ids=code_id)
def test_first_roots_that_wrap_are_refused(p):
    msg = REFUSED_MSG + ("; first_root (taken modulo 2**32) + nroots - 1 must stay below 2**32, "
                         "or the roots wrap and stop being consecutive")
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        coding.ReedSolomon(**p)


def test_accepted_edges_and_integer_wrap():
    assert coding.ReedSolomon(nroots=14, symbol_bits=4, field_poly=3).k == 1
    # field_poly keeps its low 16 bits; a negative first root wraps.
    assert coding.ReedSolomon(32, field_poly=0x1001D).k == 223
    rs = coding.ReedSolomon(32, first_root=-40)
    word = rs.encode(np.arange(223, dtype=np.uint8))
    word[[0, 100, 254]] ^= 0x55
    assert rs.decode(word) == 3
    with pytest.raises(TypeError):
        coding.ReedSolomon(32.0)


def test_reinit_and_destroyed_properties():
    rs = coding.ReedSolomon(32)
    rs.__init__(4, symbol_bits=4, field_poly=3)
    assert rs.n == 15
    with pytest.raises(ValueError):
        rs.__init__(3)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        rs.n
    rs.destroy()
    for attr in ("n", "k", "e", "nroots", "symbol_bits"):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            getattr(rs, attr)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        rs.decode(np.zeros(255, np.uint8))


def test_single_argument_methods_take_their_keyword():
    rs = coding.ReedSolomon(4, symbol_bits=4, field_poly=3)
    word = rs.encode(x=np.arange(11, dtype=np.uint8))
    assert rs.codeword_ok(codeword=word) == 1
    word[0] ^= 1
    assert rs.decode(codeword=word) == 1
    g = np.empty(5, np.uint8)
    assert rs.generator(out=g) == 5
    with pytest.raises(TypeError):
        rs.generator()
