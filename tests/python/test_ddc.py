"""Module ddc: down-conversion on tones and symbols, the controls, the push
form, state, out= buffers, messages, the lock release and output bounds."""
import re
import threading
import time
import warnings

import numpy as np
import pytest
from conftest import assert_lock_released_during

ddc = pytest.importorskip("tessora.ddc")

DDC_INVALID = ("DDC: invalid parameter (need rate > 0, 0 <= beta <= 1, span >= 1, pulse_sps > 0, "
               "num_phases a power of two >= 2)")
DDCR_INVALID = ("Ddcr: invalid parameter (need 0 < rate < 0.5, 0 <= beta <= 1, span >= 1, "
                "pulse_sps > 0, num_phases a power of two >= 2)")
NARROW = ("pulse=\"iandd\" with pulse_sps < 4: the rectangle is one symbol wide, so its matched "
          "filter is a 2-3 tap sum here and barely opens the eye (measured on the timing loop this "
          "feeds: lock statistic -0.34 at 2 samples/symbol against +0.95 at 4). Use pulse_sps >= 4, "
          "or pulse=\"rrc\".")

# Branch taps of the shipped halfband, from which the test builds its own
# full-rate filter as the oracle for the cascade's response.
HB_BRANCH = np.array([0.001579053234308958, -0.004675773438066244, 0.010443178936839104,
                      -0.020174624398350716, 0.035798925906419754, -0.06086637079715729,
                      0.10411340743303299, -0.19753780961036682, 0.6316009163856506])


def halfband_response(f):
    """|H(f)| of the full-rate halfband (taps 0.5 at the centre, 0.5 b[j] at
    even offsets), f in cycles per sample at its input."""
    taps = np.zeros(37)
    taps[19] = 0.5
    b = np.concatenate([HB_BRANCH, HB_BRANCH[::-1]])
    for j in range(1, 19):
        taps[2 * j] = 0.5 * b[j - 1]
    k = np.arange(37)
    return abs(np.sum(taps * np.exp(-2j * np.pi * f * k)))


def tone(n, f, a=1.0, phase=0.3):
    t = np.arange(n)
    return (a * np.exp(1j * (2 * np.pi * f * t + phase))).astype(np.complex64)


def fit_tone(y, f):
    """Least-squares complex amplitude of a tone at f (cycles per output
    sample) and the power left over relative to the block's."""
    e = np.exp(2j * np.pi * f * np.arange(len(y)))
    a = np.vdot(e, y) / len(y)
    resid = np.sum(abs(y - a * e) ** 2) / np.sum(abs(y) ** 2)
    return a, resid


def noise(n, seed=0):
    g = np.random.default_rng(seed)
    return (g.standard_normal(n) + 1j * g.standard_normal(n)).astype(np.complex64) * 0.5


@pytest.mark.parametrize("f_in, norm_freq, rate, tol", [
    (0.1, -0.1, 0.25, 0.01),     # the carrier to 0 Hz
    (0.05, -0.03, 0.25, 0.01),   # a positive residual: +0.02 in, +0.08 per output sample
    (-0.05, 0.02, 0.25, 0.01),   # a negative one
    (0.2, -0.205, 0.1, 0.03),    # CIC (uncompensated droop) and resampler plan
    (0.01, 0.0, 1 / 3, 0.01),    # resampler alone
])
def test_translation_and_sign(f_in, norm_freq, rate, tol):
    x = tone(20000, f_in, a=0.7)
    y = ddc.DDC(norm_freq=norm_freq, rate=rate).execute(x)
    assert y.dtype == np.complex64 and y.ndim == 1
    y = y[200:].astype(np.complex128)
    a, resid = fit_tone(y, (f_in + norm_freq) / rate)
    assert abs(abs(a) - 0.7) < tol * 0.7
    assert resid < 1e-4
    # The mirror frequency would fit nothing: the sign of the mix is pinned.
    if f_in + norm_freq != 0:
        assert abs(fit_tone(y, -(f_in + norm_freq) / rate)[0]) < 0.01


