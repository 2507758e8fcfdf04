"""Polyphase resampler reached through its exported C functions, against the
default bank computed here in numpy and against scipy's FIR filter."""

import ctypes

import numpy as np
import pytest
import scipy.signal

from conftest import load_cores

c_void_p, c_size_t, c_double = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_double

SIGS = {
    "resamp_create": (c_void_p, [c_double]),
    "resamp_create_custom": (c_void_p, [c_size_t, c_size_t, c_void_p, c_double]),
    "resamp_destroy": (None, [c_void_p]),
    "resamp_execute": (c_size_t, [c_void_p, c_void_p, c_size_t, c_void_p, c_size_t]),
    "resamp_get_delay": (c_double, [c_void_p]),
    "resamp_dc_gain": (c_double, [c_void_p]),
}


@pytest.fixture(scope="module")
def lib():
    return load_cores("ddc", SIGS)


@pytest.fixture
def make(lib):
    made = []

    def create(rate, bank=None):
        if bank is None:
            h = lib.resamp_create(rate)
        else:
            h = lib.resamp_create_custom(bank.shape[0], bank.shape[1], bank.ctypes.data, rate)
        assert h
        made.append(h)
        return h

    yield create
    for h in made:
        lib.resamp_destroy(h)


def noise(n, seed):
    return np.random.default_rng(seed).standard_normal(2 * n).astype(np.float32).view(np.complex64)


def run(lib, h, x, cap):
    out = np.zeros(cap, np.complex64)
    n = lib.resamp_execute(h, x.ctypes.data, len(x), out.ctypes.data, cap)
    return out[:n]


@pytest.fixture(scope="module")
def default_bank():
    """Kaiser-windowed sinc, 4096 points per input over +-9.5 inputs, beta
    5.65326, with numpy's own I0; arm p, tap k at k + p/4096 - 9.5 inputs."""
    P, T, half = 4096, 19, 38912
    j = np.arange(P * T)
    u = (j - half) / half
    window = np.i0(5.65326 * np.sqrt(1 - u * u)) / np.i0(5.65326)
    proto = np.sinc((j - half) / P) * window
    return proto.astype(np.float32).reshape(T, P).T.copy()


def test_delay_and_dc_gain_from_the_bank_formula(lib, make, default_bank):
    h = make(1.5)
    assert lib.resamp_get_delay(h) == 10.5
    assert lib.resamp_dc_gain(h) == pytest.approx(float(np.sum(default_bank[0].astype(np.float64))),
                                                 rel=1e-12, abs=0)


@pytest.mark.parametrize("rate", [0.7, 1.5, 1 / 0.7001])
def test_default_bank_equals_numpy_bank(lib, make, default_bank, rate):
    x = noise(5000, 1)
    cap = int(len(x) * max(rate, 1)) + 8
    a = run(lib, make(rate), x, cap)
    b = run(lib, make(rate, default_bank), x, cap)
    assert len(a) == len(b) > 0
    np.testing.assert_array_equal(a.view(np.uint32), b.view(np.uint32))


def test_rate_one_is_the_arm_zero_fir_one_input_late(lib, make, default_bank):
    # Step 0 keeps arm 0, and each output is read before its input is written.
    x = noise(3000, 2)
    y = run(lib, make(1.0), x, len(x))
    want = scipy.signal.lfilter(default_bank[0].astype(np.float64), 1.0,
                                np.concatenate([[0], x[:-1].astype(np.complex128)]))
    assert len(y) == len(x)
    np.testing.assert_allclose(y, want, rtol=0, atol=2e-6)
