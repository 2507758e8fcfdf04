"""The SigMF metadata documents of the capture writer against independent
oracles: start times rounded to the microsecond by exact rational arithmetic
(and the BLUE timecode next to them), annotations in the order SigMF
requires, no sample rate where none is stated, and the sigmf library's
validator over every document."""

import ctypes as C
import json
import math
import struct
from datetime import datetime, timedelta, timezone
from fractions import Fraction

import numpy as np
import pytest

from tessora.iqreader import Reader
from tessora.iqwriter import Writer
from test_capture_sigmf import SOURCE, cores, libc, make_span

sigmf = pytest.importorskip("sigmf")

EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


def document(t0=0.0, fs=0.0, spans=None, extra=None, annotations=()):
    texts = (C.c_char_p * max(len(annotations), 1))(*[a.encode() for a in annotations])
    ptr = cores.wfm_sigmf_meta_json_ex(0, 0, None if spans is None else spans.ctypes.data,
                                       0 if spans is None else len(spans),
                                       None if extra is None else extra.encode(), texts, fs, 0.0,
                                       t0, len(annotations))
    assert ptr
    try:
        return json.loads(C.string_at(ptr).decode())
    finally:
        libc.free(ptr)


def validate(meta):
    sigmf.SigMFFile(metadata=meta).validate()


def nearest_microsecond_text(t0):
    """The UTC text of t0 rounded to the nearest microsecond, from the exact
    value of the double."""
    whole, us = divmod(round(Fraction(t0) * 10**6), 10**6)
    return (EPOCH + timedelta(seconds=whole)).strftime("%Y-%m-%dT%H:%M:%S") + f".{us:06d}Z"


@pytest.mark.parametrize("t0, text", [
    (1741211381.675916, "2025-03-05T21:49:41.675916Z"),  # truncation wrote ...41.675915Z
    (1.0000019, "1970-01-01T00:00:01.000002Z"),
    (1700000000.5, "2023-11-14T22:13:20.500000Z"),
    (1.9999996, "1970-01-01T00:00:02.000000Z"),           # carry into the next second
    (59.9999999, "1970-01-01T00:01:00.000000Z"),
    (1704067199.9999995, "2024-01-01T00:00:00.000000Z"),  # ... and the next year
    (-0.25, "1969-12-31T23:59:59.750000Z"),
    (-4e-7, "1970-01-01T00:00:00.000000Z"),               # before the epoch, rounding up to it
    (-6e-7, "1969-12-31T23:59:59.999999Z"),
    (-86400.0000004, "1969-12-31T00:00:00.000000Z"),
])
def test_datetime_is_rounded_to_the_microsecond(t0, text):
    assert nearest_microsecond_text(t0) == text
    meta = document(t0=t0)
    assert meta["captures"][0]["core:datetime"] == text
    validate(meta)


def test_datetime_of_random_times_matches_exact_rounding():
    rng = np.random.default_rng(9)
    whole = rng.integers(-2_000_000_000, 4_000_000_000, 300)
    t0s = whole + rng.integers(0, 10**6, 300) * 1e-6 + rng.uniform(-4e-7, 4e-7, 300)
    got = [document(t0=float(t))["captures"][0]["core:datetime"] for t in t0s]
    assert got == [nearest_microsecond_text(float(t)) for t in t0s]


def test_datetime_survives_a_writer_and_reader_round_trip(tmp_path):
    p = tmp_path / "t.sigmf-data"
    Writer(p, 1e6, "sigmf", t0=1741211381.675916).close()
    with Reader(p) as r:
        assert r.t0_source == "sigmf" and round(r.t0 * 1e6) == 1741211381675916


def seconds_since_epoch(*when):
    return (datetime(*when, tzinfo=timezone.utc) - EPOCH).total_seconds()


@pytest.mark.parametrize("t0", [
    seconds_since_epoch(1, 1, 1),                     # the first instant RFC 3339 can write
    seconds_since_epoch(1, 1, 1, 0, 0, 0, 500000),
    seconds_since_epoch(500, 9, 2, 12, 30),
    seconds_since_epoch(999, 12, 31, 23, 59, 59),
    seconds_since_epoch(1000, 1, 1),
    seconds_since_epoch(9999, 12, 31, 23, 59, 59),     # the last
    seconds_since_epoch(9999, 12, 31, 23, 59, 59, 500000),
])
def test_datetime_years_are_written_with_four_digits(tmp_path, t0):
    text = (EPOCH + timedelta(seconds=t0)).isoformat(timespec="microseconds")
    text = text.replace("+00:00", "Z")
    meta = document(t0=t0)
    assert meta["captures"][0]["core:datetime"] == text
    validate(meta)
    p = tmp_path / "y.sigmf-data"
    with Writer(p, 1e6, "sigmf", t0=t0) as w:
        w.write(np.zeros(1, np.complex64))    # the sigmf library maps the data file
    with Reader(p) as r:
        assert r.t0_source == "sigmf" and r.t0 == t0
    handle = sigmf.sigmffile.fromfile(str(p))
    assert handle.get_capture_info(0)["core:datetime"] == text