@pytest.mark.parametrize("f", [0.01, 0.05, 0.09, 0.15, 0.2, 0.3, 0.4, 0.48])
def test_anti_alias_table_at_quarter_rate(f):
    # Two halfbands: the first at the input rate, the second at half of it.
    x = tone(40000, f)
    y = ddc.DDC(norm_freq=0.0, rate=0.25).execute(x)[100:].astype(np.complex128)
    f_out = (f * 4 + 0.5) % 1 - 0.5
    a, _ = fit_tone(y, f_out)
    want = halfband_response(f) * halfband_response(2 * f)
    assert abs(abs(a) - want) < 2e-4 + 1e-3 * want
    if f >= 0.15:  # folds into the output band from outside it
        assert 20 * np.log10(abs(a)) < -50


def test_control_port_equals_retuning():
    x = noise(5003, 1) + tone(5003, 0.1)
    a = ddc.DDC(norm_freq=-0.1).execute_ctrl(x, 0.0, 0.0)
    b = ddc.DDC(norm_freq=0.0).execute_ctrl(x, 0.0, -0.1)
    assert len(a) == len(b) == 5003 // 4
    np.testing.assert_array_equal(a.view(np.uint64), b.view(np.uint64))
    # Real twin: freq_ctrl in cycles per intermediate sample.
    r = np.cos(2 * np.pi * 0.1 * np.arange(4000)).astype(np.float32)
    c = ddc.Ddcr(norm_freq=-0.7).execute_ctrl(r, 0.0, 0.0)
    d = ddc.Ddcr(norm_freq=0.0).execute_ctrl(r, 0.0, -0.7)
    np.testing.assert_array_equal(c.view(np.uint64), d.view(np.uint64))


def test_norm_freq_property_retunes_keeping_phase():
    x = tone(8000, 0.1)
    a = ddc.DDC(norm_freq=0.3)
    a.execute(x[:4000])
    a.norm_freq = -0.1
    assert a.norm_freq == -0.1
    y = a.execute(x[4000:])[200:].astype(np.complex128)
    amp, resid = fit_tone(y, 0.0)
    assert abs(abs(amp) - 1) < 0.01 and resid < 1e-4
    with pytest.raises(TypeError):
        del a.norm_freq
    with pytest.raises(AttributeError):
        a.rate = 0.5


@pytest.mark.parametrize("f_c, rate", [(0.1, 0.25), (0.3, 0.1), (0.22, 0.05)])
def test_real_input_through_ddcr(f_c, rate):
    t = np.arange(40000)
    x = (0.8 * np.cos(2 * np.pi * f_c * t + 0.4)).astype(np.float32)
    d = ddc.Ddcr(norm_freq=-(2 * f_c + 0.5), rate=rate)
    assert d.rate == rate
    y = d.execute(x)
    assert abs(len(y) - rate * len(x)) <= 2
    amp, resid = fit_tone(y[300:].astype(np.complex128), 0.0)
    assert abs(abs(amp) - 0.8) < 0.01
    assert resid < 1e-4


def test_ddcr_push_counts_and_agreement():
    x = np.cos(2 * np.pi * 0.1 * np.arange(128)).astype(np.float32)
    d = ddc.Ddcr(rate=0.25)
    counts = [len(d.execute_ctrl_push(float(v), 0.0, 0.0)) for v in x]
    assert sum(counts) == 32
    assert all(c == 0 for c in counts[0::2])


def test_push_counts_and_equality_with_block():
    x = noise(64, 2)
    p = ddc.DDC(norm_freq=0.07)
    pieces = [p.execute_ctrl_push(complex(v), 0.0, 0.0) for v in x]
    assert [len(v) for v in pieces[:4]] == [0, 0, 0, 1]
    pushed = np.concatenate(pieces)
    assert len(pushed) == 16
    block = ddc.DDC(norm_freq=0.07).execute_ctrl(x, 0.0, 0.0)
    np.testing.assert_array_equal(pushed.view(np.uint64), block.view(np.uint64))
    assert p.execute_ctrl_push_max_out() == 3
    assert ddc.DDC(rate=1.0).execute_ctrl_push_max_out() == 3
    assert ddc.DDC(rate=5.5).execute_ctrl_push_max_out() == 7


