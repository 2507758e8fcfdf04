"""ToneMeasure, NPRMeasure and IMDMeasure of module measure: metrics against
closed forms and ideal quantisers, records, messages, out= buffers and the
interpreter lock."""

import ctypes
import math
import re
import threading
import time

import numpy as np
import pytest

from tessora import measure

INV_PI2 = 0.10132118364233779


def beta_for(dr):
    if dr > 60:
        return 0.12438 * (dr + 6.3)
    if dr > 13.26:
        return 0.76609 * (dr - 13.26) ** 0.4 + 0.09834 * (dr - 13.26)
    return 0.0


def cos_cycles(cycles, n, amp=1.0, total=None, phase=0.0):
    k = np.arange(n if total is None else total)
    return amp * np.cos(2 * np.pi * cycles * k / n + phase)


def f32(x):
    return np.asarray(x, np.float32)


# ---------------------------------------------------------------------------
# ToneMeasure


@pytest.mark.parametrize("kw, nfft", [
    (dict(), 16384), (dict(bits=12), 16384), (dict(n=4096, dynamic_range_db=80.0), 8192),
    (dict(n=1000, bits=8), 2048), (dict(n=3), 8),
])
def test_grid_follows_the_dynamic_range_target(kw, nfft):
    t = measure.ToneMeasure(**kw)
    n = kw.get("n", 8192)
    dr = kw.get("dynamic_range_db") or (6.02 * kw["bits"] + 13.76 if kw.get("bits") else 120)
    beta = beta_for(dr)
    h = math.ceil(nfft / n * math.sqrt(1 + beta * beta * INV_PI2))
    assert (t.n, t.nfft, t.lobe_bins, t.spur_guard_bins) == (n, nfft, h + 1, 2 * h + 1)
    assert t.beta == pytest.approx(beta, rel=1e-12)
    assert t.bin_hz == 1.0 / nfft
    assert t.rbw == pytest.approx(t.enbw * t.fs / n)
    assert t.proc_gain_db == pytest.approx(10 * math.log10(nfft / 2))


def test_spec_grid_examples():
    t = measure.ToneMeasure(bits=12, full_scale=5.0)
    assert round(t.beta, 3) == 11.480 and (t.lobe_bins, t.spur_guard_bins) == (9, 17)
    t = measure.ToneMeasure()
    assert round(t.beta, 3) == 15.709 and (t.lobe_bins, t.spur_guard_bins) == (12, 23)


def test_coherent_cosine_at_full_scale():
    t = measure.ToneMeasure(n=4096, fs=1.024e6)
    r = t.analyze(f32(cos_cycles(200, 4096)))
    assert r.fund_freq == 50e3
    assert abs(r.fund_dbfs) < 0.01
    assert r.enob > 10
    assert r.bin_hz == 1.024e6 / 8192 and r.lobe_bins == t.lobe_bins
    assert r.rbw_hz == r.enbw_hz == pytest.approx(t.rbw)
    assert r.amp_uncert_db == 0.01
    assert r.floor_uncert_db == pytest.approx(4.34 / math.sqrt(r.n_noise_bins))


@pytest.mark.parametrize("n", [1000, 4096])
@pytest.mark.parametrize("ref, bits", [(1.0, 0), (2.5, 0), (2048.0, 12)])
def test_tone_of_amplitude_ref_reads_zero_dbfs(n, ref, bits):
    """Lobe sums are normalised by the real ratio nfft/n (n = 1000 is not a power of two)."""
    t = measure.ToneMeasure(n=n, full_scale=ref, bits=bits)
    cycles = 0.1234 * n                       # not on a bin of either grid
    real = t.analyze(f32(cos_cycles(cycles, n, ref, total=3 * n)))
    cplx = t.analyze_complex((ref * np.exp(2j * np.pi * cycles / n * np.arange(3 * n))
                              ).astype(np.complex64))
    assert abs(real.fund_dbfs) < 0.01 and abs(cplx.fund_dbfs) < 0.01
    assert real.fund_freq == pytest.approx(0.1234, abs=0.2 / t.nfft)
    assert cplx.fund_freq == pytest.approx(0.1234, abs=0.2 / t.nfft)