@pytest.mark.parametrize("t0", [
    seconds_since_epoch(1, 1, 1) - 1,                   # year 0
    seconds_since_epoch(1, 1, 1) - 86400 * 366 * 1000,  # three centuries before it
    seconds_since_epoch(9999, 12, 31, 23, 59, 59) + 1,  # year 10000
    seconds_since_epoch(9999, 12, 31, 23, 59, 59) + 0.9999997,  # ... reached by rounding
    1.7e12,                                             # milliseconds taken for seconds
])
def test_datetime_beyond_four_digit_years_is_left_out(t0):
    meta = document(t0=t0)
    assert "core:datetime" not in meta["captures"][0]
    validate(meta)


@pytest.mark.parametrize("t0", [1741211381.675916, 1.0000019, -0.25, 1700000000.5])
def test_blue_timecode_is_the_nearest_double_not_a_truncation(tmp_path, t0):
    """The timecode is t0 + 631152000 rounded once to a double (within half
    an ulp of the exact sum), so a reader gets the microsecond back."""
    p = tmp_path / "t.blue"
    Writer(p, 1e6, "blue", t0=t0).close()
    (timecode,) = struct.unpack_from("<d", p.read_bytes(), 56)
    exact = Fraction(t0) + 631152000
    assert abs(Fraction(timecode) - exact) <= Fraction(math.ulp(timecode)) / 2
    with Reader(p) as r:
        assert r.t0_source == "timecode" and round(r.t0 * 1e6) == round(Fraction(t0) * 10**6)


def starts(meta):
    return [a["core:sample_start"] for a in meta["annotations"]]


@pytest.mark.parametrize("given, want", [
    # (extra annotations as given, their tags in the written order)
    ([(9, "a"), (5, "b"), (9, "c"), (0, "d")], ["d", "b", "a", "c"]),
    ([(0, "a"), (0, "b"), (3, "c")], ["a", "b", "c"]),
    ([(2**40, "a"), (1, "b")], ["b", "a"]),
])
def test_extra_annotations_are_sorted_stably_by_start(given, want):
    texts = [json.dumps({"core:sample_start": s, "core:comment": tag}) for s, tag in given]
    meta = document(annotations=texts)
    assert [a["core:comment"] for a in meta["annotations"]] == want
    assert starts(meta) == sorted(s for s, _ in given)
    validate(meta)


def test_extra_annotations_interleave_with_the_draws():
    """Draw annotations come in timeline order; extras land between them by
    start, and annotations starting together keep the order they came in."""
    src = np.zeros(2, SOURCE)
    src["type"], src["seed"] = [0, 0], [3, 4]
    span = make_span(src, fs=1e6, length=500, repeat=2, lead_lo=7, trail_lo=10)
    extras = [json.dumps({"core:sample_start": s, "core:comment": c})
              for s, c in [(2000, "late"), (7, "with the first"), (3, "early")]]
    declared = '{"core:extensions":[{"name":"sigforge","version":"1.0.0","optional":true}]}'
    meta = document(spans=span, extra=declared, annotations=extras)
    # draws at 7 (two sources) and 7 + 517 = 524 (two sources)
    assert starts(meta) == [3, 7, 7, 7, 524, 524, 2000]
    assert [a.get("core:comment") for a in meta["annotations"]] == [
        "early", None, None, "with the first", None, None, "late"]
    validate(meta)


def test_extra_annotation_without_a_start_goes_last():
    meta = document(annotations=['{"core:comment":"x"}', '{"core:sample_start":4}',
                                 '{"core:sample_start":1}'])
    assert meta["annotations"] == [{"core:sample_start": 1}, {"core:sample_start": 4},
                                   {"core:comment": "x"}]


@pytest.mark.parametrize("fs", [-1.0, -1e-9, -0.0, 0.0, -math.inf, math.nan])
def test_rate_of_zero_or_below_is_left_out(tmp_path, fs):
    p = tmp_path / "r.sigmf-data"
    Writer(p, fs, "sigmf").close()
    meta = json.loads((tmp_path / "r.sigmf-meta").read_text())
    assert "core:sample_rate" not in meta["global"]
    validate(meta)
    # spans that share a rate of their own state it the same way
    assert "core:sample_rate" not in document(spans=make_span(None, fs=fs))["global"]


@pytest.mark.parametrize("fs, xdelta", [(-1.0, -1.0), (-4.0, -0.25), (0.0, 0.0), (2.0, 0.5)])
def test_blue_xdelta_is_the_spacing_given(tmp_path, fs, xdelta):
    """BLUE records the spacing the caller gave (1/fs, negative too); only
    fs 0 has none."""
    p = tmp_path / "x.blue"
    Writer(p, fs, "blue").close()
    assert struct.unpack_from("<d", p.read_bytes(), 264)[0] == xdelta