@pytest.mark.parametrize("make, x", [
    (lambda: ddc.DDC(norm_freq=0.05, rate=0.1), noise(3001, 3)),
    (lambda: ddc.MatchedDDC(norm_freq=0.05), noise(3001, 4)),
    (lambda: ddc.DDC(norm_freq=0.05, rate=2.0), noise(3001, 5)),
    (lambda: ddc.Ddcr(norm_freq=0.05, rate=0.1), noise(3001, 6).real.copy()),
    (lambda: ddc.MatchedDdcr(norm_freq=0.05, rate=0.125), noise(3001, 7).real.copy()),
])
def test_state_round_trip_mid_stream_and_reset(make, x):
    a, b = make(), make()
    a.execute(x[:1237])
    b.set_state(a.get_state())
    ya, yb = a.execute(x[1237:]), b.execute(x[1237:])
    np.testing.assert_array_equal(ya.view(np.uint64), yb.view(np.uint64))
    a.reset()
    fresh = make()
    np.testing.assert_array_equal(a.execute(x).view(np.uint64), fresh.execute(x).view(np.uint64))


def test_state_of_another_rate_or_size_refused():
    a = ddc.DDC(rate=0.1)
    other = ddc.DDC(rate=0.1 * (1 + 1e-12))  # same plan, same blob length
    assert a.state_bytes() == other.state_bytes()
    with pytest.raises(ValueError, match=re.escape("set_state rejected the blob")):
        other.set_state(a.get_state())
    with pytest.raises(ValueError, match=re.escape("state blob size mismatch")):
        ddc.DDC(rate=0.25).set_state(a.get_state())
    assert ddc.DDC(rate=0.25).state_bytes() == 2196
    assert ddc.Ddcr(rate=0.25).state_bytes() == 1684


def test_refused_blob_changes_nothing():
    a = ddc.Ddcr(norm_freq=0.1)
    a.execute(np.ones(999, np.float32))
    blob = bytearray(a.get_state())
    b = ddc.Ddcr(norm_freq=0.1)
    before = b.get_state()
    blob[24 + 556 + 20 + 4] ^= 0x7F  # the converter's part, after halfband and oscillator
    with pytest.raises(ValueError, match=re.escape("set_state rejected the blob")):
        b.set_state(bytes(blob))
    assert b.get_state() == before


def rrc(t, beta):
    """Root-raised-cosine pulse, t in symbols, peak 1 + beta (4/pi - 1)."""
    t = np.asarray(t, dtype=float)
    out = np.empty_like(t)
    for i, u in enumerate(t):
        if abs(u) < 1e-9:
            out[i] = 1 + beta * (4 / np.pi - 1)
        elif abs(abs(u) - 1 / (4 * beta)) < 1e-9:
            out[i] = beta / np.sqrt(2) * ((1 + 2 / np.pi) * np.sin(np.pi / (4 * beta))
                                          + (1 - 2 / np.pi) * np.cos(np.pi / (4 * beta)))
        else:
            out[i] = (np.sin(np.pi * u * (1 - beta)) + 4 * beta * u * np.cos(np.pi * u * (1 + beta))) \
                / (np.pi * u * (1 - (4 * beta * u) ** 2))
    return out


def rrc_qpsk(nsym=2000, sps=8, beta=0.35, seed=8):
    """QPSK symbols and their RRC-shaped baseband at sps samples per symbol."""
    g = np.random.default_rng(seed)
    sym = ((2 * g.integers(0, 2, nsym) - 1) + 1j * (2 * g.integers(0, 2, nsym) - 1)) / np.sqrt(2)
    up = np.zeros(nsym * sps, complex)
    up[::sps] = sym
    pulse = rrc(np.arange(-8 * sps, 8 * sps + 1) / sps, beta)
    return sym, np.convolve(up, pulse)[8 * sps:8 * sps + nsym * sps]


