import re
import struct

import numpy as np
import pytest

from tessora import delay
from tessora.delay import DelayCf64


def pushed(taps, values):
    d = DelayCf64(taps)
    for v in values:
        d.push(v)
    return d


@pytest.mark.parametrize("taps,capacity", [(0, 1), (1, 1), (2, 2), (3, 4), (4, 4), (5, 8),
                                           (1000, 1024)])
def test_capacity_and_blob_size(taps, capacity):
    d = DelayCf64(taps)
    assert (d.num_taps, d.capacity) == (taps, capacity)
    assert d.state_bytes() == capacity * 32 + 24 == len(d.get_state())
    assert d.push_ptr_max_out() == taps


def test_default_and_documented_windows():
    assert DelayCf64().num_taps == 1
    d = pushed(3, [1, 2, 3])
    assert d.ptr(3).tolist() == [3, 2, 1]
    d = pushed(3, [1 + 2j, 3 + 4j])
    w = d.ptr()
    assert w.dtype == np.complex128 and w.tolist() == [3 + 4j, 1 + 2j, 0]
    d = DelayCf64(3)
    assert d.push_ptr(1).tolist() == [1, 0, 0]
    assert d.push_ptr(2).tolist() == [2, 1, 0]


@pytest.mark.parametrize("count,expect", [(0, 0), (2, 2), (3, 3), (5, 3), (-1, 3), (-7, 3)])
def test_counts_are_clipped_to_the_window(count, expect):
    d = pushed(3, [5, 6, 7, 8])
    assert d.ptr(count).tolist() == [8, 7, 6][:expect]
    assert d.ptr(count=count).shape == (expect,)
    assert d.ptr_max_out(count) == expect


def test_empty_windows():
    d = DelayCf64(0)
    assert d.capacity == 1
    d.push(1)
    assert d.ptr().shape == (0,) and d.push_ptr(2).shape == (0,)
    assert d.ptr_max_out(10) == 0


@pytest.mark.parametrize("taps", [1, 3, 8, 13])
def test_windows_follow_numpy_shifting_over_random_splits(taps):
    rng = np.random.default_rng(taps)
    x = rng.normal(size=300) + 1j * rng.normal(size=300)
    d = DelayCf64(taps)
    hist = np.zeros(taps, np.complex128)
    i = 0
    while i < len(x):
        block = int(rng.integers(1, 2 * d.capacity + 3))
        for v in x[i:i + block]:
            hist = np.concatenate(([v], hist[:-1]))
            form = int(rng.integers(3))
            if form == 0:
                d.push(complex(v))
            elif form == 1:
                d.write(complex(v))
            else:
                assert np.array_equal(d.push_ptr(complex(v)), hist)
        i += block
        n = int(rng.integers(0, taps + 3))
        assert np.array_equal(d.ptr(n), hist[:n])
    # Many wraps of the ring later the window still holds the newest samples.
    assert np.array_equal(d.ptr(), x[::-1][:taps])


def test_out_buffers_are_filled_and_viewed():
    d = pushed(4, [1, 2, 3, 4, 5])
    out = np.full(6, 99 + 0j)
    w = d.ptr(3, out=out)
    assert w.tolist() == [5, 4, 3] and w.base is out and np.shares_memory(w, out)
    assert out[3:].tolist() == [99, 99, 99]
    w = d.push_ptr(6, out=out)
    assert w.tolist() == [6, 5, 4, 3] and w.base is out
    assert out[4:].tolist() == [99, 99]


@pytest.mark.parametrize("bad", [np.empty(4, np.complex64), np.empty(8, np.complex128)[::2],
                                 np.empty(4, ">c16"), [0j] * 4])
