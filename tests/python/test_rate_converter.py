"""RateConverter through the ddc module's exported C names, against oracles
computed here: the halfband cascade in float64, the CIC as exact integer
moving sums, and the matched filter as a plain convolution with the pulse."""

import ctypes
import math

import numpy as np
import pytest
from conftest import load_cores

c_void_p, c_size_t, c_double, c_int = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_double, ctypes.c_int

SIGS = {
    "RateConverter_create": (c_void_p, [c_int, c_double]),
    "RateConverter_create_matched": (c_void_p, [c_int, c_int, c_size_t, c_size_t, c_double, c_double,
                                                c_double]),
    "RateConverter_destroy": (None, [c_void_p]),
    "RateConverter_execute": (c_size_t, [c_void_p, c_void_p, c_size_t, c_void_p, c_size_t]),
    "RateConverter_execute_ctrl": (c_size_t, [c_void_p, c_void_p, c_size_t, c_void_p, c_size_t, c_double]),
    "RateConverter_stages_value": (ctypes.c_char_p, [c_void_p, c_size_t]),
    "RateConverter_get_clipped": (c_int, [c_void_p]),
}

# Shipped halfband branch taps (first half; the branch is symmetric).
HB = np.array([0.001579053234308958, -0.004675773438066244, 0.010443178936839104,
               -0.020174624398350716, 0.035798925906419754, -0.06086637079715729,
               0.10411340743303299, -0.19753780961036682, 0.6316009163856506], dtype=np.float32)


@pytest.fixture(scope="module")
def lib():
    return load_cores("ddc", SIGS)


@pytest.fixture
def make(lib):
    made = []

    def create(*args, matched=False):
        h = (lib.RateConverter_create_matched if matched else lib.RateConverter_create)(*args)
        assert h
        made.append(h)
        return h

    yield create
    for h in made:
        lib.RateConverter_destroy(h)


def run(lib, h, x, ctrl=None):
    x = np.ascontiguousarray(x, dtype=np.complex64)
    out = np.zeros(4 * len(x) + 8, dtype=np.complex64)
    if ctrl is None:
        m = lib.RateConverter_execute(h, x.ctypes.data, len(x), out.ctypes.data, len(out))
    else:
        m = lib.RateConverter_execute_ctrl(h, x.ctypes.data, len(x), out.ctypes.data, len(out), ctrl)
    return out[:m]


def labels(lib, h):
    out, i = [], 0
    while (s := lib.RateConverter_stages_value(h, i)) is not None:
        out.append(s.decode())
        i += 1
    return out


def halfband_reference(x):
    """The full-rate halfband filter (centre 0.5 at delay 19, side taps
    0.5*b at even delays), output at every second input, in float64."""
    b = np.concatenate([HB, HB[::-1]]).astype(np.float64)  # b[0..17]
    h = np.zeros(37)
    h[19] = 0.5
    h[2:38:2] = 0.5 * b
    y = np.convolve(x.astype(np.complex128), h)[: len(x)]
    return y[1::2]


def test_halfband_cascade_matches_float64_filter(lib, make):
    h = make(0, 0.25)
    assert labels(lib, h) == ["HalfbandDecimator", "HalfbandDecimator"]
    rng = np.random.default_rng(1)
    x = (rng.standard_normal(4001) + 1j * rng.standard_normal(4001)) * 0.3
    y = run(lib, h, x)
    want = halfband_reference(halfband_reference(x))
    assert len(y) == len(want) == 1000
    np.testing.assert_allclose(y, want, atol=2e-6)