def symbol_fit(y, sym):
    """Complex gain and error power of the best symbol-spaced sampling of y
    (2 samples per symbol) against the sent symbols."""
    best = None
    nsym = len(sym)
    for phase in (0, 1):
        z = y[phase::2]
        for lag in range(0, 40):
            zz, ss = z[lag + 50:lag + nsym - 100], sym[50:nsym - 100]
            n = min(len(zz), len(ss))
            gain = np.vdot(ss[:n], zz[:n]) / np.vdot(ss[:n], ss[:n])
            err = np.mean(abs(zz[:n] - gain * ss[:n]) ** 2)
            if best is None or err < best[0]:
                best = (err, gain)
    return best[1], best[0]


@pytest.mark.parametrize("carrier", [0.0, 0.06])
def test_matched_ddc_on_rrc_qpsk_gives_unit_symbol_gain(carrier):
    # QPSK at 8 input samples per symbol, shaped by an RRC of roll-off 0.35;
    # the matched down-converter (rate 0.25, 2 output samples per symbol)
    # completes the raised cosine, whose peak the bank normalises to 1.
    sym, bb = rrc_qpsk()
    # Two leading samples put the symbol peaks on the output grid: the two
    # halfbands' delays leave it at input times 2 mod 4.
    tx = np.concatenate([np.zeros(2), bb])
    tx = tx * np.exp(2j * np.pi * carrier * np.arange(len(tx)))
    d = ddc.MatchedDDC(norm_freq=-carrier, rate=0.25, pulse="rrc", beta=0.35, span=8,
                       pulse_sps=2.0)
    y = d.execute(tx.astype(np.complex64)).astype(np.complex128)
    assert abs(len(y) - len(sym) * 2) <= 1
    gain, err = symbol_fit(y, sym)
    assert abs(abs(gain) - 1) < 0.002
    assert 10 * np.log10(err) < -45


def test_matched_ddcr_on_real_if_qpsk_gives_unit_symbol_gain():
    # The same QPSK on a real IF at 0.15 cycles per sample, 16 samples per
    # symbol: the real-to-complex halfband keeps the upper image at full
    # amplitude, so the symbols again come out with unit gain at the sampling
    # phase that meets their peaks.
    f_if = 0.15
    sym, bb = rrc_qpsk(sps=16)
    # Two leading samples again put the peaks on the output grid (input
    # times 2 mod 8 behind the three halfbands).
    t = np.arange(len(bb) + 2)
    tx = np.real(np.concatenate([np.zeros(2), bb]) * np.exp(2j * np.pi * f_if * t))
    d = ddc.MatchedDdcr(norm_freq=-(2 * f_if + 0.5), rate=0.125, beta=0.35, pulse_sps=2.0)
    y = d.execute(tx.astype(np.float32)).astype(np.complex128)
    gain, err = symbol_fit(y, sym)
    assert abs(abs(gain) - 1) < 0.002
    assert 10 * np.log10(err) < -45


def test_out_buffers_and_messages():
    d = ddc.DDC(norm_freq=0.1)
    x = np.ones(16, np.complex64)
    assert d.execute_max_out(16) == 16
    out = np.zeros(40, np.complex64)
    y = d.execute(x, out=out)
    assert len(y) == 4 and y.base is out and np.shares_memory(y, out)
    assert len(out) == 40
    np.testing.assert_array_equal(y, ddc.DDC(norm_freq=0.1).execute(x))
    msg = "out must be a writable, C-contiguous ndarray of the output dtype"
    for bad in (np.zeros(40, np.float32), np.zeros(80, np.complex64)[::2], [0j] * 40):
        with pytest.raises(TypeError, match=re.escape(msg)):
            d.execute(x, out=bad)
    ro = np.zeros(40, np.complex64)
    ro.flags.writeable = False
    with pytest.raises(TypeError, match=re.escape(msg)):
        d.execute(x, out=ro)
    with pytest.raises(ValueError, match=re.escape("out has 15 elements, need >= 16")):
        d.execute(x, out=np.zeros(15, np.complex64))
    with pytest.raises(ValueError, match=re.escape("out has 2 elements, need >= 3")):
        d.execute_ctrl_push(1j, 0.0, 0.0, out=np.zeros(2, np.complex64))
    po = np.zeros(3, np.complex64)
    for _ in range(4):
        r = d.execute_ctrl_push(1 + 0j, 0.0, 0.0, out=po)
    assert len(r) == 1 and r.base is po
    with pytest.raises(TypeError):
        d.execute_ctrl(x, 0.0, 0.0, out=out)
    with pytest.raises(TypeError):
        d.execute_ctrl(x, 0.0)