def test_out_must_be_a_writable_contiguous_complex128_array(bad):
    d = DelayCf64(3)
    msg = "out must be a writable, C-contiguous ndarray of the output dtype"
    with pytest.raises(TypeError, match=re.escape(msg)):
        d.ptr(3, out=bad)
    with pytest.raises(TypeError, match=re.escape(msg)):
        d.push_ptr(1, out=bad)
    readonly = np.zeros(4, np.complex128)
    readonly.flags.writeable = False
    with pytest.raises(TypeError, match=re.escape(msg)):
        d.ptr(3, out=readonly)
    # Nothing was pushed by the refused calls.
    assert d.ptr().tolist() == [0, 0, 0]


def test_short_out_buffers_are_refused():
    d = DelayCf64(3)
    with pytest.raises(ValueError, match=re.escape("out has 1 elements, need >= 2")):
        d.ptr(2, out=np.empty(1, np.complex128))
    with pytest.raises(ValueError, match=re.escape("out has 2 elements, need >= 3")):
        d.push_ptr(7, out=np.empty(2, np.complex128))
    assert d.ptr().tolist() == [0, 0, 0]
    # A two-dimensional out counts its total size.
    assert d.push_ptr(7, out=np.empty((2, 2), np.complex128)).tolist() == [7, 0, 0]


def test_argument_forms():
    d = DelayCf64(num_taps=2)
    d.push(x=1.5)
    d.push(2)
    d.write(3 - 1j)
    assert d.ptr().tolist() == [3 - 1j, 2]
    with pytest.raises(TypeError):
        d.write(x=1)
    with pytest.raises(TypeError):
        d.push("a")
    with pytest.raises(TypeError):
        d.ptr_max_out(n=1)
    with pytest.raises(AttributeError):
        d.num_taps = 5
    with pytest.raises(AttributeError):
        d.capacity = 5


@pytest.mark.parametrize("taps", [-1, 2 ** 58 + 1, 2 ** 64 - 1])
def test_unrepresentable_sizes_are_refused(taps):
    with pytest.raises(MemoryError, match=re.escape("delay_create returned NULL")):
        DelayCf64(taps)


def test_reset_and_state_round_trip():
    d = pushed(5, [1, 2, 3, 4, 5, 6, 7, 8, 9])
    blob = d.get_state()
    assert blob[:8] == b"DLAY\x01\x00\x01\x00"
    assert struct.unpack_from("<QQ", blob, 8) == (len(blob), (-9) % 8)
    e = DelayCf64(5)
    e.set_state(blob)
    for v in [10, 11 + 1j, 12]:
        assert np.array_equal(d.push_ptr(v), e.push_ptr(v))
    d.reset()
    assert d.get_state() == DelayCf64(5).get_state()


def test_blobs_from_another_size_are_refused():
    blob = DelayCf64(3).get_state()
    assert len(blob) == 152
    with pytest.raises(ValueError, match=re.escape("state blob size mismatch")):
        DelayCf64(5).set_state(blob)


def corrupt(blob, offset, data):
    b = bytearray(blob)
    b[offset:offset + len(data)] = data
    return bytes(b)


@pytest.mark.parametrize("offset,data", [
    (0, b"DLAX"), (4, b"\x02"), (6, b"\x00"),
    (16, struct.pack("<Q", 4)), (16, struct.pack("<Q", 2 ** 63)),  # head outside the ring
    (24 + 40, b"\x01"),                                              # halves disagree
])
def test_damaged_blobs_are_refused_and_change_nothing(offset, data):
    src = pushed(3, [1, 2, 3, 4])
    dst = pushed(3, [9])
    before = dst.get_state()
    with pytest.raises(ValueError, match=re.escape("set_state rejected the blob")):
        dst.set_state(corrupt(src.get_state(), offset, data))
    assert dst.get_state() == before


def test_module_docstring():
    assert delay.__doc__ == ("Fractional and integer sample delay: a delay line (DelayCf64) "
                             "with a windowed tap view for building matched filters and "
                             "correlators.")


def test_reinitialising_replaces_the_line():
    d = pushed(3, [1, 2])
    d.__init__(2)
    assert (d.num_taps, d.capacity) == (2, 2) and d.ptr().tolist() == [0, 0]
    with pytest.raises(MemoryError):
        d.__init__(-1)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        d.ptr()
