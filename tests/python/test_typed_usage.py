"""A typed program against the package's stubs: scripts/check-types runs
mypy --strict on this file, and pytest runs it, so what the stubs promise is
what the calls return."""

from pathlib import Path

import numpy as np
from numpy.typing import NDArray
from typing_extensions import assert_type

from tessora import agc, coding, ddc, delay, detection, measure, snr, track
from tessora.interrupt import interrupt
from tessora.telemetry import Telemetry
from tessora.wfm import Reader, Writer


def test_capture_down_converter_receiver_bits(tmp_path: Path) -> None:
    rng = np.random.default_rng(1)
    bits = rng.integers(0, 2, 400).astype(np.uint8)
    symbols = (1 - 2 * bits.astype(np.float32)).repeat(8)
    tone = np.exp(2j * np.pi * 0.125 * np.arange(symbols.size * 4)).astype(np.complex64)
    path = f"{tmp_path}/burst"
    with Writer(path, 1e6, file_type="raw", sample_type="cf32") as w:
        assert_type(w.write(symbols.repeat(4) * tone), int)
    with Reader(path) as r:
        assert_type(r.fs, float)
        iq = r.read(r.num_samples)
    assert_type(iq, NDArray[np.complex64])
    with ddc.DDC(norm_freq=-0.125, rate=0.25) as down, track.MpskReceiver(2, 8.0) as rx:
        baseband = down.execute(iq)
        assert_type(baseband, NDArray[np.complex64])
        hard = rx.bits(baseband)
        assert_type(hard, NDArray[np.uint8])
        assert_type(rx.locked, int)
    assert hard.size > 0


def test_records_and_scalars() -> None:
    hit = detection.SyncFinder([1, 0, 1, 1]).find([0, 0, 1, 0, 1, 1])
    assert_type(hit, detection.SyncHit)
    assert_type(hit.offset, int)
    found, offset, inverted, errors = hit
    assert (found, offset, inverted, errors) == (1, 2, 0, 0)
    assert_type(detection.marcum_q(1, 1.0, 2.0), float)
    assert_type(detection.det_dwell(0.5, 0.9, 1e-3, 100), int)
    tone = np.sin(0.2 * np.arange(4096)).astype(np.float32)
    metrics = measure.ToneMeasure(n=1024).analyze(tone)
    assert_type(metrics, measure.ToneMetrics)
    assert_type(metrics.enob, float)
    assert_type(snr.snr_m2m4_db(np.ones(16, np.complex64)), float)


def test_out_buffers_state_and_telemetry() -> None:
    out = np.empty(64, np.complex64)
    with agc.AGC() as level, Telemetry() as tlm:
        level.set_telemetry(tlm, "agc")
        assert level.steps(np.ones(64, np.complex64), out=out) is out
        blob = level.get_state()
        assert_type(blob, bytes)
        level.set_state(blob)
        assert_type(tlm.read(), NDArray[np.void])
    line = delay.DelayCf64(4)
    line.push(1j)
    assert_type(line.ptr(), NDArray[np.complex128])
    soft = coding.Viterbi([0o171, 0o133]).decode(np.ones(80, np.float32))
    assert_type(soft, NDArray[np.uint8])
    assert_type(interrupt.interrupted(), bool)