def test_inputs_and_empty_blocks():
    d = ddc.DDC()
    e = d.execute(np.zeros(0, np.complex64))
    assert e.dtype == np.complex64 and e.shape == (0,)
    assert len(d.execute(np.ones((4, 8), np.float32))) == 8  # float32 as real samples, flat
    with pytest.raises(TypeError):
        d.execute(np.ones(8, np.complex128))
    r = ddc.Ddcr()
    assert r.execute_max_out() == 0
    assert len(r.execute(np.zeros(0, np.float32))) == 0
    with pytest.raises(TypeError):
        r.execute(np.ones(8, np.complex64))
    with pytest.raises(TypeError):
        d.execute_max_out()


@pytest.mark.parametrize("make, text", [
    (lambda: ddc.DDC(rate=0), DDC_INVALID),
    (lambda: ddc.DDC(rate=float("nan")), DDC_INVALID),
    (lambda: ddc.Ddcr(rate=0.5), DDCR_INVALID),
    (lambda: ddc.MatchedDdcr(rate=0.5), DDCR_INVALID),
    (lambda: ddc.MatchedDDC(num_phases=1000), DDC_INVALID),
    (lambda: ddc.MatchedDDC(beta=1.5), DDC_INVALID),
    (lambda: ddc.MatchedDDC(pulse="rect"), "pulse must be one of \"iandd\", \"rrc\", got 'rect'"),
    # Sizes that would wrap: refused rather than taken modulo 2^64.
    (lambda: ddc.MatchedDDC(span=-1), DDC_INVALID),
    (lambda: ddc.MatchedDDC(num_phases=-1024), DDC_INVALID),
    (lambda: ddc.MatchedDDC(num_phases=2**64 + 1024), DDC_INVALID),
    (lambda: ddc.MatchedDdcr(span=2**70), DDCR_INVALID),
    (lambda: ddc.MatchedDDC(span=2**40), DDC_INVALID),
])
def test_invalid_parameters(make, text):
    with pytest.raises(ValueError, match=re.escape(text)):
        make()


def test_matched_keywords_by_position_and_defaults():
    a = ddc.MatchedDDC(0.01, 0.25, "rrc", 0.35, 8, 2.0, 1024)
    b = ddc.MatchedDDC(norm_freq=0.01)
    x = noise(1000, 9)
    np.testing.assert_array_equal(a.execute(x), b.execute(x))
    assert not b.narrow_pulse and not b.clipped and b.rate == 0.25


def test_narrow_pulse_warning():
    with pytest.warns(UserWarning, match=re.escape(NARROW)):
        d = ddc.MatchedDDC(pulse="iandd", pulse_sps=2.0)
    assert d.narrow_pulse is True
    with pytest.warns(UserWarning, match=re.escape(NARROW)):
        ddc.MatchedDdcr(pulse="iandd", pulse_sps=3.9, rate=0.125)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert ddc.MatchedDDC(pulse="iandd", pulse_sps=4.0).narrow_pulse is False
        with pytest.raises(UserWarning):
            ddc.MatchedDDC(pulse="iandd", pulse_sps=2.0)


def test_clipped_property_follows_the_cic():
    d = ddc.DDC(rate=0.125)  # a CIC(8) alone
    d.execute(np.full(64, 1.0, np.complex64))
    assert d.clipped is False
    d.execute(np.full(64, 2.5, np.complex64))
    assert d.clipped is True
    d.reset()
    assert d.clipped is False


def cic_droop_db(fo, rate, R):
    """The 4-stage CIC's response at fo cycles per output sample of a cascade
    of this rate, in dB."""
    f = fo * rate
    return 80 * np.log10(abs(np.sin(np.pi * f * R) / (R * np.sin(np.pi * f))))


