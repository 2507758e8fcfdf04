"""Hostile captures through Reader: damaged BLUE headers and extended headers
(attached and detached), SigMF metadata, CSV text and raw files with their
sidecars. Every file opens or is refused with the one ValueError, and whatever
opens reads, follows, seeks and reports its metadata within its own bytes.

TESSORA_CAPTURE_FUZZ_ROUNDS=N runs N rounds per container (a longer run by
hand under the sanitizer build)."""

import json
import os
import struct

import numpy as np
import pytest

from tessora import iqwriter
from tessora.iqreader import Reader

ROUNDS = int(os.environ.get("TESSORA_CAPTURE_FUZZ_ROUNDS", "200"))
NAMES = ["cf32", "cf64", "ci32", "ci16", "ci8", "f32", "f64", "i32", "i16", "i8"]
SIZES = [8, 16, 8, 4, 2, 4, 8, 4, 2, 1]
HINTS = ["auto"] + NAMES
# Offsets and widths of the numeric HCB fields a reader acts on.
INT_FIELDS = [12, 24, 28, 160]
DOUBLE_FIELDS = [32, 40, 56, 264]
ODD_DOUBLES = [float("nan"), float("inf"), -float("inf"), 0.0, -0.0, 1e300, -1e300, 5e-324,
               2.0 ** 63, 2.0 ** 64, 512.0, 1.0, -512.0, 511.5]
ODD_INTS = [0, 1, -1, 7, 8, 2 ** 31 - 1, -2 ** 31, 2 ** 16, 3, 1 << 24]


def odd_int(rng):
    return ODD_INTS[int(rng.integers(len(ODD_INTS)))] if rng.random() < 0.8 else \
        int(rng.integers(-2 ** 31, 2 ** 31))


def odd_double(rng):
    return ODD_DOUBLES[int(rng.integers(len(ODD_DOUBLES)))] if rng.random() < 0.8 else \
        float(rng.uniform(-1e6, 1e6))


def blue_seed(tmp, rng, name="seed.blue"):
    """A capture of the writer: any wire type and byte order, keywords in the
    keyword area and the extended header."""
    p = tmp / name
    stype = int(rng.integers(10))
    be = bool(rng.integers(2))
    w = iqwriter.Writer(str(p), float(rng.choice([0.0, 1e6])), "blue", NAMES[stype],
                        "be" if be else "le", fc=float(rng.choice([0.0, 1.2e9])),
                        total=int(rng.choice([0, 7, 1000])), t0=float(rng.choice([0.0, 1.7e9])))
    x = rng.uniform(-1, 1, 2 * int(rng.integers(0, 70))).astype(np.float32).view(np.complex64)
    w.write(x)
    if rng.random() < 0.7:
        w.add_keyword("COMMENT", "A", "c" * int(rng.integers(1, 40)))
        w.add_keyword("CREATOR", "A", "me")
        w.add_keyword("N", "L", [1, 2, 3])
        w.add_keyword("RF_FREQ", "X", 5)
    w.close()
    return bytearray(p.read_bytes()), be


