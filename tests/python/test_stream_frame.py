"""Frame checks, sample types and status texts of the stream layer, through
the exported functions, with frames built by struct from the layout."""

import ctypes as C

import numpy as np
import pytest

from stream_helpers import CODES, EXT, FrameExt, FrameHeader, header, lib

CI16 = CODES["ci16"]


def frame_parse(lib, data):
    h, e, frag = FrameHeader(), FrameExt(), C.c_int(-1)
    p, n = C.c_void_p(), C.c_size_t()
    buf = C.create_string_buffer(data, len(data))
    rc = lib.qv_frame_parse(buf, len(data), C.byref(h), C.byref(e), C.byref(frag), C.byref(p),
                            C.byref(n))
    offset = (p.value - C.addressof(buf)) if rc == 0 else None
    return rc, h, e, frag.value, offset, n.value


@pytest.mark.parametrize("data,rc", [
    (header(2, 0), 0),                                   # end of stream, empty
    (header(2, 0, count=1), -4),
    (header(2, CI16), -4),
    (header(0, CI16, 12, count=3) + bytes(12), 0),      # 3 ci16 samples, 76 bytes
    (header(0, CI16, 12, count=4) + bytes(12), -4),
    (header(0, CI16, 0, count=1 << 62), -4),             # 4 * 2^62 wraps to 0
    (header(0, CODES["cf32"], 8, count=(1 << 61) + 1) + bytes(8), -4),  # wraps to 8
    (header(1, 0, 16, count=1) + bytes(16), 0),          # one TLM16 record
    (header(3, CI16, 4, count=1) + bytes(4), -4),        # unknown kind: no element size
    (header(0, CODES["f32"], 4, count=1) + bytes(4), 0),
    (header(0, 0x4343, 4, count=1) + bytes(4), -4),      # not a sample type
    (header(0, CI16, 4, count=1, flags=1) + bytes(16), -4),       # 80 bytes with flags 1
    (header(0, CI16, 4, count=1, flags=2) + bytes(4), -4),
    (header(0, CI16, 4, count=1, rep=b"IEEE") + bytes(4), -4),
    (header(0, CI16, 4, count=1, version=1) + bytes(4), -4),
    (header(0, CI16, 4, count=1, magic=b"QVSTREAX") + bytes(4), -4),
    (header(0, CI16, 5, count=1) + bytes(4), -4),        # payload bytes field disagrees
    (header(2, 0)[:63], -4),
])
def test_frame_checks(lib, data, rc):
    assert frame_parse(lib, data)[0] == rc


def test_frame_fields_and_extension(lib):
    data = header(0, CI16, 8, 3, 99, 1e6, -5.0, 2, flags=1) + EXT.pack(1, 3, 24, 8) + b"A" * 8
    rc, h, e, frag, offset, n = frame_parse(lib, data)
    assert rc == 0 and frag == 1 and offset == 88 and n == 8
    assert (h.magic, h.rep, h.seq, h.ts, h.fs, h.fc, h.count) == \
        (b"QVSTREAM", b"EEEI", 3, 99, 1e6, -5.0, 2)
    assert (e.index, e.nfrag, e.total, e.offset) == (1, 3, 24, 8)
    rc, *_, offset, n = frame_parse(lib, header(0, CI16, 4, count=1) + b"B" * 4)
    assert rc == 0 and offset == 64 and n == 4


def test_sample_type_table(lib):
    table = [("cf32", b"CF", 8, b"CF32"), ("cf64", b"CD", 16, b"CF64"), ("ci32", b"CL", 8, b"CI32"),
             ("ci16", b"CI", 4, b"CI16"), ("ci8", b"CB", 2, b"CI8"), ("f32", b"SF", 4, b"UNKNOWN"),
             ("f64", b"SD", 8, b"UNKNOWN"), ("i32", b"SL", 4, b"UNKNOWN"),
             ("i16", b"SI", 2, b"UNKNOWN"), ("i8", b"SB", 1, b"UNKNOWN")]
    for name, letters, size, token in table:
        code = int.from_bytes(letters, "little")
        assert code == CODES[name]
        assert lib.qv_sample_size(code) == size
        assert lib.qv_sample_type_is_valid(code) == 1
        assert lib.qv_sample_type_str(code) == token
        assert (lib.qv_element_size(0, code), lib.qv_element_size(1, code),
                lib.qv_element_size(2, code)) == (size, 16, 0)
    for bad in (0, 0x4343, 0x14643):
        assert (lib.qv_sample_size(bad), lib.qv_sample_type_is_valid(bad)) == (0, 0)
        assert lib.qv_sample_type_str(bad) == b"UNKNOWN"
    assert C.string_at(lib.qv_host_rep(), 4) == b"EEEI"


def test_status_texts(lib):
    texts = {0: "Success", -1: "Initialization error", -2: "Send error", -3: "Receive error",
             -4: "Invalid argument", -5: "Timeout", -6: "Memory allocation error",
             -7: "Frame exceeds transport max_payload",
             -8: "Interrupted by qv_stream_interrupt", -9: "Context is draining or closed",
             -10: "End of stream: the sender has finished", -11: "Unknown error",
             1: "Unknown error", -(1 << 31): "Unknown error"}
    for code, text in texts.items():
        assert lib.qv_strerror(code) == text.encode()


def test_mean_power(lib):
    cb = np.array([127, 0, 0, -128], np.int8).tobytes()
    assert lib.qv_mean_power(CODES["ci8"], cb, 2) == (127**2 / 128**2 + 1) / 2
    ci32 = np.array([-2**31, 2**30], np.int32).tobytes()
    assert lib.qv_mean_power(CODES["ci32"], ci32, 1) == 1.25
    x = np.array([3 + 4j, 1 - 1j], np.complex128)
    assert lib.qv_mean_power(CODES["cf64"], x.tobytes(), 2) == 13.5
    assert lib.qv_mean_power(CODES["f32"], bytes(8), 2) == 0.0
    assert lib.qv_mean_power(CODES["cf32"], None, 2) == 0.0


def test_timestamp_is_the_realtime_clock(lib):
    import time
    a = time.time_ns()
    t = lib.qv_get_timestamp_ns()
    assert a <= t <= time.time_ns()