@pytest.mark.parametrize("make, rate, fo, R", [
    (ddc.DDC, 0.2, 0.4, None),       # one resampler
    (ddc.DDC, 1 / 3, 0.4, None),
    (ddc.DDC, 0.25, 0.4, None),      # two halfbands
    (ddc.DDC, 1.5, 0.4 / 1.5, None), # up-sampling: 0.4 of the input rate
    (ddc.DDC, 0.125, 0.2, 8),        # CIC(8) alone
    (ddc.DDC, 0.1, 0.2, 8),          # CIC(8), then down by 0.8
    (ddc.DDC, 1 / 12, 0.2, 16),      # CIC(16), then up by 4/3
    (ddc.Ddcr, 0.1, 0.4, None),      # the cascade at twice the rate: one resampler
    (ddc.Ddcr, 0.05, 0.2, 8),        # ... and CIC(8) at 0.1
])
def test_passband_as_documented(make, rate, fo, R):
    """Flat to 0.4 of the output rate (of the input rate when up-sampling)
    without a CIC; the CIC's droop, which nothing compensates in the plain
    types, with one."""
    n = int(4000 / rate)
    t = np.arange(n)
    if make is ddc.DDC:
        x = tone(n, fo * rate, a=0.5)
    else:  # a real tone at 1/4 + d leaves the halfband at 2d
        x = (0.5 * np.cos(2 * np.pi * (0.25 + fo * rate) * t + 0.3)).astype(np.float32)
    y = make(norm_freq=0.0, rate=rate).execute(x)[400:].astype(np.complex128)
    a, _ = fit_tone(y, fo)
    cascade_rate = rate if make is ddc.DDC else 2 * rate
    want = 0.0 if R is None else cic_droop_db(fo, cascade_rate, R)
    assert 20 * np.log10(abs(a) / 0.5) == pytest.approx(want, abs=0.03 if R else 0.01)


@pytest.mark.parametrize("make, rate, within", [
    (ddc.DDC, 0.5, 0.011), (ddc.DDC, 0.25, 0.011),                       # halfbands
    (ddc.DDC, 0.3, 0.01), (ddc.DDC, 0.7, 0.01), (ddc.DDC, 1.5, 0.01),    # one resampler
    (ddc.DDC, 1.0, 0.018),
    (ddc.Ddcr, 0.125, 0.02), (ddc.Ddcr, 0.4, 0.02), (ddc.Ddcr, 0.49, 0.02),
])
def test_passband_ripple_as_documented(make, rate, within):
    """The largest gain error from 0 to 0.4 of the output rate (of the input
    rate when up-sampling), measured with 81 tones at once, each on a bin of
    the output's DFT: within the documented figure, and not far below it."""
    k, nout, skip = 81, 6000, 500
    fo = np.arange(k) * (0.4 / max(rate, 1.0)) / (k - 1)    # whole cycles in nout outputs
    t = np.arange(int((nout + skip) / rate) + 100)
    arg = 2 * np.pi * np.outer(t, fo * rate) + np.random.default_rng(7).uniform(0, 2 * np.pi, k)
    if make is ddc.DDC:
        x = (np.exp(1j * arg).sum(1) / k).astype(np.complex64)
    else:  # Ddcr gives a real tone's amplitude: a cosine at 1/4 + d comes out at d
        x = (np.cos(arg + 0.5 * np.pi * t[:, None]).sum(1) / k).astype(np.float32)
    out = np.empty(int(len(t) * max(rate, 1.0)) + 2, np.complex64)
    y = make(norm_freq=0.0, rate=rate).execute(x, out=out)[skip:skip + nout]
    a = np.fft.fft(y.astype(np.complex128))[np.rint(fo * nout).astype(int)] / nout
    worst = np.max(np.abs(20 * np.log10(np.abs(a) * k)))
    assert within / 2 < worst <= within