def test_second_harmonic_reads_as_thd():
    t = measure.ToneMeasure(n=4096, fs=1.0)
    x = cos_cycles(300, 4096) + cos_cycles(600, 4096, 0.01)
    r = t.analyze(f32(x))
    assert abs(r.fund_dbfs) < 0.1
    assert round(r.thd, 1) == -40.0
    assert r.thd_pct == pytest.approx(1.0, rel=1e-3)
    assert r.worst_spur_is_harm == 1 and r.worst_spur_dbc == pytest.approx(-40.0, abs=0.01)
    assert r.worst_spur_freq == pytest.approx(600 / 4096)
    assert r.sfdr_dbc == pytest.approx(40.0, abs=0.01)
    assert r.thd_n == -r.sinad


def test_harmonics_fold_into_the_band():
    """Real tone at 0.3 fs: 2nd (0.6) folds to 0.4 fs, 3rd (0.9) to 0.1 fs."""
    n = 4096
    c = 1229                                   # ~0.3 fs
    x = cos_cycles(c, n) + cos_cycles(2 * c, n, 0.01) + cos_cycles(3 * c, n, 0.001)
    t = measure.ToneMeasure(n=n, n_harmonics=3)
    r = t.analyze(f32(x))
    assert r.thd == pytest.approx(10 * math.log10(1e-4 + 1e-6), abs=0.01)
    assert r.worst_spur_freq == pytest.approx((n - 2 * c) / n)
    only_fund = measure.ToneMeasure(n=n, n_harmonics=1).analyze(f32(x))
    assert only_fund.thd < -250
    assert only_fund.sinad == pytest.approx(only_fund.snr, abs=1e-9)
    assert only_fund.snr < 41, "untracked harmonics count as noise"


def test_complex_harmonic_lands_below_dc():
    n = 4096
    c = 1229                                   # +0.3 fs; its 2nd harmonic is at -0.4 fs
    k = np.arange(n)
    x = np.exp(2j * np.pi * c / n * k) + 0.01 * np.exp(2j * np.pi * 2 * c / n * k)
    r = measure.ToneMeasure(n=n).analyze_complex(x.astype(np.complex64))
    assert r.fund_freq == pytest.approx(c / n, abs=1e-6)
    assert r.thd == pytest.approx(-40.0, abs=0.01)
    assert r.worst_spur_freq == pytest.approx(2 * c / n - 1) and r.worst_spur_is_harm == 1


@pytest.mark.parametrize("bits", [8, 12, 16])
def test_enob_of_an_ideal_quantiser(bits):
    n = 8192
    half = 2 ** (bits - 1)
    cycles = 1021                              # prime: every code is exercised
    x = np.round(cos_cycles(cycles, n, half - 0.5, total=4 * n, phase=0.3))
    x = np.clip(x, -half, half - 1)
    t = measure.ToneMeasure(n=n, bits=bits)
    r = t.analyze(f32(x))
    assert abs(r.enob - bits) < 0.1
    assert abs(r.enob_fs - bits) < 0.1
    assert r.sinad == pytest.approx(6.02 * bits + 1.76, abs=0.6)


def test_remainder_ignored_and_short_capture_all_zero():
    rng = np.random.default_rng(2)
    n = 1024
    x = f32(cos_cycles(100.5, n, 0.7, total=3 * n + 5) + 1e-4 * rng.standard_normal(3 * n + 5))
    t = measure.ToneMeasure(n=n)
    assert t.analyze(x) == t.analyze(x[: 3 * n])
    zero = t.analyze(x[: n - 1])
    assert all(v == 0 for v in zero) and zero.lobe_bins == 0
    assert t.analyze_complex(np.zeros(n - 1, np.complex64)) == zero
    assert t.spectrum_dbfs(x[: n - 1]).shape == (0,)


