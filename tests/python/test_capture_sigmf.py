"""SigMF metadata documents with composition records, the metadata file name
rule and the timeline draws, through the exported functions."""

import ctypes as C
import json
import struct

import numpy as np
import pytest

from conftest import load_cores

libc = C.CDLL(None)
libc.free.argtypes = [C.c_void_p]

cores = load_cores("iqwriter", {
    "wfm_sigmf_meta_json_ex": (C.c_void_p, [C.c_int, C.c_int, C.c_void_p, C.c_size_t, C.c_char_p,
                                            C.POINTER(C.c_char_p), C.c_double, C.c_double,
                                            C.c_double, C.c_size_t]),
    "wfm_sigmf_meta_json": (C.c_void_p, [C.c_int, C.c_int, C.c_void_p, C.c_size_t, C.c_double,
                                         C.c_double, C.c_double]),
    "wfm_sigmf_meta_path": (C.c_int, [C.c_char_p, C.c_char_p, C.c_size_t]),
    "wfm_draw_range": (C.c_double, [C.c_uint32, C.c_uint32, C.c_uint64, C.c_uint64, C.c_uint64,
                                    C.c_uint32, C.c_double, C.c_double]),
    "wfm_draw_source": (None, [C.c_void_p, C.c_uint32, C.c_uint64, C.c_uint64, C.c_uint64,
                               C.c_void_p]),
    "wfm_compose_spans": (C.c_uint64, [C.c_void_p, C.c_size_t, C.c_void_p, C.c_uint64]),
    "wfm_compose_draws": (C.c_uint64, [C.c_void_p, C.c_size_t, C.c_void_p, C.c_uint64]),
})

# Record layouts as published (little-endian, natural alignment).
SOURCE = np.dtype({"names": ["type", "freq_lo", "snr_lo", "snr_mode", "seed", "sps", "pn_length",
                             "pn_poly", "level_db_lo", "freq_end_lo", "draw_flags", "freq_hi",
                             "snr_hi", "level_db_hi", "freq_end_hi", "ppm_lo", "ppm_rate_lo",
                             "carrier_hz", "ppm_hi", "ppm_rate_hi", "lifetime", "symbol_rate",
                             "data"],
                   "formats": ["<i4", "<f8", "<f8", "<i4", "<u4", "<i4", "<i4", "<u8", "<f8", "<f8",
                               "<u4", "<f8", "<f8", "<f8", "<f8", "<f8", "<f8", "<f8", "<f8", "<f8",
                               "<i4", "<f8", "<i4"],
                   "offsets": [0, 8, 16, 24, 28, 32, 36, 40, 56, 72, 212, 216, 224, 232, 240, 248,
                               256, 264, 272, 280, 288, 560, 568],
                   "itemsize": 600})
SPAN = np.dtype({"names": ["sources", "source_count", "fs", "length_lo", "trail_lo", "draw_flags",
                           "length_hi", "trail_hi", "repeat", "lead_lo", "lead_hi"],
                 "formats": ["<u8", "<u8", "<f8", "<u8", "<u8", "<u4", "<u8", "<u8", "<u8", "<u8",
                             "<u8"],
                 "offsets": [0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80], "itemsize": 96})
DRAW = np.dtype([(n, "<u8") for n in ("span", "repetition", "source", "start", "lead", "length",
                                      "trail")] +
                [(n, "<f8") for n in ("freq", "freq_end", "snr", "level_db", "ppm", "ppm_rate")])
ENTRY = np.dtype([(n, "<u8") for n in ("span", "repetition", "start", "lead", "length", "trail")])


def text_of(ptr):
    assert ptr
    try:
        return C.string_at(ptr).decode()
    finally:
        libc.free(ptr)


def doc(stype=0, be=0, spans=None, fs=0.0, fc=0.0, t0=0.0, extra=None, annotations=()):
    arr = (C.c_char_p * max(len(annotations), 1))(*[a if a is None else a.encode()
                                                   for a in annotations])
    ptr = cores.wfm_sigmf_meta_json_ex(stype, be, None if spans is None else spans.ctypes.data,
                                       0 if spans is None else len(spans),
                                       None if extra is None else extra.encode(), arr, fs, fc, t0,
                                       len(annotations))
    return text_of(ptr)


def make_span(sources, fs=1e6, length=1000, repeat=1, **kw):
    s = np.zeros(1, SPAN)
    s["sources"] = sources.ctypes.data if sources is not None else 0
    s["source_count"] = 0 if sources is None else len(sources)
    s["fs"], s["length_lo"], s["repeat"] = fs, length, repeat
    for k, v in kw.items():
        s[k] = v
    return s