@pytest.mark.parametrize("make, rate, same", [
    (ddc.DDC, 0.3, False), (ddc.DDC, 0.7, False), (ddc.DDC, 0.1, False), (ddc.Ddcr, 0.15, False),
    (ddc.DDC, 0.5, True), (ddc.DDC, 0.25, True), (ddc.DDC, 0.125, True), (ddc.DDC, 1.0, True),
    (ddc.DDC, 1.5, True), (ddc.Ddcr, 0.25, True),
    (ddc.MatchedDDC, 0.3, True), (ddc.MatchedDdcr, 0.15, True),
])
def test_execute_ctrl_with_zero_controls_against_execute(make, rate, same):
    """execute_ctrl runs a resampler below rate 1 as the push form's
    direct-form filter, so only there (plain types) it differs from execute."""
    x = noise(8000)
    if make in (ddc.Ddcr, ddc.MatchedDdcr):
        x = x.real.copy()
    out = np.empty(int(len(x) * max(rate, 1.0)) + 2, np.complex64)
    y = make(norm_freq=0.05, rate=rate).execute(x, out=out)
    z = make(norm_freq=0.05, rate=rate).execute_ctrl(x, 0.0, 0.0)
    assert (len(y) == len(z) and np.array_equal(y, z)) is same


def test_execute_ctrl_at_rate_0_3_as_documented():
    """DDC at rate 0.3, 40,000 inputs: 12,001 outputs from execute_ctrl with
    zero controls against 11,999 from execute, 5.35 output samples earlier
    (the slope of the cross-spectrum's phase over the passband)."""
    t = np.arange(40000)
    g = np.random.default_rng(3)
    f = np.fft.fft(g.standard_normal(len(t)) + 1j * g.standard_normal(len(t)))
    f[np.abs(np.fft.fftfreq(len(t))) > 0.05] = 0          # within 1/6 of the output rate
    x = (np.fft.ifft(f) * 1.5).astype(np.complex64)
    y = ddc.DDC(norm_freq=0.0, rate=0.3).execute(x)
    z = ddc.DDC(norm_freq=0.0, rate=0.3).execute_ctrl(x, 0.0, 0.0)
    assert (len(y), len(z)) == (11999, 12001)
    y, z = y[200:11800].astype(np.complex128), z[200:11800].astype(np.complex128)
    fr = np.fft.fftfreq(len(y))
    band = np.abs(fr) < 0.12
    order = np.argsort(fr[band])
    phase = np.unwrap(np.angle(np.fft.fft(z) * np.conj(np.fft.fft(y)))[band][order])
    lead = np.polyfit(fr[band][order], phase, 1)[0] / (2 * np.pi)
    assert lead == pytest.approx(5.35, abs=0.02)


def test_cic_input_range_as_documented():
    """The CIC's 16-bit fixed point: components in steps of 2^-14 (smaller
    ones vanish once the start-up transient of the first 20 outputs at rate
    0.1 is over) up to just below 2; a real input to Ddcr up to amplitude 2."""
    start_up = 20
    zeros = ddc.DDC(rate=0.1).execute(np.zeros(2000, np.complex64))
    assert not np.any(zeros[start_up:])
    x = tone(20000, 0.005, a=0.99 * 2**-14)
    assert not np.any(ddc.DDC(rate=0.1).execute(x)[start_up:])
    assert np.any(ddc.DDC(rate=0.1).execute(tone(20000, 0.005, a=1.01 * 2**-14))[start_up:])
    for a, clipped in [(1.9999, False), (2.0001, True)]:
        d = ddc.DDC(rate=0.1)
        d.execute(tone(20000, 0.005, a=a, phase=0.0))
        assert d.clipped is clipped
    t = np.arange(40000)
    for a, clipped in [(1.9, False), (2.1, True)]:
        d = ddc.Ddcr(rate=0.05)
        d.execute((a * np.cos(2 * np.pi * 0.2525 * t)).astype(np.float32))
        assert d.clipped is clipped
    d = ddc.Ddcr(rate=0.1)   # no CIC: any level
    d.execute((5.0 * np.cos(2 * np.pi * 0.2525 * t)).astype(np.float32))
    assert d.clipped is False


# ---- output bounds: nothing dropped above rate 1 ----

@pytest.mark.parametrize("rate", [2.0, 3.7, 1.0])
def test_upsampling_keeps_every_input(rate):
    x = noise(1000, 10)
    d = ddc.DDC(rate=rate)
    y = d.execute(x)
    assert abs(len(y) - rate * len(x)) <= 2
    assert d.execute_max_out(len(x)) >= len(y)
    # Split calls give the one-call stream: no call lost inputs.
    s = ddc.DDC(rate=rate)
    parts = [s.execute(x[i:i + 97]) for i in range(0, len(x), 97)]
    np.testing.assert_array_equal(np.concatenate(parts), y)