def test_dc_guard_covering_the_spectrum_gives_all_zero():
    n = 1024
    dc = np.full(2 * n, 0.5, np.float32)
    r = measure.ToneMeasure(n=n).analyze(dc)
    assert r.fund_freq > 0, "the largest bin outside the DC zone is taken"
    for guard in (n + 1, 2**64 - 1, -1):
        t = measure.ToneMeasure(n=n, dc_guard=guard)
        assert all(v == 0 for v in t.analyze(dc))
        assert all(v == 0 for v in t.analyze_complex(dc.astype(np.complex64)))


def test_huge_n_harmonics_is_clamped_to_the_spectrum():
    n = 1024
    x = f32(cos_cycles(77.3, n, 0.9, total=2 * n) + cos_cycles(154.6, n, 0.001, total=2 * n))
    clamped = measure.ToneMeasure(n=n, n_harmonics=2 * n).analyze(x)
    for h in (2**64 - 1, -1, 2**40):
        assert measure.ToneMeasure(n=n, n_harmonics=h).analyze(x) == clamped
    assert clamped != measure.ToneMeasure(n=n, n_harmonics=8).analyze(x)


def test_time_stats_against_closed_forms():
    t = measure.ToneMeasure(n=4096, full_scale=1.0)
    x = f32(cos_cycles(50, 4096, 0.8) + 0.1)
    s = t.time_stats(x)
    assert s.dc_offset == pytest.approx(0.1, abs=1e-7)
    assert s.peak == pytest.approx(0.8, abs=1e-6)
    assert s.crest_db == s.papr_db == pytest.approx(20 * math.log10(math.sqrt(2)), abs=1e-5)
    assert s.fs_util_pct == pytest.approx(90.0, abs=1e-4)
    assert s.rms == pytest.approx(math.sqrt(0.32 + 0.01), abs=1e-6)
    y = f32(cos_cycles(50, 4096, 0.8))
    s = measure.ToneMeasure(n=4096, bits=4).time_stats(y * 8)   # full scale 8
    assert s.crest_db == pytest.approx(3.0103, abs=1e-4) and s.fs_util_pct == pytest.approx(80)
    assert tuple(t.time_stats(np.zeros(0, np.float32))) == (0.0,) * 6
    assert t.time_stats(np.full(8, 0.5, np.float32)).crest_db == 0.0


