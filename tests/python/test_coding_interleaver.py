"""coding.Interleaver and coding.Deinterleaver against numpy reshaping."""
import re

import numpy as np
import pytest

from tessora import coding

REFUSED = ("Interleaver: rows, cols and unit_bits must all be non-zero, and their product "
           "must fit a size_t")


def np_interleave(x, rows, cols, unit):
    # Written by rows, read by columns, whole units kept together.
    return x.reshape(-1, rows, cols, unit).transpose(0, 2, 1, 3).ravel()


def np_deinterleave(x, rows, cols, unit):
    return x.reshape(-1, cols, rows, unit).transpose(0, 2, 1, 3).ravel()


@pytest.mark.parametrize("rows, cols, unit, blocks", [
    (3, 4, 1, 1), (3, 4, 1, 2), (2, 2, 2, 3), (5, 7, 8, 2), (1, 9, 1, 1), (8, 1, 3, 2),
    (16, 255, 8, 1), (7, 13, 1, 5), (40, 67, 1, 2), (33, 96, 1, 1),
])
def test_permutations_match_numpy(rows, cols, unit, blocks):
    rng = np.random.default_rng(rows * 1000 + cols)
    n = rows * cols * unit * blocks
    bits = rng.integers(0, 256, n, dtype=np.uint8)
    soft = rng.standard_normal(n).astype(np.float32)
    with coding.Interleaver(rows, cols, unit) as il, coding.Deinterleaver(rows, cols, unit) as dl:
        tx = il.interleave(bits)
        np.testing.assert_array_equal(tx, np_interleave(bits, rows, cols, unit))
        for d in (il, dl):
            np.testing.assert_array_equal(d.deinterleave(tx), bits)
            np.testing.assert_array_equal(d.deinterleave(bits),
                                          np_deinterleave(bits, rows, cols, unit))
            got = d.deinterleave_soft(soft)
            assert got.dtype == np.float32
            np.testing.assert_array_equal(got.view(np.uint32),
                                          np_deinterleave(soft, rows, cols, unit).view(np.uint32))


def test_documented_examples():
    il = coding.Interleaver(rows=3, cols=4)
    assert (il.block_bits, il.burst_len, il.separation) == (12, 3, 4)
    assert (il.rows, il.cols, il.unit_bits) == (3, 4, 1)
    tx = il.interleave(np.arange(12, dtype=np.uint8))
    assert tx.tolist() == [0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11]
    assert coding.Deinterleaver(rows=3, cols=4).deinterleave(tx).tolist() == list(range(12))
    soft = coding.Deinterleaver(rows=2, cols=3).deinterleave_soft(
        np.arange(1, 7, dtype=np.float32))
    assert soft.tolist() == [1, 3, 5, 2, 4, 6]
    sq = coding.Interleaver(rows=2, cols=2, unit_bits=2)
    once = sq.interleave(np.arange(8, dtype=np.uint8))
    assert once.tolist() == [0, 1, 4, 5, 2, 3, 6, 7]
    assert sq.interleave(once).tolist() == list(range(8))
    # Bytes are copied whole, not reduced to bit 0; the input shape is flattened.
    assert il.interleave(np.arange(240, 252, dtype=np.uint8).reshape(3, 4))[:3].tolist() == [
        240, 244, 248]
    assert not hasattr(coding.Deinterleaver(rows=3, cols=4), "interleave")
    assert il.interleave_max_out(24) == 24
    assert il.deinterleave_max_out(7) == 7 and il.deinterleave_soft_max_out(0) == 0
    il.reset()
    assert il.block_bits == 12


@pytest.mark.parametrize("method, dtype", [
    ("interleave", np.uint8), ("deinterleave", np.uint8), ("deinterleave_soft", np.float32),
])
@pytest.mark.parametrize("length", [0, 13, 11, 25])
def test_partial_blocks_refused(method, dtype, length):
    il = coding.Interleaver(rows=3, cols=4)
    out = np.full(32, 7, dtype)
    msg = f"{method}: length {length} is not a whole number of blocks of block_bits = 12"
    with pytest.raises(ValueError, match=re.escape(msg)):
        getattr(il, method)(np.zeros(length, dtype), out=out)
    assert (out == 7).all()
    with pytest.raises(ValueError, match=re.escape(msg)):
        getattr(il, method)(np.zeros(length, dtype))


@pytest.mark.parametrize("kw", [
    {}, dict(rows=3), dict(cols=4), dict(rows=3, cols=4, unit_bits=0),
    dict(rows=2**32, cols=2**32), dict(rows=2**32, cols=2**31, unit_bits=2),
    dict(rows=-1, cols=2),  # wraps to 2**64 - 1, and the product overflows
])
@pytest.mark.parametrize("cls", [coding.Interleaver, coding.Deinterleaver])
def test_refused_geometry(cls, kw):
    with pytest.raises(ValueError, match=re.escape(REFUSED)):
        cls(**kw)


def test_huge_geometry_that_fits_is_accepted():
    il = coding.Interleaver(rows=2**32, cols=2**31 - 1)
    assert il.block_bits == 2**32 * (2**31 - 1)
    with pytest.raises(ValueError, match="not a whole number of blocks"):
        il.interleave(np.zeros(12, np.uint8))


def test_out_given_in_place_and_overlapping():
    rng = np.random.default_rng(5)
    il = coding.Interleaver(rows=4, cols=6, unit_bits=2)
    x = rng.integers(0, 256, 96, dtype=np.uint8)
    want = np_interleave(x, 4, 6, 2)

    out = np.zeros(100, np.uint8)
    r = il.interleave(x, out=out)
    assert r.base is out and r.size == 96
    np.testing.assert_array_equal(r, want)

    # x itself as out: the result lands in place, correct.
    y = x.copy()
    r = il.interleave(y, out=y)
    np.testing.assert_array_equal(y, want)
    np.testing.assert_array_equal(r, want)

    # Partly overlapping views of one buffer.
    for shift in (-3, 3):
        buf = np.zeros(110, np.uint8)
        buf[5:101] = x
        got = il.interleave(buf[5:101], out=buf[5 + shift:5 + shift + 96])
        np.testing.assert_array_equal(got, want)

    s = rng.standard_normal(96).astype(np.float32)
    wants = np_deinterleave(s, 4, 6, 2)
    il.deinterleave_soft(s, out=s)
    np.testing.assert_array_equal(s, wants)


def test_out_errors():
    il = coding.Interleaver(rows=3, cols=4)
    x = np.arange(12, dtype=np.uint8)
    with pytest.raises(ValueError, match=re.escape("out has 11 elements, need >= 12")):
        il.interleave(x, out=np.empty(11, np.uint8))
    msg = "out must be a writable, C-contiguous ndarray of the output dtype"
    ro = np.empty(12, np.uint8)
    ro.flags.writeable = False
    for bad in (np.empty(12, np.float32), ro, np.empty(24, np.uint8)[::2], [0] * 12):
        with pytest.raises(TypeError, match=re.escape(msg)):
            il.interleave(x, out=bad)
    with pytest.raises(TypeError, match=re.escape(msg)):
        il.deinterleave_soft(x.astype(np.float32), out=np.empty(12, np.float64))
    # Inputs are converted without unsafe casts.
    with pytest.raises(TypeError):
        il.deinterleave_soft(np.zeros(12, np.float64))


def test_destroyed():
    il = coding.Deinterleaver(rows=3, cols=4)
    il.destroy()
    for attr in ("rows", "cols", "unit_bits", "block_bits", "burst_len", "separation"):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            getattr(il, attr)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        il.deinterleave(np.zeros(12, np.uint8))