def test_plain_document_members_in_order():
    text = doc(0, 0, fs=2.4e6, fc=1.2e9)
    assert text == ('{"global":{"core:datatype":"cf32_le","core:sample_rate":2400000,'
                    '"core:version":"1.0.0","core:description":"tessora sigforge",'
                    '"core:author":"tessora sigforge"},"captures":[{"core:sample_start":0,'
                    '"core:frequency":1200000000}],"annotations":[]}')
    got = [json.loads(doc(st, be))["global"]["core:datatype"] for be in (0, 1) for st in range(10)]
    assert got == ["cf32_le", "cf64_le", "ci32_le", "ci16_le", "ci8", "rf32_le", "rf64_le",
                   "ri32_le", "ri16_le", "ri8", "cf32_be", "cf64_be", "ci32_be", "ci16_be", "ci8",
                   "rf32_be", "rf64_be", "ri32_be", "ri16_be", "ri8"]


def test_extra_global_and_annotations():
    g = json.loads(doc(extra='{"core:version":"2.0","x:y":[1,2]}'))["global"]
    assert list(g.items())[1:] == [("core:version", "2.0"), ("core:description", "tessora sigforge"),
                                   ("core:author", "tessora sigforge"), ("x:y", [1, 2])]
    plain = doc()
    assert doc(extra="[1]") == plain and doc(extra="not json") == plain and doc(extra="") == plain
    a = json.loads(doc(annotations=['{"core:sample_start":5}', None, "3", "{bad",
                                    '{"core:sample_start":9}']))["annotations"]
    assert a == [{"core:sample_start": 5}, {"core:sample_start": 9}]


def test_draw_annotations_edges_and_names():
    src = np.zeros(3, SOURCE)
    src[0] = np.zeros(1, SOURCE)
    src["type"] = [5, 3, 0]                      # chirp, bpsk, tone
    src["freq_lo"] = [-1000.0, 0.0, 250.0]
    src["freq_end_lo"][0] = 1000.0
    src["sps"] = [0, 8, 4]
    src["snr_mode"] = [2, 9, 0]
    src["seed"] = [11, 12, 13]
    src["ppm_lo"][1] = 2.5
    src["carrier_hz"][1] = 1e9
    src["lifetime"][1] = 1
    span = make_span(src, fs=1e6, length=500, lead_lo=7)
    a = json.loads(doc(spans=span, fc=1e6))
    assert a["global"]["core:sample_rate"] == 1000000, "the spans' shared rate"
    chirp, bpsk, tone = a["annotations"]
    assert (chirp["core:freq_lower_edge"], chirp["core:freq_upper_edge"]) == (999000, 1001000)
    assert chirp["core:label"] == "chirp" and chirp["sigforge:snr_mode"] == "ebno"
    assert (chirp["core:sample_start"], chirp["core:sample_count"]) == (7, 500)
    assert (bpsk["core:freq_lower_edge"], bpsk["core:freq_upper_edge"]) == (1e6 - 62500,
                                                                          1e6 + 62500)
    assert "sigforge:snr_mode" not in bpsk
    assert (bpsk["sigforge:tessora_ppm"], bpsk["sigforge:carrier_hz"],
            bpsk["sigforge:tessora_lifetime"]) == (2.5, 1e9, "persist")
    assert tone["core:freq_lower_edge"] == tone["core:freq_upper_edge"] == 1e6 + 250
    assert "sigforge:tessora_ppm" not in tone
    assert list(bpsk) == ["core:sample_start", "core:sample_count", "core:freq_lower_edge",
                          "core:freq_upper_edge", "core:label", "sigforge:snr",
                          "sigforge:level_db", "sigforge:sps", "sigforge:seed",
                          "sigforge:pn_length", "sigforge:pn_poly", "sigforge:tessora_ppm",
                          "sigforge:tessora_rate_ppm_s", "sigforge:carrier_hz",
                          "sigforge:tessora_lifetime"]
    # bpsk at freq 0, sps 8, 1 MHz span, fc 0: edges -62500 and 62500
    b = json.loads(doc(spans=make_span(src[1:2], fs=1e6), fc=0.0))["annotations"][0]
    assert (b["core:freq_lower_edge"], b["core:freq_upper_edge"]) == (-62500, 62500)


def test_dsss_members_and_mixed_rates():
    src = np.zeros(1, SOURCE)
    src["type"], src["symbol_rate"], src["data"] = 8, 1000.0, 1
    two = np.zeros(2, SPAN)   # (np.concatenate would pack the records)
    two[0], two[1] = make_span(src, fs=1e6)[0], make_span(src, fs=2e6)[0]
    a = json.loads(doc(spans=two))
    assert "core:sample_rate" not in a["global"], "spans disagree on the rate"
    first = a["annotations"][0]
    assert (first["sigforge:symbol_rate"], first["sigforge:data"]) == (1000, "none")
    assert a["annotations"][1]["core:sample_start"] == 1000