def test_spectrum_dbfs_levels_and_out_buffers():
    n = 4096
    t = measure.ToneMeasure(n=n)
    full = f32(cos_cycles(300, n))
    s = t.spectrum_dbfs(full)
    assert s.shape == (8192,) and s.dtype == np.float32
    assert float(s.max()) == pytest.approx(-6.02, abs=0.01)
    assert s[8192 // 2 + 600] == pytest.approx(s.max(), abs=1e-5)
    assert s[8192 // 2 - 600] == pytest.approx(s.max(), abs=1e-5)
    two = f32(cos_cycles(300, n, 0.5) + cos_cycles(700, n, 0.5))
    assert float(t.spectrum_dbfs(two).max()) == pytest.approx(-12.04, abs=0.01)
    assert t.spectrum_dbfs_max_out() == 8192

    with pytest.raises(ValueError, match=re.escape("out has 8191 elements, need >= 8192")):
        t.spectrum_dbfs(full, out=np.zeros(8191, np.float32))
    msg = "out must be a writable, C-contiguous ndarray of the output dtype"
    with pytest.raises(TypeError, match=re.escape(msg)):
        t.spectrum_dbfs(full, out=np.zeros(8192, np.float64))
    ro = np.zeros(8192, np.float32)
    ro.flags.writeable = False
    with pytest.raises(TypeError, match=re.escape(msg)):
        t.spectrum_dbfs(full, out=ro)
    buf = np.full(9000, 7.0, np.float32)
    v = t.spectrum_dbfs(full, out=buf)
    assert v.shape == (8192,) and v.base is buf
    assert np.array_equal(v, s) and buf[8192:].tolist() == [7.0] * (9000 - 8192)
    # a capture longer than nfft needs an out of its own size; nfft values come back
    long = f32(cos_cycles(300, n, total=3 * n))
    with pytest.raises(ValueError, match=re.escape("out has 8192 elements, need >= 12288")):
        t.spectrum_dbfs(long, out=np.zeros(8192, np.float32))
    assert t.spectrum_dbfs(long, out=np.zeros(3 * n, np.float32)).shape == (8192,)
    assert t.spectrum_dbfs(long).shape == (8192,)


# ---------------------------------------------------------------------------
# NPRMeasure


def notched_noise(rng, size, band, notch, depth_db):
    """Gaussian noise shaped in frequency: unit density over band, notch depth_db deeper."""
    spectrum = np.fft.rfft(rng.standard_normal(size))
    f = np.fft.rfftfreq(size)
    g = ((f >= band[0]) & (f <= band[1])).astype(float)
    g[(f >= notch[0]) & (f <= notch[1])] *= 10 ** (-depth_db / 20)
    return np.fft.irfft(spectrum * g, size)


def test_npr_of_a_known_notch_depth():
    rng = np.random.default_rng(1)
    x = f32(0.1 * notched_noise(rng, 32768 * 4, (0.05, 0.45), (0.20, 0.25), 50.0))
    t = measure.NPRMeasure(n=32768, fs=1.0)
    r = t.analyze(x, 0.05, 0.45, 0.20, 0.25, 0.01)
    assert 49.5 < r.npr_db < 50.5
    assert r.notch_psd_dbfs < r.inband_psd_dbfs
    assert r.npr_db == pytest.approx(r.inband_psd_dbfs - r.notch_psd_dbfs)
    b = 1.0 / t.nfft
    ks = np.arange(t.nfft // 2 + 1) * b
    assert r.n_notch_bins == np.count_nonzero((ks >= 0.21) & (ks <= 0.24))
    assert r.n_inband_bins == np.count_nonzero((ks >= 0.05) & (ks <= 0.45) &
                                               ((ks < 0.19) | (ks > 0.26)))
    assert r.rbw_hz == pytest.approx(t.rbw)


def test_npr_band_edges_in_either_order_measure_the_same_notch():
    rng = np.random.default_rng(4)
    x = f32(0.1 * notched_noise(rng, 8192 * 4, (0.05, 0.45), (0.20, 0.25), 40.0))
    t = measure.NPRMeasure(n=8192)
    want = t.analyze(x, 0.05, 0.45, 0.20, 0.25)
    for args in [(0.45, 0.05, 0.20, 0.25), (0.05, 0.45, 0.25, 0.20), (0.45, 0.05, 0.25, 0.20)]:
        assert t.analyze(x, *args) == want
    assert want.n_notch_bins > 0 and want.n_inband_bins > 0
    kw = t.analyze(x, active_lo=0.05, active_hi=0.45, notch_lo=0.20, notch_hi=0.25, guard_hz=0.0)
    assert kw == want


def test_npr_guard_and_a_notch_without_interior():
    rng = np.random.default_rng(8)
    x = f32(0.1 * notched_noise(rng, 8192 * 2, (0.05, 0.45), (0.20, 0.22), 40.0))
    t = measure.NPRMeasure(n=8192)
    base = t.analyze(x, 0.0, 0.45, 0.20, 0.22)
    wide = t.analyze(x, 0.0, 0.45, 0.20, 0.22, 0.004)
    assert wide.n_notch_bins < base.n_notch_bins and wide.n_inband_bins < base.n_inband_bins
    none = t.analyze(x, 0.0, 0.45, 0.20, 0.22, 0.02)
    assert none.n_notch_bins == 0
    enbw = t.rbw * t.n / t.fs
    assert none.notch_psd_dbfs == pytest.approx(10 * math.log10(1e-30 / enbw), abs=1e-9)
    assert none.npr_db > 200


@pytest.mark.parametrize("bits", range(8, 17))
def test_npr_of_an_ideal_quantiser(bits):
    """Noise loading at sigma = full scale / 4 over 0.05..0.45 fs, notch 0.2..0.25 fs,
    uniformly quantised: NPR = 10 log10(1 + S/Q), S the in-band noise density and
    Q = (q^2/12) / (fs/2) the quantisation noise density."""
    rng = np.random.default_rng(bits)
    n, size = 16384, 16384 * 12
    x = notched_noise(rng, size, (0.05, 0.45), (0.20, 0.25), 300.0)
    f = np.fft.rfftfreq(size)
    live = np.count_nonzero((f >= 0.05) & (f <= 0.45)) - np.count_nonzero(
        (f >= 0.20) & (f <= 0.25))
    x *= 0.25 / np.std(x)
    q = 2.0 / 2 ** bits
    xq = np.round(x / q) * q
    density = np.var(x) / (live / size)
    want = 10 * math.log10(1 + density / ((q * q / 12) / 0.5))
    r = measure.NPRMeasure(n=n, bits=0, full_scale=1.0).analyze(f32(xq), 0.05, 0.45, 0.20,
                                                                0.25, 0.005)
    assert r.npr_db == pytest.approx(want, abs=0.3)


def test_npr_spectrum_of_white_noise():
    rng = np.random.default_rng(3)
    t = measure.NPRMeasure(n=8192)
    s = t.spectrum_dbfs(f32(0.3 * rng.standard_normal(8192)))
    assert s.shape == (16384,)
    # one frame: exponential bin powers, median ln 2 of the mean sigma^2 * enbw / n
    want = 10 * math.log10(0.09 * t.rbw / t.fs * math.log(2))
    assert float(np.median(s)) == pytest.approx(want, abs=0.2)
    assert round(float(np.median(s))) == -48


# ---------------------------------------------------------------------------
# IMDMeasure


def two_tone(n, c1, c2, a1=1.0, a2=1.0, products=(), total=None):
    x = cos_cycles(c1, n, a1, total) + cos_cycles(c2, n, a2, total)
    for c, a in products:
        x = x + cos_cycles(c, n, a, total)
    return f32(x)


def test_imd_products_and_intercepts():
    n = 4096
    a3, a2 = 0.01, 0.001
    x = two_tone(n, 200, 250, products=[(150, a3), (300, a3 / 2), (50, a2)])
    r = measure.IMDMeasure(n=n, fs=1.0).analyze(x)
    assert (r.f1, r.f2) == (200 / n, 250 / n)
    assert abs(r.p1_dbfs) < 0.01 and abs(r.p2_dbfs) < 0.01
    imd3 = 20 * math.log10(a3)
    imd2 = 20 * math.log10(a2)
    assert r.imd3_dbc == pytest.approx(imd3, abs=0.01)
    assert r.imd2_dbc == pytest.approx(imd2, abs=0.01)
    assert (r.imd2_freq, r.imd3_lo_freq, r.imd3_hi_freq) == (50 / n, 150 / n, 300 / n)
    tone = 0.0                                  # mean tone level in dBFS
    assert r.toi_dbfs == pytest.approx(tone + abs(imd3) / 2, abs=0.01)
    assert r.soi_dbfs == pytest.approx(tone + abs(imd2), abs=0.01)


def test_imd_intercept_of_tones_below_full_scale():
    n = 4096
    a = 10 ** (-7 / 20)
    x = two_tone(n, 410, 471, a, a, products=[(532, a * 1e-3)])
    r = measure.IMDMeasure(n=n).analyze(x)
    assert r.p1_dbfs == pytest.approx(-7, abs=0.01) and r.imd3_dbc == pytest.approx(-60, abs=0.01)
    assert r.toi_dbfs == pytest.approx(23.0, abs=0.02)


def test_imd_tone_order_and_folding():
    n = 4096
    weak_low = two_tone(n, 1228, 1843, 0.5, 1.0)
    r = measure.IMDMeasure(n=n).analyze(weak_low)
    assert (r.f1, r.f2) == (1228 / n, 1843 / n), "f1 < f2 whichever is stronger"
    assert r.p1_dbfs == pytest.approx(-6.02, abs=0.01)
    assert r.imd3_hi_freq == 1 - (2 * 1843 - 1228) / n      # 0.60 fs folds to 0.40 fs
    assert r.imd3_lo_freq == (2 * 1228 - 1843) / n
    assert r.imd2_freq == (1843 - 1228) / n


def test_imd_single_tone_short_capture_and_tones_too_close():
    n = 4096
    t = measure.IMDMeasure(n=n)
    rng = np.random.default_rng(5)
    single = f32(cos_cycles(500, n) + 1e-5 * rng.standard_normal(n))
    r = t.analyze(single)
    assert 500 / n in (r.f1, r.f2)
    assert abs(r.f2 - r.f1) * 2 * n > 23, "the second 'tone' lies beyond the guard"
    assert all(v == 0 for v in t.analyze(single[: n - 1]))
    assert t.spectrum_dbfs(single[: n - 1]).shape == (0,)
    assert all(v == 0 for v in measure.IMDMeasure(n=4).analyze(np.zeros(64, np.float32)))


# ---------------------------------------------------------------------------
# Records, construction and messages


RECORDS = {
    "ToneMetrics": (23, ["snr", "sinad", "thd", "thd_pct", "thd_n", "sfdr_dbc", "sfdr_dbfs",
                         "enob", "enob_fs", "noise_floor_dbfs", "fund_freq", "fund_dbfs",
                         "worst_spur_freq", "worst_spur_dbc", "worst_spur_is_harm", "rbw_hz",
                         "enbw_hz", "bin_hz", "lobe_bins", "n_noise_bins", "proc_gain_db",
                         "amp_uncert_db", "floor_uncert_db"]),
    "TimeStats": (6, ["rms", "peak", "crest_db", "papr_db", "dc_offset", "fs_util_pct"]),
    "NPRMetrics": (6, ["npr_db", "inband_psd_dbfs", "notch_psd_dbfs", "n_inband_bins",
                       "n_notch_bins", "rbw_hz"]),
    "IMDMetrics": (12, ["f1", "f2", "p1_dbfs", "p2_dbfs", "imd2_dbc", "imd3_dbc", "imd2_freq",
                        "imd3_lo_freq", "imd3_hi_freq", "toi_dbfs", "soi_dbfs", "rbw_hz"]),
}


@pytest.mark.parametrize("name", RECORDS)
def test_record_types(name):
    tp = getattr(measure, name)
    size, fields = RECORDS[name]
    assert repr(tp) == f"<class 'tessora.measure.{name}'>"
    assert tp.n_fields == tp.n_sequence_fields == size
    assert list(tp._fields if hasattr(tp, "_fields") else tp.__match_args__) == fields


def test_record_fields_by_name_and_index_with_their_types_and_docs():
    t = measure.ToneMeasure(n=1024)
    r = t.analyze(f32(cos_cycles(100, 1024, 0.5, total=2048) + cos_cycles(200, 1024, 1e-3,
                                                                             total=2048)))
    assert isinstance(r, tuple) and len(r) == 23
    for i, name in enumerate(RECORDS["ToneMetrics"][1]):
        assert r[i] == getattr(r, name) or (math.isnan(r[i]) and math.isnan(getattr(r, name)))
    assert type(r.worst_spur_is_harm) is int and type(r.lobe_bins) is int
    assert type(r.n_noise_bins) is int and type(r.snr) is float
    assert measure.ToneMetrics.snr.__doc__ == "SNR = 10log10(P_fund / P_noise) (dB)."
    assert measure.TimeStats.peak.__doc__ == "Peak deviation, max|x - DC|."
    assert measure.NPRMetrics.n_notch_bins.__doc__ == "Bins averaged inside the notch."
    assert measure.IMDMetrics.toi_dbfs.__doc__ == "Third-order intercept (dBFS)."
    assert measure.ToneMetrics.__doc__.startswith("Single-tone ADC/converter dynamic metrics")
    npr = measure.NPRMeasure(n=1024).analyze(np.zeros(2048, np.float32), 0.1, 0.4, 0.2, 0.3)
    assert type(npr.n_inband_bins) is int and npr[3] == npr.n_inband_bins


def test_module_attributes_and_docs():
    assert measure.__doc__.startswith("ADC and tone-quality metrics: ToneMeasure, NPRMeasure")
    names = ["ToneMeasure", "ToneMetrics", "TimeStats", "NPRMeasure", "NPRMetrics",
             "IMDMeasure", "IMDMetrics"]
    attrs = [a for a in vars(measure) if a in names]
    assert attrs == names, "added in this order"
    for tp, word in ((measure.ToneMeasure, "ToneMeasure"), (measure.NPRMeasure, "an NPRMeasure"),
                     (measure.IMDMeasure, "an IMDMeasure")):
        assert tp.__doc__.startswith(f"Create {'a ' if word == 'ToneMeasure' else ''}{word} "
                                     "analyser (auto Kaiser window).")
    assert "larger values count as nfft" in measure.ToneMeasure.__doc__


@pytest.mark.parametrize("tp, core", [(measure.ToneMeasure, "tonemeas"),
                                      (measure.NPRMeasure, "nprmeas"),
                                      (measure.IMDMeasure, "imdmeas")])
@pytest.mark.parametrize("kw", [dict(n=1), dict(n=0), dict(fs=0.0), dict(fs=-1.0),
                                dict(fs=math.nan), dict(fs=math.inf), dict(full_scale=0.0),
                                dict(dynamic_range_db=math.inf), dict(dynamic_range_db=1e300),
                                dict(full_scale=math.nan), dict(n=2**62 + 1), dict(n=-1),
                                dict(n=2**63)], ids=repr)
def test_refused_creation_raises_memory_error(tp, core, kw):
    with pytest.raises(MemoryError, match=re.escape(f"{core}_create returned NULL")):
        tp(**kw)


def test_defaults_and_positional_arguments():
    t = measure.ToneMeasure()
    assert (t.n, t.fs, t.nfft) == (8192, 1.0, 16384)
    t = measure.ToneMeasure(1024, 2e6, 5, 2.0, 0, 90.0, 3)
    assert (t.n, t.fs) == (1024, 2e6) and t.beta == pytest.approx(beta_for(90.0))
    n = measure.NPRMeasure(2048, 1e3, 1.0, 10)
    assert (n.n, n.fs, n.nfft) == (2048, 1e3, 4096)
    assert measure.IMDMeasure(2048, 5.0).fs == 5.0
    with pytest.raises(TypeError):
        measure.ToneMeasure(n="x")
    with pytest.raises(TypeError):
        t.analyze(x=np.zeros(4, np.float32))   # positional only
    with pytest.raises(TypeError):
        measure.NPRMeasure().analyze(np.zeros(4, np.float32), 0.1, 0.2, 0.3)
    assert t.reset() is None


def test_reinit_replaces_the_core():
    t = measure.ToneMeasure(n=1024)
    t.__init__(n=4096)
    assert t.n == 4096
    with pytest.raises(MemoryError):
        t.__init__(n=1)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        t.n


def test_conversion_errors_pass_through():
    t = measure.ToneMeasure(n=64)
    with pytest.raises(TypeError):
        t.analyze(np.zeros(128, np.complex64))      # complex to float32 is not safe
    with pytest.raises(TypeError):
        t.analyze_complex(np.zeros(128, np.complex128))
    assert t.analyze([0.0] * 128) == t.analyze(np.zeros(128, np.float32))   # lists convert
    r2 = t.analyze(np.zeros((2, 64), np.float32))    # processed flat
    assert r2 == t.analyze(np.zeros(128, np.float32))


ALL_CALLS = {
    "analyze": lambda o: o.analyze(np.zeros(64, np.float32)),
    "spectrum_dbfs": lambda o: o.spectrum_dbfs(np.zeros(64, np.float32)),
    "spectrum_dbfs_max_out": lambda o: o.spectrum_dbfs_max_out(),
    "reset": lambda o: o.reset(),
    "n": lambda o: o.n, "nfft": lambda o: o.nfft, "fs": lambda o: o.fs,
}
TONE_CALLS = {
    "analyze_complex": lambda o: o.analyze_complex(np.zeros(64, np.complex64)),
    "time_stats": lambda o: o.time_stats(np.zeros(64, np.float32)),
    **{p: (lambda p: lambda o: getattr(o, p))(p)
       for p in ("rbw", "enbw", "lobe_bins", "spur_guard_bins", "beta", "bin_hz",
                 "proc_gain_db")},
}


@pytest.mark.parametrize("tp, calls", [
    (measure.ToneMeasure, {**ALL_CALLS, **TONE_CALLS}),
    (measure.NPRMeasure, {**ALL_CALLS, "analyze": lambda o: o.analyze(
        np.zeros(64, np.float32), 0.1, 0.4, 0.2, 0.3), "rbw": lambda o: o.rbw}),
    (measure.IMDMeasure, ALL_CALLS),
], ids=["tone", "npr", "imd"])
def test_every_method_and_property_after_destroy(tp, calls):
    o = tp(n=32)
    for call in calls.values():
        call(o)
    o.destroy()
    o.destroy()
    for name, call in calls.items():
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call(o)
    assert o.__enter__() is o
    assert o.__exit__(None, None, None) is None


# ---------------------------------------------------------------------------
# The interpreter lock


def _busy(obj):
    # Obj<T>: object header (16 bytes), core, doomed, tlm_ref, then the busy count.
    return ctypes.c_int.from_address(id(obj) + 40).value


BIG = np.zeros(1 << 22, np.float32)
BIG[::7] = 1.0

ANALYSES = {
    "tone.analyze": (lambda: measure.ToneMeasure(n=4096), lambda o: o.analyze(BIG)),
    "tone.analyze_complex": (lambda: measure.ToneMeasure(n=4096),
                             lambda o: o.analyze_complex(BIG.astype(np.complex64))),
    "npr.analyze": (lambda: measure.NPRMeasure(n=4096),
                    lambda o: o.analyze(BIG, 0.0, 0.5, 0.2, 0.3)),
    "imd.analyze": (lambda: measure.IMDMeasure(n=4096), lambda o: o.analyze(BIG)),
}


@pytest.mark.parametrize("name", ANALYSES)
def test_analysis_lets_other_threads_run(name):
    """The busy mark is set only while the call runs without the lock, so this
    thread seeing it means it ran Python code during the analysis."""
    make, call = ANALYSES[name]
    for _ in range(20):
        obj = make()
        t = threading.Thread(target=call, args=(obj,))
        t.start()
        seen = False
        while t.is_alive() and not seen:
            seen = _busy(obj) >= 1
            time.sleep(0)
        t.join()
        assert _busy(obj) == 0
        if seen:
            return
    pytest.fail("the analysis never ran without the interpreter lock")


def test_imd_ignores_tones_near_dc_and_never_takes_two_within_the_guard():
    n = 4096
    t = measure.IMDMeasure(n=n)
    guard = 23                                  # S at the default 120 dB target, nfft = 2n
    near_dc = two_tone(n, 200, 250, 0.5, 0.5, products=[(guard // 2 // 2, 1.0)])
    r = t.analyze(near_dc)
    assert (r.f1, r.f2) == (200 / n, 250 / n)
    close = two_tone(n, 1000, 1005, 1.0, 0.9, products=[(1500, 0.1)])   # 10 bins apart
    r = t.analyze(close)
    assert (r.f1, r.f2) == (1000 / n, 1500 / n)