def test_rate_control_above_one_keeps_every_input():
    x = noise(4000, 11)
    whole = ddc.MatchedDDC().execute_ctrl(x, 1.5, 0.0)
    assert len(whole) > 2 * len(x) * 0.25 * 1.2  # terminal resampler at 2.5 instead of 1
    s = ddc.MatchedDDC()
    parts = [s.execute_ctrl(x[i:i + 333], 1.5, 0.0) for i in range(0, len(x), 333)]
    np.testing.assert_array_equal(np.concatenate(parts), whole)
    p = ddc.MatchedDDC()
    pushed = np.concatenate([p.execute_ctrl_push(complex(v), 1.5, 0.0) for v in x])
    np.testing.assert_array_equal(pushed, whole)
    assert p.execute_ctrl_push_max_out(1.5) >= p.execute_ctrl_push_max_out()


# ---- the interpreter lock ----

def long_block():
    return noise(1 << 22, 12)


@pytest.mark.parametrize("make, call", [
    (lambda: ddc.MatchedDDC(rate=0.1), lambda d, x: d.execute(x)),
    (lambda: ddc.MatchedDDC(rate=0.1), lambda d, x: d.execute_ctrl(x, 0.0, 0.0)),
    (lambda: ddc.MatchedDdcr(rate=0.1), lambda d, x: d.execute_ctrl(x.real.copy(), 0.0, 0.0)),
], ids=["execute", "execute_ctrl", "ddcr-execute_ctrl"])
def test_lock_released_during_block_calls(make, call):
    d = make()
    x = long_block()
    assert_lock_released_during(lambda: call(d, x))


def test_destroy_or_second_call_during_execute_is_safe():
    d = ddc.DDC(rate=0.1)
    x = long_block()
    started = threading.Event()
    result = {}

    def work():
        started.set()
        result["y"] = d.execute(x)

    th = threading.Thread(target=work)
    th.start()
    started.wait()
    time.sleep(0.005)
    second = None
    try:
        d.execute(x[:16])
    except RuntimeError as e:
        second = str(e)
    d.destroy()
    th.join()
    if second is not None:
        assert second == "object is in use by a call on another thread"
    assert len(result["y"]) == len(x) // 10 or abs(len(result["y"]) - len(x) / 10) <= 2
    with pytest.raises(RuntimeError, match=re.escape("destroyed")):
        d.execute(x[:16])
    d.destroy()


def test_example_down_conversion_finds_the_carrier(capsys):
    import importlib.util
    import pathlib
    path = pathlib.Path(__file__).resolve().parents[2] / "examples" / "pipeline.py"
    spec = importlib.util.spec_from_file_location("pipeline_example", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    mod.down_convert(n=1 << 15, carrier=-0.2, tune=-0.19, rate=0.1)
    line = capsys.readouterr().out
    got, want = re.findall(r"([+-]\d\.\d{4}) cycles/sample, expected ([+-]\d\.\d{4})", line)[0]
    assert abs(float(got) - float(want)) < 2e-3


@pytest.mark.parametrize("rate", [0.25, 2.0])
def test_out_sharing_memory_with_the_input(rate):
    x = noise(20000, 13)
    want = ddc.DDC(norm_freq=0.1, rate=rate).execute(x)
    d = ddc.DDC(norm_freq=0.1, rate=rate)
    buf = np.zeros(max(d.execute_max_out(len(x)), len(x) + 100), np.complex64)
    buf[100:100 + len(x)] = x  # outputs fill the buffer from the start, over the input
    got = d.execute(buf[100:100 + len(x)], out=buf)
    np.testing.assert_array_equal(got, want)
    same = ddc.DDC(norm_freq=0.1, rate=0.25)
    y = x.copy()
    np.testing.assert_array_equal(same.execute(y, out=y), ddc.DDC(norm_freq=0.1).execute(x))