@pytest.mark.parametrize("R", [8, 64, 2048])
def test_cic_equals_integer_moving_sums(lib, make, R):
    """The fourfold moving sum of the 16-bit offset codes, shifted by 4 log2 R,
    is the CIC output exactly; the stage decimates on inputs R-1, 2R-1, ..."""
    h = make(0, 1.0 / R)
    assert labels(lib, h) == [f"CIC({R})"]
    rng = np.random.default_rng(R)
    n = 6 * R + 3
    x = (rng.uniform(-2.2, 2.2, n) + 1j * rng.uniform(-1.9, 1.9, n)).astype(np.complex64)
    y = run(lib, h, x)

    def codes(v):
        v = v.astype(np.float32)
        c = np.trunc(np.clip(v, -2.0, np.float32(32767 / 16384)) * np.float32(16384)).astype(np.int64)
        return c + 32768

    shift = 4 * int(math.log2(R))
    want = []
    for comp in (x.real, x.imag):
        acc = codes(comp)
        for _ in range(4):
            acc = np.convolve(acc, np.ones(R, dtype=np.int64))[:n]
        out = ((acc[R - 1::R] >> shift) & 0xFFFF).astype(np.float32) - np.float32(32768)
        want.append(out * np.float32(2.0 ** -14))
    assert len(y) == n // R
    np.testing.assert_array_equal(y.real, want[0])
    np.testing.assert_array_equal(y.imag, want[1])
    assert lib.RateConverter_get_clipped(h) == 1


def rrc(t, beta):
    t = np.asarray(t, dtype=np.float64)
    out = np.empty_like(t)
    for i, v in enumerate(t):
        if abs(v) < 1e-9:
            out[i] = 1 + beta * (4 / math.pi - 1)
        elif beta > 0 and abs(abs(v) - 1 / (4 * beta)) < 1e-9:
            a = math.pi / (4 * beta)
            out[i] = beta / math.sqrt(2) * ((1 + 2 / math.pi) * math.sin(a) + (1 - 2 / math.pi) * math.cos(a))
        else:
            out[i] = (math.sin(math.pi * v * (1 - beta)) + 4 * beta * v * math.cos(math.pi * v * (1 + beta))) / (
                math.pi * v * (1 - (4 * beta * v) ** 2))
    return out


@pytest.mark.parametrize("pulse, span, sps, beta", [(1, 8, 2.0, 0.35), (1, 4, 4.0, 0.0), (0, 1, 4.0, 0.0)])
def test_matched_filter_at_unit_rate_is_the_pulse_convolution(lib, make, pulse, span, sps, beta):
    """At rate 1 the terminal bank always reads arm 0: each output is the
    previous inputs filtered by the pulse sampled at the output rate, /E."""
    h = make(0, pulse, span, 64, 1.0, beta, sps, matched=True)
    kind = "rrc" if pulse == 1 else "iandd"
    assert labels(lib, h) == [f"Resampler(1,{kind})"]
    c0, L = (span, 2 * span) if pulse == 1 else (0.5, 1)
    K = math.ceil((L + 1 / sps) * sps) + 1
    tau = c0 - np.arange(K) / sps
    p = rrc(tau, beta) if pulse == 1 else ((tau >= -0.5) & (tau < 0.5)).astype(np.float64)
    taps = p / np.sum(p * p)
    rng = np.random.default_rng(7)
    x = (rng.standard_normal(500) + 1j * rng.standard_normal(500)) * 0.5
    y = run(lib, h, x)
    want = np.concatenate([[0], np.convolve(x, taps)[: len(x) - 1]])
    assert len(y) == len(x)
    np.testing.assert_allclose(y, want, atol=3e-6)


def test_rate_control_scales_output_count(lib, make):
    x = np.zeros(40000, dtype=np.complex64)
    counts = []
    for ctrl in (-0.05, 0.0, 0.05):
        h = make(1, 1, 8, 256, 0.1, 0.35, 2.0, matched=True)
        assert labels(lib, h) == ["CIC(8)", "Resampler(0.8,rrc)"]
        counts.append(len(run(lib, h, x, ctrl)))
    # 5000 samples reach the terminal stage, which runs at 0.8 + ctrl.
    for c, r in zip(counts, (0.75, 0.8, 0.85)):
        assert abs(c - 5000 * r) <= 2