def test_timeline_draws_are_reproducible_and_ordered():
    src = np.zeros(2, SOURCE)
    src["seed"] = [77, 78]
    src["draw_flags"] = [0x1 | 0x2 | 0x4 | 0x8 | 0x80 | 0x100, 0]
    src["freq_lo"], src["freq_hi"] = -5e3, 5e3
    src["snr_lo"], src["snr_hi"] = 0.0, 20.0
    src["level_db_lo"], src["level_db_hi"] = -30.0, -10.0
    src["freq_end_lo"], src["freq_end_hi"] = 1.0, 2.0
    src["ppm_lo"], src["ppm_hi"], src["ppm_rate_lo"], src["ppm_rate_hi"] = -1, 1, -0.1, 0.1
    span = make_span(src, length=100, repeat=3, draw_flags=0x10 | 0x20 | 0x40, length_hi=200,
                     trail_lo=10, trail_hi=20, lead_lo=1, lead_hi=5)
    assert cores.wfm_compose_draws(span.ctypes.data, 1, None, 0) == 6
    assert cores.wfm_compose_spans(span.ctypes.data, 1, None, 0) == 3
    draws = np.zeros(6, DRAW)
    assert cores.wfm_compose_draws(span.ctypes.data, 1, draws.ctypes.data, 6) == 6
    again = np.zeros(6, DRAW)
    cores.wfm_compose_draws(span.ctypes.data, 1, again.ctypes.data, 6)
    assert draws.tobytes() == again.tobytes()
    entries = np.zeros(3, ENTRY)
    cores.wfm_compose_spans(span.ctypes.data, 1, entries.ctypes.data, 3)
    pos = 0
    for j, e in enumerate(entries):
        assert (e["repetition"], e["start"]) == (j, pos)
        assert 100 <= e["length"] <= 200 and 10 <= e["trail"] <= 20 and 1 <= e["lead"] <= 5
        pos += int(e["lead"] + e["length"] + e["trail"])
    assert list(draws["source"]) == [0, 1] * 3
    assert list(draws["start"]) == list(np.repeat(entries["start"], 2))
    d = draws[2]   # repetition 1, source 0: freq drawn with bit 0x1 from seed 77
    assert d["freq"] == cores.wfm_draw_range(77, 0, 1, 0, 0, 0x1, -5e3, 5e3)
    assert -30 <= d["level_db"] <= -10 and 0 <= d["snr"] <= 20
    assert draws[1]["freq"] == -5e3, "undrawn fields keep their _lo value"
    out = (C.c_double * 6)()
    cores.wfm_draw_source(src[0:1].ctypes.data, 0, 1, 0, 0, out)
    assert list(out) == [d[k] for k in ("freq", "freq_end", "snr", "level_db", "ppm", "ppm_rate")]
    four = np.zeros(6, DRAW)
    assert cores.wfm_compose_draws(span.ctypes.data, 1, four.ctypes.data, 4) == 6
    assert four[:4].tobytes() == draws[:4].tobytes() and four[4:].tobytes() == bytes(2 * 104)


@pytest.mark.parametrize("path, name", [
    ("/d/cap.sigmf-data", "/d/cap.sigmf-meta"),
    ("/d.x/cap.raw", "/d.x/cap.raw.sigmf-meta"),
    (".sigmf-data", ".sigmf-meta"),
    ("sigmf-data", "sigmf-data.sigmf-meta"),
    ("a.sigmf-datax", "a.sigmf-datax.sigmf-meta"),
])
def test_metadata_file_name(path, name):
    out = C.create_string_buffer(1024)
    assert cores.wfm_sigmf_meta_path(path.encode(), out, 1024) == len(name)
    assert out.value.decode() == name


def test_metadata_file_name_that_does_not_fit_is_refused():
    out = C.create_string_buffer(2048)
    assert cores.wfm_sigmf_meta_path(b"a" * 1012, out, 2048) == 1023
    assert cores.wfm_sigmf_meta_path(b"a" * 1013, out, 2048) == -1 and out.value == b""
    assert cores.wfm_sigmf_meta_path(b"a" * 1012 + b".sigmf-data", out, 2048) == 1023
    assert cores.wfm_sigmf_meta_path(b"a" * 1013 + b".sigmf-data", out, 2048) == -1
    assert cores.wfm_sigmf_meta_path(b"abc", out, 8) == -1