def mutate_blue(rng, b, be):
    e = ">" if be else "<"
    for _ in range(int(rng.integers(1, 5))):
        r = int(rng.integers(6))
        if r == 0 and b:
            b[int(rng.integers(len(b)))] = int(rng.integers(256))
        elif r == 1 and len(b) >= 512:
            at = INT_FIELDS[int(rng.integers(len(INT_FIELDS)))]
            b[at:at + 4] = struct.pack(e + "i", odd_int(rng))
        elif r == 2 and len(b) >= 512:
            at = DOUBLE_FIELDS[int(rng.integers(len(DOUBLE_FIELDS)))]
            b[at:at + 8] = struct.pack(e + "d", odd_double(rng))
        elif r == 3 and len(b) > 512:
            # an extended-header entry's lengths, wherever the header says it is
            start = struct.unpack(e + "i", b[24:28])[0] * 512
            if 0 < start < len(b) - 8:
                at = start + 8 * int(rng.integers(0, max(1, (len(b) - start) // 8)))
                if at + 8 <= len(b):
                    b[at:at + 4] = struct.pack(e + "i", odd_int(rng))
                    b[at + 4:at + 6] = struct.pack(e + "h", int(rng.integers(-2 ** 15, 2 ** 15)))
                    b[at + 6] = int(rng.integers(256))
                    b[at + 7] = int(rng.choice(list(b"ABILTFDXQ\0")))
        elif r == 4:
            del b[int(rng.integers(len(b) + 1)):]
        else:
            b += rng.bytes(int(rng.integers(1, 600)))
    return bytes(b)


def exercise(p, rng, hint="auto", endian="le", limit=None):
    """Opens p (refusal is the one ValueError) and uses everything a reader
    offers; limit bounds the samples any read may return."""
    try:
        r = Reader(p, hint, endian)
    except ValueError as e:
        assert str(e).startswith("cannot open capture")
        return False
    with r:
        r.follow_timeout_ms = 1
        r.follow_grace_ms = 1
        n = r.num_samples
        got = len(r.read(int(rng.integers(0, 3000))))
        got += len(r.read_follow(int(rng.integers(1, 3000))))
        assert r.ending in ("none", "eof", "timeout")
        if limit is not None:
            assert got <= limit
        for index in (int(rng.integers(-2, n + 3)), n, 0):
            try:
                r.seek(index)
                assert r.position == index
            except ValueError:
                pass
        try:
            r.seek_time(float(rng.choice([0.0, 1e-3, 1.0, 1e30])))
        except ValueError:
            pass
        out = np.empty(64, np.complex64)
        assert len(r.read(64, out=out)) <= 64
        r.reset()
        again = r.read(int(rng.integers(1, 3000)))
        if limit is not None:
            assert len(again) <= limit
        for name in ("keywords", "header"):
            try:
                getattr(r, name)
            except (UnicodeDecodeError, ValueError):
                pass
        (r.file_type, r.sample_type, r.mode, r.endian, r.fs_source, r.fc_source, r.t0_source,
         r.fs, r.fc, r.t0, r.trailing_bytes, r.position)
    return True


def test_blue_attached(tmp_path):
    rng = np.random.default_rng(101)
    p = tmp_path / "f.blue"
    opened = 0
    for i in range(ROUNDS):
        if i % 10 == 0:
            seed, be = blue_seed(tmp_path, rng)
        data = mutate_blue(rng, bytearray(seed), be)
        p.write_bytes(data)
        opened += exercise(p, rng, limit=len(data))
    print(f"blue attached: {opened} of {ROUNDS} opened")
    assert opened > ROUNDS // 4


def test_blue_detached(tmp_path):
    """A header file (.hdr, .prm or .tmp beside a .det, or any name with the
    detached flag) over a data file of any length, the data file itself
    possibly a header or missing."""
    rng = np.random.default_rng(202)
    opened = 0
    for i in range(ROUNDS):
        for f in tmp_path.glob("g.*"):
            f.unlink()
        seed, be = blue_seed(tmp_path, rng)
        hdr = bytearray(seed[:512] if rng.random() < 0.5 else seed)
        if rng.random() < 0.6:
            hdr[12:16] = struct.pack(">i" if be else "<i", 1)
        hdr = mutate_blue(rng, hdr, be)
        suffix = [".hdr", ".prm", ".tmp", ".blue"][int(rng.integers(4))]
        (tmp_path / ("g" + suffix)).write_bytes(hdr)
        det = tmp_path / "g.det"
        k = int(rng.integers(4))
        if k == 0:
            det.write_bytes(rng.bytes(int(rng.integers(0, 2000))))
        elif k == 1:
            det.write_bytes(hdr)
        elif k == 2:
            det.symlink_to(tmp_path / ("g" + suffix))
        target = det if rng.random() < 0.5 else tmp_path / ("g" + suffix)
        size = max((f.stat().st_size for f in tmp_path.glob("g.*") if f.exists()), default=0)
        opened += exercise(target, rng, limit=size)
    print(f"blue detached: {opened} of {ROUNDS} opened")
    assert opened > ROUNDS // 10


def sigmf_meta(rng):
    def pick(options):
        return options[int(rng.integers(len(options)))]

    datatype = pick(["cf32_le", "ci16_be", "rf64", "ri8", "cu8", "c", "", "cf32_bele", "ci32_xx",
                     "rI16", 5, None, "ci8_be" * 50])
    rate = pick([1e6, 0, -1, 1e308, 5e-324, "1e6", None, [1], 2 ** 70])
    when = pick(["2023-11-14T22:13:20.5+01:00", "20231114T221320Z", "2023-11-14T22:13:20",
                 "9999-12-31T23:59:60.999999999999Z", "0000-01-00T00:00:00Z", "2023-02-31T00:00:00Z",
                 "2023-11-14T22:13:20,12345678901234567890-23:59", "2023-11-14t22:13:20Z ", "Z" * 40,
                 "", 17, None])
    freq = pick([1.2e9, -1e300, 0, "x", None, {}])
    caps = pick([[{"core:sample_start": 0, "core:datetime": when, "core:frequency": freq}], [], {},
                 [5], None, [{"CORE:FREQUENCY": freq, "Core:DateTime": when}]])
    doc = {"global": {"core:datatype": datatype, "core:sample_rate": rate}, "captures": caps}
    text = json.dumps(doc)
    if rng.random() < 0.3:
        b = bytearray(text.encode())
        for _ in range(int(rng.integers(1, 4))):
            if rng.random() < 0.5:
                del b[int(rng.integers(len(b) + 1)):]
            elif b:
                b[int(rng.integers(len(b)))] = int(rng.integers(256))
        return bytes(b)
    if rng.random() < 0.1:
        text = text.replace("1000000.0", "1e999")
    return text.encode()


def test_sigmf_pairs_and_sidecars(tmp_path):
    rng = np.random.default_rng(303)
    opened = 0
    for i in range(ROUNDS):
        meta = sigmf_meta(rng)
        data = rng.bytes(int(rng.integers(0, 300)))
        if rng.random() < 0.5:
            d, m = tmp_path / "s.sigmf-data", tmp_path / "s.sigmf-meta"
        else:
            d, m = tmp_path / "s.raw", tmp_path / "s.raw.sigmf-meta"
        d.write_bytes(data)
        m.write_bytes(meta)
        opened += exercise(d, rng, HINTS[int(rng.integers(len(HINTS)))],
                           ["le", "be"][int(rng.integers(2))], limit=len(data))
        d.unlink()
        m.unlink()
    print(f"sigmf and sidecars: {opened} of {ROUNDS} opened")
    assert opened > ROUNDS // 4


def csv_text(rng):
    tokens = ["1.5", "-0.25", "nan", "inf", "-inf", "1e99999", "0x1p3", "  7", "\t2", "abc", "",
              "1e-320", "32767", "-32768", "9" * 400, ",", " , "]
    lines = []
    for _ in range(int(rng.integers(0, 30))):
        k = int(rng.integers(1, 4))
        lines.append(",".join(tokens[int(rng.integers(len(tokens)))] for _ in range(k)))
    text = ["\n", "\r\n", "\r"][int(rng.integers(3))].join(lines)
    if rng.random() < 0.5:
        text += "\n"
    b = text.encode()
    if rng.random() < 0.1:
        b += b"\0" + rng.bytes(10)
    return b


def test_csv_and_raw_text(tmp_path):
    rng = np.random.default_rng(404)
    opened = 0
    for i in range(ROUNDS):
        b = csv_text(rng)
        p = tmp_path / ("t.csv" if rng.random() < 0.5 else "t.dat")
        p.write_bytes(b)
        hint = HINTS[int(rng.integers(len(HINTS)))]
        # a text file holds at most one row per byte; raw at most one sample
        opened += exercise(p, rng, hint, limit=len(b) + 1)
        p.unlink()
    print(f"csv and raw text: {opened} of {ROUNDS} opened")
    assert opened == ROUNDS


# ---------------------------------------------------------------------------
# Random captures of the writer read back: the samples are the wire values
# quantised independently here, the metadata what was written.

def quantised(comps, kind):
    """Wire values of float32 components at unit scale, decoded to float32."""
    with np.errstate(all="ignore"):
        if kind == 0:
            return comps
        if kind == 1:
            return comps.astype(np.float64).astype(np.float32)
        if kind == 2:
            v = comps.astype(np.float64) * 2.0 ** 31
            r = np.trunc(np.maximum(v, -2.0 ** 31) + np.copysign(0.49999999999999994, v))
            r = np.where(v > 2.0 ** 31 - 1, 2.0 ** 31 - 1, r)
            return (r.astype(np.int32).astype(np.float32) * np.float32(2.0 ** -31))
        full = np.float32(32768 if kind == 3 else 128)
        v = (comps * full).astype(np.float32)
        c = np.clip(v, -full, full - 1)
        r = np.trunc((c + np.copysign(np.float32(0.49999997), c)).astype(np.float32))
        return (r / full).astype(np.float32)


def test_writer_reader_round_trips(tmp_path):
    rng = np.random.default_rng(505)
    for i in range(max(ROUNDS // 3, 40)):
        ftype = ["raw", "csv", "blue", "sigmf"][i % 4]
        stype = int(rng.integers(10))
        endian = ["le", "be"][int(rng.integers(2))]
        p = tmp_path / ("w.sigmf-data" if ftype == "sigmf" else f"w.{ftype}")
        fs, fc = float(rng.choice([0.0, 2.4e6])), float(rng.choice([0.0, -1.5e3, 1.2e9]))
        t0 = float(rng.choice([0.0, 1.7e9 + 0.5]))
        x = (rng.uniform(-1.3, 1.3, 2 * int(rng.integers(0, 400))).astype(np.float32)
             .view(np.complex64))
        with iqwriter.Writer(p, fs, ftype, NAMES[stype], endian, fc=fc, t0=t0,
                             total=int(rng.choice([0, len(x), 3 * len(x)]))) as w:
            at = 0
            while at < len(x):
                k = int(rng.integers(1, 100))
                assert w.write(x[at:at + k]) == len(x[at:at + k])
                at += k
            if ftype == "blue":
                w.add_keyword("VER", "A", "1.0")
                w.add_keyword("N", "I", [-1, 2])
        comps = x.view(np.float32).copy()
        if stype >= 5:
            comps[1::2] = 0
        want = quantised(comps, stype % 5)
        if stype >= 5:
            want[1::2] = 0
        with Reader(p) as r:
            assert (r.file_type, r.sample_type, r.num_samples) == (ftype, NAMES[stype], len(x))
            assert (r.fs, r.fc) == (fs, fc)
            assert abs(r.t0 - t0) < 1e-5
            y = r.read(len(x) + 5)
            if ftype == "csv" and stype % 5 < 2:
                np.testing.assert_allclose(y.view(np.float32), want, rtol=0, atol=1e-9)
            else:
                np.testing.assert_array_equal(y.view(np.float32), want)
            if ftype == "blue":
                kw = r.keywords
                assert kw["VER"] == "1.0" and kw["N"] == [-1, 2]
                assert (kw["FREQ"] == fc) if fc else "FREQ" not in kw
