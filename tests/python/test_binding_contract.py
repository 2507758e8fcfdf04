"""The behaviour every binding type shares, checked once per type.

Each row names a type, how to build a live object, a call that uses it, and
(optionally) the state blob size, an out= call, a long call that releases the
GIL and a call that writes telemetry. Modules add a row per type.
"""

import ast
import ctypes
import importlib
import importlib.machinery
import inspect
import pathlib
import pkgutil
import re
import sys
import threading
import time
from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np
import pytest

from tessora import agc, coding, ddc, delay, detection, iqreader, iqwriter
from tessora import measure
from tessora import stream
from tessora import track
from tessora.telemetry import Telemetry


_LONG_IQ = np.ones(1 << 17, np.complex64)
_LONG_IQ_SYNC = np.ones(1 << 21, np.complex64)


@dataclass
class Row:
    name: str                                   # exact type name
    make: Callable[[], object]                  # a live object
    use: Callable[[object], object]             # any call on a live object
    state_len: Optional[int] = None             # None: the type has no state blob
    out_call: Optional[Callable] = None         # out_call(obj, out) with a caller's out
    out_dtype: Optional[type] = None
    gil_call: Optional[Callable] = None         # a long call that releases the GIL
    tlm_call: Optional[Callable] = None         # a call writing telemetry (set_telemetry types)

# A long search (no hit) for the types whose call runs without the GIL.
_NO_MARKER_BITS = np.zeros(4_000_000, np.uint8)
# A long capture for the analysers.
_LONG_REAL = np.ones(1 << 20, np.float32)
# Noise for the calls that write telemetry: every loop runs and records.
_NOISE = (np.random.default_rng(7).standard_normal((2, 1 << 13)).T @ [1, 1j]).astype(np.complex64)
_NOISE_REAL = _NOISE.real.copy()

# Captures of the iqwriter rows live in a directory removed at exit.
import atexit, shutil, tempfile  # noqa: E401,E402
_CAPTURES = tempfile.mkdtemp(prefix="tessora-contract-")
atexit.register(shutil.rmtree, _CAPTURES, True)
_NEXT_CAPTURE = iter(range(1 << 62))


def _blue():
    """A path of its own for each writer: a second writer at a path where
    another is open is refused."""
    return f"{_CAPTURES}/contract-{next(_NEXT_CAPTURE)}.blue"


_RAW = _CAPTURES + "/contract.raw"
np.ones(1 << 18, np.complex64).tofile(_RAW)
with open(_RAW + ".sigmf-meta", "w") as _meta:   # a sample rate, for seek_time
    _meta.write('{"global": {"core:datatype": "cf32_le", "core:sample_rate": 1e6}}')


_NATS = []


def _ep(name):
    """An endpoint on a nats-server of this module's own, started on first use
    (only the stream rows need one) and stopped at exit."""
    if not _NATS:
        from stream_helpers import NatsServer
        store = tempfile.TemporaryDirectory(prefix="tessora-contract-nats-")
        _NATS.append(NatsServer(store.name))

        def stop():
            _NATS[0].stop()
            store.cleanup()
        atexit.register(stop)
    return f"{_NATS[0].url}/{name}"


def _waited(call, *args):
    """A receive that destroy() from another thread ends early: its
    RuntimeError 'destroyed' is the end of that call, as a result is for the
    other types' long calls."""
    try:
        return call(*args)
    except RuntimeError as e:
        if str(e) != "destroyed":
            raise


_PUSHED = np.ones(1 << 13, np.complex64)   # a frame the server stores in about a millisecond


def _frame():
    """A frame as a Subscriber receives it."""
    from tessora.wfm import StreamSink
    with stream.Subscriber(_ep("contract-frame")) as sub, \
            StreamSink(_ep("contract-frame"), "ci16") as sink:
        sink.send(np.ones(4, np.complex64) / 2, 1.0, 0.0)
        return sub.recv(5000)


def _follower():
    """A reader whose follow reads drain the file, then wait 1 ms for more."""
    r = iqreader.Reader(_RAW)
    r.follow_timeout_ms = 1
    return r


CONTRACT = [
    Row("agc.AGC", lambda: agc.AGC(), lambda o: o.step(1 + 0j), state_len=120,
        out_call=lambda o, out: o.steps(np.ones(4, np.complex64), out=out),
        out_dtype=np.complex64, tlm_call=lambda o: o.steps(_NOISE)),
    Row("detection.LockDet", lambda: detection.LockDet(1.0, 0.5, 2, 2), lambda o: o.step(2.0),
        state_len=48, out_call=lambda o, out: o.steps(np.ones(4096), out=out),
        out_dtype=np.int32),
    Row("detection.SyncFinder", lambda: detection.SyncFinder([1, 0, 1, 1, 0, 0, 1, 0]),
        lambda o: o.find([1, 0, 1, 1, 0, 0, 1, 0]),
        gil_call=lambda o: o.find(_NO_MARKER_BITS)),
    Row("delay.DelayCf64", lambda: delay.DelayCf64(3), lambda o: o.push(1 + 2j), state_len=152,
        out_call=lambda o, out: o.ptr(3, out=out), out_dtype=np.complex128),
    Row("ddc.DDC", lambda: ddc.DDC(norm_freq=0.1), lambda o: o.execute(np.ones(16, np.complex64)),
        state_len=2196, out_call=lambda o, out: o.execute(np.ones(4, np.complex64), out=out),
        out_dtype=np.complex64, gil_call=lambda o: o.execute(_LONG_IQ)),
    Row("ddc.Ddcr", lambda: ddc.Ddcr(norm_freq=0.1), lambda o: o.execute(np.ones(16, np.float32)),
        state_len=1684, out_call=lambda o, out: o.execute(np.ones(4, np.float32), out=out),
        out_dtype=np.complex64),
    Row("ddc.MatchedDDC", lambda: ddc.MatchedDDC(norm_freq=0.1),
        lambda o: o.execute(np.ones(16, np.complex64)), state_len=3796,
        out_call=lambda o, out: o.execute_ctrl_push(1j, 0.0, 0.0, out=out),
        out_dtype=np.complex64),
    Row("ddc.MatchedDdcr", lambda: ddc.MatchedDdcr(norm_freq=0.1),
        lambda o: o.execute(np.ones(16, np.float32)), state_len=3284,
        out_call=lambda o, out: o.execute_ctrl_push(0.5, 0.0, 0.0, out=out),
        out_dtype=np.complex64),
    Row("coding.ConvEncoder", lambda: coding.ConvEncoder([0o171, 0o133]),
        lambda o: o.encode(np.ones(8, np.uint8)), state_len=56,
        out_call=lambda o, out: o.encode(np.ones(8, np.uint8), out=out),
        out_dtype=np.uint8),
    Row("coding.Viterbi", lambda: coding.Viterbi([0o171, 0o133]),
        lambda o: o.decode(np.ones(80, np.float32)), state_len=64 * (35 + 4) + 80,
        out_call=lambda o, out: o.decode(np.ones(80, np.float32), out=out),
        out_dtype=np.uint8),
    Row("coding.ReedSolomon", lambda: coding.ReedSolomon(32),
        lambda o: o.encode(np.zeros(223, np.uint8)),
        out_call=lambda o, out: o.syndromes(np.zeros(255, np.uint8), out=out),
        out_dtype=np.uint8),
    Row("coding.Interleaver", lambda: coding.Interleaver(3, 4),
        lambda o: o.interleave(np.zeros(12, np.uint8)),
        out_call=lambda o, out: o.interleave(np.zeros(12, np.uint8), out=out),
        out_dtype=np.uint8),
    Row("coding.Deinterleaver", lambda: coding.Deinterleaver(3, 4),
        lambda o: o.deinterleave(np.zeros(12, np.uint8)),
        out_call=lambda o, out: o.deinterleave_soft(np.zeros(12, np.float32), out=out),
        out_dtype=np.float32),
    Row("measure.ToneMeasure", lambda: measure.ToneMeasure(n=256),
        lambda o: o.analyze(np.ones(512, np.float32)),
        out_call=lambda o, out: o.spectrum_dbfs(np.ones(256, np.float32), out=out),
        out_dtype=np.float32, gil_call=lambda o: o.analyze(_LONG_REAL)),
    Row("measure.NPRMeasure", lambda: measure.NPRMeasure(n=256),
        lambda o: o.analyze(np.ones(512, np.float32), 0.0, 0.5, 0.2, 0.3),
        out_call=lambda o, out: o.spectrum_dbfs(np.ones(256, np.float32), out=out),
        out_dtype=np.float32, gil_call=lambda o: o.analyze(_LONG_REAL, 0.0, 0.5, 0.2, 0.3)),
    Row("measure.IMDMeasure", lambda: measure.IMDMeasure(n=256),
        lambda o: o.analyze(np.ones(512, np.float32)),
        out_call=lambda o, out: o.spectrum_dbfs(np.ones(256, np.float32), out=out),
        out_dtype=np.float32, gil_call=lambda o: o.analyze(_LONG_REAL)),
    Row("iqwriter.Writer", lambda: iqwriter.Writer(_blue(), 1e6, "blue"),
        lambda o: o.write(np.ones(4, np.complex64))),
    Row("track.LoopFilter", lambda: track.LoopFilter(), lambda o: o.step(0.5), state_len=64,
        out_call=lambda o, out: o.steps(np.ones(4096), out=out), out_dtype=np.float64),
    Row("track.Dll", lambda: track.Dll(np.arange(31) % 2, sps=2),
        lambda o: o.steps(np.ones(62, np.complex64)), state_len=704,
        out_call=lambda o, out: o.steps(np.ones(4096, np.complex64), out=out),
        out_dtype=np.complex64, gil_call=lambda o: o.steps(_LONG_IQ),
        tlm_call=lambda o: o.steps(_NOISE)),
    Row("track.SymbolSync", lambda: track.SymbolSync(), lambda o: o.steps(np.ones(16, np.complex64)),
        state_len=304, out_call=lambda o, out: o.steps(np.ones(4, np.complex64), out=out),
        out_dtype=np.complex64, gil_call=lambda o: o.steps(_LONG_IQ_SYNC),
        tlm_call=lambda o: o.steps(_NOISE)),
    Row("track.RateSync", lambda: track.RateSync(), lambda o: o.steps(np.ones(16, np.complex64)),
        state_len=2916, out_call=lambda o, out: o.steps(np.ones(4, np.complex64), out=out),
        out_dtype=np.complex64, gil_call=lambda o: o.steps(_LONG_IQ),
        tlm_call=lambda o: o.steps(_NOISE)),
    Row("track.Costas", lambda: track.Costas(tsamps=4), lambda o: o.steps(np.ones(8, np.complex64)),
        state_len=232, out_call=lambda o, out: o.steps(np.ones(4096, np.complex64), out=out),
        out_dtype=np.complex64, gil_call=lambda o: o.steps(_LONG_IQ),
        tlm_call=lambda o: o.steps(_NOISE)),
    Row("track.CarrierMpsk", lambda: track.CarrierMpsk(tsamps=4),
        lambda o: o.steps(np.ones(8, np.complex64)), state_len=192,
        out_call=lambda o, out: o.steps(np.ones(4096, np.complex64), out=out),
        out_dtype=np.complex64, gil_call=lambda o: o.steps(_LONG_IQ)),
    Row("track.CarrierNda", lambda: track.CarrierNda(), lambda o: o.steps(np.ones(8, np.complex64)),
        state_len=768, out_call=lambda o, out: o.steps(np.ones(4096, np.complex64), out=out),
        out_dtype=np.complex64, gil_call=lambda o: o.steps(_LONG_IQ),
        tlm_call=lambda o: o.steps(_NOISE)),
    Row("track.MpskReceiver", lambda: track.MpskReceiver(),
        lambda o: o.steps(np.ones(64, np.complex64)), state_len=1004,
        out_call=lambda o, out: o.bits(np.ones(64, np.complex64), out=out), out_dtype=np.uint8,
        gil_call=lambda o: o.steps(_LONG_IQ), tlm_call=lambda o: o.steps(_NOISE)),
    Row("track.BpskReceiver", lambda: track.BpskReceiver(8e6, 1e6),
        lambda o: o.bits(np.ones(64, np.complex64)), state_len=1004,
        out_call=lambda o, out: o.steps(np.ones(64, np.complex64), out=out),
        out_dtype=np.complex64, gil_call=lambda o: o.bits(_LONG_IQ),
        tlm_call=lambda o: o.bits(_NOISE)),
    Row("track.MpskReceiverR", lambda: track.MpskReceiverR(),
        lambda o: o.steps(np.ones(64, np.float32)), state_len=2628,
        out_call=lambda o, out: o.steps(np.ones(64, np.float32), out=out),
        out_dtype=np.complex64, gil_call=lambda o: o.bits(_LONG_IQ.real.copy()),
        tlm_call=lambda o: o.steps(_NOISE_REAL)),
    Row("iqreader.Reader", lambda: _follower(), lambda o: o.read(4),
        out_call=lambda o, out: o.read(4, out=out), out_dtype=np.complex64,
        gil_call=lambda o: o.read_follow(1 << 18)),
    Row("tessora.stream.Frame", _frame, lambda o: o.samples),
    Row("tessora.stream.Subscriber", lambda: stream.Subscriber(_ep("contract-sub")),
        lambda o: o.recv(0), gil_call=lambda o: _waited(o.recv, 20)),
    Row("tessora.stream.Puller", lambda: stream.Puller(_ep("contract-pull")),
        lambda o: o.pull(0), gil_call=lambda o: _waited(o.pull, 20)),
    Row("tessora.stream.Pusher", lambda: stream.Pusher(_ep("contract-push")),
        lambda o: o.push(np.ones(4, np.complex64), 1.0, 0.0),
        gil_call=lambda o: _waited(o.push, _PUSHED, 1.0, 0.0)),
]

ids = [r.name for r in CONTRACT]
stateful = [r for r in CONTRACT if r.state_len is not None]
with_out = [r for r in CONTRACT if r.out_call is not None]


@pytest.mark.parametrize("row", CONTRACT, ids=ids)
def test_type_name_and_no_subclassing(row):
    obj = row.make()
    assert type(obj).__module__ + "." + type(obj).__qualname__ == row.name or \
        type(obj).__name__ == row.name.rsplit(".", 1)[1]
    assert repr(type(obj)) == f"<class '{row.name}'>"
    with pytest.raises(TypeError):
        type("Sub", (type(obj),), {})
    assert not type(obj).__flags__ & (1 << 14), "no cyclic GC (Py_TPFLAGS_HAVE_GC)"


@pytest.mark.parametrize("row", CONTRACT, ids=ids)
def test_destroy_is_idempotent_and_final(row):
    obj = row.make()
    row.use(obj)
    assert obj.destroy() is None
    assert obj.destroy() is None
    with pytest.raises(RuntimeError, match="^destroyed$"):
        row.use(obj)


@pytest.mark.parametrize("row", CONTRACT, ids=ids)
def test_context_manager_destroys_and_propagates(row):
    with row.make() as obj:
        assert obj is not None
        row.use(obj)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        row.use(obj)
    with pytest.raises(KeyError):
        with row.make():
            raise KeyError("propagates")


@pytest.mark.parametrize("row", stateful, ids=[r.name for r in stateful])
def test_state_round_trip_and_refusals(row):
    obj = row.make()
    row.use(obj)
    assert obj.state_bytes() == row.state_len
    blob = obj.get_state()
    assert isinstance(blob, bytes) and len(blob) == row.state_len
    assert obj.set_state(blob) is None
    assert obj.get_state() == blob
    with pytest.raises(TypeError, match=re.escape("set_state expects bytes")):
        obj.set_state(bytearray(blob))
    with pytest.raises(ValueError, match=re.escape("state blob size mismatch")):
        obj.set_state(blob[:-1])
    bad = b"\0\0\0\0" + blob[4:]
    with pytest.raises(ValueError, match=re.escape("set_state rejected the blob")):
        obj.set_state(bad)
    assert obj.get_state() == blob, "a refused blob must leave the object unchanged"
    obj.destroy()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        obj.get_state()


@pytest.mark.parametrize("row", with_out, ids=[r.name for r in with_out])
def test_out_must_be_writable_contiguous_and_typed(row):
    obj = row.make()
    message = "out must be a writable, C-contiguous ndarray of the output dtype"
    wrong_dtype = np.zeros(4096, np.float64 if row.out_dtype != np.float64 else np.float32)
    with pytest.raises(TypeError, match=re.escape(message)):
        row.out_call(obj, wrong_dtype)
    strided = np.zeros(8192, row.out_dtype)[::2]
    with pytest.raises(TypeError, match=re.escape(message)):
        row.out_call(obj, strided)
    readonly = np.zeros(4096, row.out_dtype)
    readonly.flags.writeable = False
    with pytest.raises(TypeError, match=re.escape(message)):
        row.out_call(obj, readonly)
    with pytest.raises(TypeError, match=re.escape(message)):
        row.out_call(obj, [0] * 4096)
    swapped = np.zeros(4096, np.dtype(row.out_dtype).newbyteorder())
    if swapped.dtype != np.dtype(row.out_dtype):  # single bytes have no order
        with pytest.raises(TypeError, match=re.escape(message)):
            row.out_call(obj, swapped)
    dtype = np.dtype(row.out_dtype)
    misaligned = np.frombuffer(bytearray(4096 * dtype.itemsize + 1), dtype, offset=1)
    if not misaligned.flags.aligned:  # single bytes are always aligned
        with pytest.raises(TypeError, match=re.escape(message + ", aligned for that dtype")):
            row.out_call(obj, misaligned)


# Inputs are converted to aligned arrays (numpy copies a misaligned one): the
# cores read whole elements, so they must never see one in place.
@pytest.mark.parametrize("make, call, dtype", [
    (track.CarrierNda, lambda o, x: o.steps(x), np.complex64),
    (lambda: coding.Deinterleaver(3, 4), lambda o, x: o.deinterleave_soft(x), np.float32),
    (agc.AGC, lambda o, x: o.steps(x), np.complex64),
    (lambda: delay.DelayCf64(3), lambda o, x: o.push_ptr(x[0]), np.complex128),
], ids=["CarrierNda.steps", "Deinterleaver.deinterleave_soft", "AGC.steps", "DelayCf64.push_ptr"])
def test_misaligned_inputs_give_the_aligned_result(make, call, dtype):
    dtype = np.dtype(dtype)
    x = (np.arange(48) % 5 - 2).astype(dtype)
    misaligned = np.frombuffer(bytearray(x.nbytes + 1), dtype, offset=1)
    misaligned[:] = x
    assert not misaligned.flags.aligned
    assert _same(call(make(), misaligned), call(make(), x))


gil_rows = [r for r in CONTRACT if r.gil_call is not None]


@pytest.mark.parametrize("row", gil_rows, ids=[r.name for r in gil_rows])
def test_destroy_during_a_call_without_the_gil_is_safe(row):
    """destroy() or a second call from another thread while a call runs
    without the GIL: never a crash, only results or RuntimeError."""
    for _ in range(5):
        obj = row.make()
        started = threading.Event()
        errors = []

        def worker():
            started.set()
            for _ in range(20):
                try:
                    row.gil_call(obj)
                except RuntimeError as e:
                    errors.append(str(e))
                    return

        t = threading.Thread(target=worker)
        t.start()
        started.wait()
        try:
            row.gil_call(obj)          # a second caller: runs or is refused
        except RuntimeError:
            pass
        obj.destroy()
        t.join()
        assert all(e == "destroyed" or "in use" in e for e in errors), errors
        with pytest.raises(RuntimeError, match="^destroyed$"):
            row.use(obj)


def _busy_and_doomed(obj):
    # Obj<T>: object header, then core, doomed, tlm_ref, busy.
    base = id(obj)
    doomed = ctypes.c_void_p.from_address(base + 24).value
    busy = ctypes.c_int.from_address(base + 40).value
    return busy, doomed


@pytest.mark.parametrize("row", gil_rows, ids=[r.name for r in gil_rows])
def test_second_destroy_during_a_call_keeps_the_deferred_free(row):
    """Two destroy() calls while a call runs without the GIL: the core handed
    to the running call must still be freed when it ends, not dropped."""
    assert type(row.make()).__basicsize__ == 48
    old = sys.getswitchinterval()
    sys.setswitchinterval(1.0)
    try:
        for _ in range(50):
            obj = row.make()
            t = threading.Thread(target=row.gil_call, args=(obj,))
            t.start()
            while _busy_and_doomed(obj)[0] == 0 and t.is_alive():
                time.sleep(0)
            obj.destroy()
            obj.destroy()
            doomed = _busy_and_doomed(obj)[1]
            still_running = _busy_and_doomed(obj)[0] > 0
            t.join()
            if still_running:
                assert doomed, "the second destroy() lost the core of the running call"
                assert _busy_and_doomed(obj) == (0, None)
                return
        pytest.skip("the call never overlapped both destroy() calls")
    finally:
        sys.setswitchinterval(old)


# ---------------------------------------------------------------------------
# Arguments whose conversion runs Python code. Such code may destroy or
# re-initialise the very object being called (or let another thread do so);
# the call must then give RuntimeError or the result a fresh object gives,
# and the core it started on must stay valid to its end.

class Hooked:
    """Converts to `value` (as an array, float, complex or index), running
    `action` first."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __array__(self, dtype=None, copy=None):
        self.action()
        return np.asarray(self.value, dtype=dtype)

    def __float__(self):
        self.action()
        return float(self.value)

    def __complex__(self):
        self.action()
        return complex(self.value)

    def __index__(self):
        self.action()
        return int(self.value)


_C4 = np.ones(4, np.complex64)
_F16 = np.ones(16, np.float32)
_BITS = np.array([1, 0, 1, 1, 0, 0, 1, 0], np.uint8)

# type -> (constructor arguments with a hook h, [calls converting an argument])
HOOKED = {
    "agc.AGC": (lambda h: (h(0.0),), [
        lambda o, h: o.step(h(1 + 0j)),
        lambda o, h: o.steps(h(_C4))]),
    "detection.LockDet": (lambda h: (h(1.0), 0.5, h(2), 2), [
        lambda o, h: o.step(h(2.0)),
        lambda o, h: o.steps(h(np.ones(8))),
        lambda o, h: o.configure(h(1.0), 0.5, h(3), 3)]),
    "detection.SyncFinder": (lambda h: (h(_BITS),), [
        lambda o, h: o.find(h(np.tile(_BITS, 4))),
        lambda o, h: o.pfa(h(1)),
        lambda o, h: o.max_errors_for(h(96), h(1e-3))]),
    "delay.DelayCf64": (lambda h: (h(3),), [
        lambda o, h: o.push(h(1 + 2j)),
        lambda o, h: o.write(h(1 + 2j)),
        lambda o, h: o.ptr(h(2)),
        lambda o, h: o.push_ptr(h(1j)),
        lambda o, h: o.ptr_max_out(h(2))]),
    "coding.ConvEncoder": (lambda h: (h([0o171, 0o133]), 7), [
        lambda o, h: o.encode(h(np.ones(8, np.uint8))),
        lambda o, h: o.encode_max_out(h(8))]),
    "coding.Viterbi": (lambda h: (h([0o171, 0o133]),), [
        lambda o, h: o.decode(h(np.ones(80, np.float32))),
        lambda o, h: o.decode_max_out(h(80))]),
    "coding.ReedSolomon": (lambda h: (32,), [
        lambda o, h: o.encode(h(np.zeros(223, np.uint8))),
        lambda o, h: o.syndromes(h(np.zeros(255, np.uint8))),
        lambda o, h: o.codeword_ok(h(np.zeros(255, np.uint8))),
        lambda o, h: o.encode_max_out(h(223))]),
    "coding.Interleaver": (lambda h: (3, 4), [
        lambda o, h: o.interleave(h(np.zeros(12, np.uint8))),
        lambda o, h: o.deinterleave_soft(h(np.zeros(12, np.float32))),
        lambda o, h: o.interleave_max_out(h(12))]),
    "coding.Deinterleaver": (lambda h: (3, 4), [
        lambda o, h: o.deinterleave(h(np.zeros(12, np.uint8)))]),
    "track.LoopFilter": (lambda h: (h(0.02), h(0.707), h(1.0)), [
        lambda o, h: o.step(h(0.5)),
        lambda o, h: o.steps(h(np.ones(8))),
        lambda o, h: o.configure(h(0.05), h(0.707), h(1.0))]),
    "track.Costas": (lambda h: (h(0.05), h(0.707), h(0.0), 4, h(0.01)), [
        lambda o, h: o.steps(h(np.ones(64, np.complex64))),
        lambda o, h: o.configure(h(0.02), h(1.0)),
        lambda o, h: o.configure_lock(h(0.9), h(0.8), 4, 4)]),
    "track.CarrierMpsk": (lambda h: (h(0.05), h(0.707), h(0.0), 4, h(0.0), h(4)), [
        lambda o, h: o.steps(h(np.ones(64, np.complex64))),
        lambda o, h: o.configure(h(0.02), h(1.0))]),
    "track.CarrierNda": (lambda h: (h(0.01), h(0.707), h(0.0), 8, h(4), h(4)), [
        lambda o, h: o.steps(h(np.ones(64, np.complex64))),
        lambda o, h: o.configure_lock(h(0.9), h(0.8), 4, 4)]),
    "track.SymbolSync": (lambda h: (4, h(0.01), h(0.707)), [
        lambda o, h: o.steps(h(_C4)),
        lambda o, h: o.configure(h(0.02), h(0.7)),
        lambda o, h: o.configure_lock(h(0.35), h(10.0), h(1e-3), h(0.9)),
        lambda o, h: o.configure_lock_raw(10, h(0.3), h(0.2), 1, 8)]),
    "track.RateSync": (lambda h: (h(4.0), "rrc", h(0.35), 8, 2, 64, h(0.01), h(0.707)), [
        lambda o, h: o.steps(h(_C4)),
        lambda o, h: o.configure(h(0.02), h(0.7)),
        lambda o, h: o.configure_lock_raw(10, h(0.3), h(0.2), 1, 8)]),
    "track.MpskReceiver": (lambda h: (h(4), h(8.0)), [
        lambda o, h: o.steps(h(np.ones(64, np.complex64))),
        lambda o, h: o.bits(h(np.ones(64, np.complex64))),
        lambda o, h: o.bits_max_out(h(64))]),
    "track.BpskReceiver": (lambda h: (h(8e6), h(1e6)), [
        lambda o, h: o.steps(h(np.ones(64, np.complex64))),
        lambda o, h: o.bits(h(np.ones(64, np.complex64))),
        lambda o, h: o.bits_max_out(h(64))]),
    "track.MpskReceiverR": (lambda h: (h(4), h(32.0)), [
        lambda o, h: o.steps(h(np.ones(64, np.float32))),
        lambda o, h: o.bits(h(np.ones(64, np.float32))),
        lambda o, h: o.bits_max_out(h(64))]),
}
HOOKED["iqwriter.Writer"] = (
    lambda h: (_blue(), h(1e6), "blue", "cf32", "le", h(1e3), 0, h(0.0), h(0.0)), [
        lambda o, h: o.write(h(_C4)),
        lambda o, h: o.track_clipping(h(1)),
        lambda o, h: o.add_keyword("N", "D", [h(1.5), h(2.5)]),
        lambda o, h: o.add_keyword("N", "D", h(1.5)),
        lambda o, h: o.add_keyword("N", "L", h(7))])
HOOKED["tessora.stream.Frame"] = (lambda h: (), [])
HOOKED["tessora.stream.Subscriber"] = (lambda h: (_ep("contract-sub"),), [
    lambda o, h: o.recv(h(1))])
HOOKED["tessora.stream.Puller"] = (lambda h: (_ep("contract-pull"), h(5000)), [
    lambda o, h: o.pull(h(1))])
HOOKED["tessora.stream.Pusher"] = (lambda h: (_ep("contract-push"), "ci8"), [
    lambda o, h: o.push(h(_C4), h(1.0), h(0.0))])
HOOKED["iqreader.Reader"] = (lambda h: (_RAW,), [
    lambda o, h: o.read(h(4)),
    lambda o, h: o.read_follow(h(4)),
    lambda o, h: o.seek(h(2)),
    lambda o, h: o.seek_time(h(0.0)),
    lambda o, h: o.read_max_out(h(4)),
    lambda o, h: o.read_follow_max_out(h(4))])
for _name, _in in (("ddc.DDC", _C4), ("ddc.Ddcr", _F16), ("ddc.MatchedDDC", _C4),
                   ("ddc.MatchedDdcr", _F16)):
    HOOKED[_name] = (lambda h: (h(0.1),), [
        lambda o, h, x=_in: o.execute(h(x)),
        lambda o, h, x=_in: o.execute_ctrl(h(x), h(0.0), h(0.0)),
        lambda o, h, x=_in: o.execute_ctrl_push(h(x[0]), h(0.0), h(0.0)),
        lambda o, h: o.execute_ctrl_push_max_out(h(0.0))])
HOOKED["track.Dll"] = (lambda h: (h(np.arange(31) % 2), 2, h(0.0), h(0.01), h(0.707),
                                   h(0.5), 2), [
    lambda o, h: o.steps(h(np.ones(62, np.complex64))),
    lambda o, h: o.steps_max_out(h(62)),
    lambda o, h: o.configure(h(0.01), h(0.707)),
    lambda o, h: o.set_rate_aid(h(1e-4)),
    lambda o, h: o.configure_lock(h(0.01), 10, h(0.0)),
    lambda o, h: o.configure_lock_raw(h(1.0), h(1.0), 10, h(0.01), 2, 2),
    lambda o, h: o.set_symbol_period(h(0.0)),
    lambda o, h: o.set_code_phase(h(3.0))])

_TONE = np.cos(0.3 * np.arange(512)).astype(np.float32)
HOOKED["measure.ToneMeasure"] = (lambda h: (256, h(1.0), 8, h(1.0), 0, h(0.0), 0), [
    lambda o, h: o.analyze(h(_TONE)),
    lambda o, h: o.analyze_complex(h(_TONE.astype(np.complex64))),
    lambda o, h: o.time_stats(h(_TONE)),
    lambda o, h: o.spectrum_dbfs(h(_TONE))])
HOOKED["measure.NPRMeasure"] = (lambda h: (256, h(1.0), h(1.0), 0, h(0.0)), [
    lambda o, h: o.analyze(h(_TONE), h(0.0), h(0.5), h(0.2), h(0.3), h(0.01)),
    lambda o, h: o.spectrum_dbfs(h(_TONE))])
HOOKED["measure.IMDMeasure"] = (lambda h: (256, h(1.0), h(1.0), 0, h(0.0)), [
    lambda o, h: o.analyze(h(_TONE)),
    lambda o, h: o.spectrum_dbfs(h(_TONE))])

_plain = lambda v: v  # noqa: E731


def _same(a, b):
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and np.array_equal(a, b)
    return a == b


def _writable_properties(obj):
    import inspect
    return [n for n, d in vars(type(obj)).items()
            if inspect.isgetsetdescriptor(d) and n not in ("__dict__",)
            and _settable(obj, n)]


def _settable(obj, name):
    try:
        setattr(obj, name, getattr(obj, name))
        return True
    except AttributeError:
        return False


def _hooked_calls(row):
    """Every call of the row's type that converts an argument: its table
    entries, each writable property, and set_telemetry."""
    calls = list(HOOKED.get(row.name, (None, []))[1])
    probe = row.make()
    for name in _writable_properties(probe):
        calls.append(lambda o, h, n=name: setattr(o, n, h(getattr(o, n))))
    if hasattr(probe, "set_telemetry"):
        from tessora.telemetry import Telemetry
        tlm = Telemetry(16)

        class Ctx:
            def __init__(self, action):
                self.action = action

            @property
            def _capsule(self):
                self.action()
                return tlm._capsule

        calls.append(lambda o, h: o.set_telemetry(
            tlm if h is _plain else Ctx(h(0).action), "hooked"))
    probe.destroy()
    return calls


hook_rows = [r for r in CONTRACT if r.name in HOOKED]


def test_every_type_lists_its_converting_calls():
    assert sorted(r.name for r in CONTRACT if r.name not in HOOKED) == []


@pytest.mark.parametrize("row", hook_rows, ids=[r.name for r in hook_rows])
@pytest.mark.parametrize("action", ["destroy", "reinit"])
def test_conversion_hook_cannot_free_the_core_under_a_call(row, action):
    init_args = HOOKED[row.name][0]
    for call in _hooked_calls(row):
        expected = call(row.make(), _plain)
        obj = row.make()
        if action == "destroy":
            hook = lambda v, o=obj: Hooked(v, o.destroy)  # noqa: E731
        else:
            hook = lambda v, o=obj: Hooked(v, lambda: o.__init__(*init_args(_plain)))  # noqa: E731
        try:
            got = call(obj, hook)
        except RuntimeError:
            continue
        assert _same(got, expected) or got is obj or expected is obj
        if action == "destroy":
            with pytest.raises(RuntimeError, match="^destroyed$"):
                row.use(obj)
        else:
            row.use(obj)


@pytest.mark.parametrize("row", hook_rows, ids=[r.name for r in hook_rows])
@pytest.mark.parametrize("action", ["destroy", "reinit"])
def test_conversion_hook_during_init(row, action):
    """__init__ converts its arguments after dropping the old core: a hook
    that destroys the object is harmless, one that re-initialises it is
    refused, and nothing is left behind."""
    init_args = HOOKED[row.name][0]
    if not any(isinstance(a, Hooked) for a in init_args(lambda v: Hooked(v, None))):
        pytest.skip("no constructor argument runs Python code when converted")
    obj = row.make()
    if action == "destroy":
        hook = lambda v: Hooked(v, obj.destroy)  # noqa: E731
        obj.__init__(*init_args(hook))
        row.use(obj)
    else:
        hook = lambda v: Hooked(v, lambda: obj.__init__(*init_args(_plain)))  # noqa: E731
        with pytest.raises(RuntimeError):
            obj.__init__(*init_args(hook))
        with pytest.raises(RuntimeError, match="^destroyed$"):
            row.use(obj)
        obj.__init__(*init_args(_plain))
        row.use(obj)


def test_destroy_from_another_thread_while_arguments_convert():
    """numpy converting a list of Fractions runs Python code and lets other
    threads in; a destroy() from one of them must wait for the call."""
    from fractions import Fraction
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for _ in range(20):
            v = coding.Viterbi([0o171, 0o133])
            soft = [Fraction(1, 3)] * 4000
            results = []

            def decode():
                try:
                    results.append(v.decode(soft).size)
                except RuntimeError as e:
                    results.append(str(e))

            t = threading.Thread(target=decode)
            t.start()
            v.destroy()
            t.join()
            assert results[0] in (2000 - 34, "destroyed"), results
    finally:
        sys.setswitchinterval(old)


# ---------------------------------------------------------------------------
# Telemetry: every type that attaches to a context.

tlm_rows = [r for r in CONTRACT if r.tlm_call is not None]
tlm_ids = [r.name for r in tlm_rows]

_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype, _capsule_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object,
                                                                       ctypes.c_char_p]
_tlm_lib = ctypes.CDLL(agc.__file__)
_tlm_lib.qv_tlm_probe.restype = ctypes.c_int
_tlm_lib.qv_tlm_probe.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint32]


def _context(tlm):
    return _capsule_pointer(tlm._capsule, b"tessora.telemetry.qv_tlm")


def _producer_word(tlm):
    # qv_tlm: ring, stamp, nprobes, then the producer word at byte 20.
    return ctypes.c_uint32.from_address(_context(tlm) + 20)


def _fill(tlm, free):
    """Registers probes of its own until the context has `free` slots left."""
    while len(tlm.probes) < 64 - free:
        assert _tlm_lib.qv_tlm_probe(_context(tlm), f"fill{len(tlm.probes)}".encode(), 1) >= 0


def test_every_type_with_telemetry_has_a_telemetry_call():
    assert [r.name for r in CONTRACT if hasattr(r.make(), "set_telemetry")] == tlm_ids


@pytest.mark.parametrize("row", tlm_rows, ids=tlm_ids)
def test_prefix_must_leave_every_probe_name_whole(row):
    """Names are cut at 31 bytes by nothing: a cut name could equal another
    and mix two signals' records in one probe, or end inside a character."""
    obj = row.make()
    short = Telemetry(64)
    obj.set_telemetry(short, "x")
    names = short.probes
    room = 31 - (max(len(n) for n in names) - 1)     # bytes the prefix may take
    for prefix in ["q" * room, "\u00e9" * (room // 2)]:
        tlm = Telemetry(64)
        obj.set_telemetry(tlm, prefix)
        assert tlm.probes == [prefix + n[1:] for n in names]
        assert max(len(n.encode()) for n in tlm.probes) == 31 - room + len(prefix.encode())
    for prefix in ["q" * (room + 1), "q" * (room - 1) + "\u00e9", "\u00e9" * 16]:
        refused = Telemetry(64)
        with pytest.raises(ValueError, match="names are limited to 31 bytes, which leaves "
                                             f"{room} for the prefix"):
            obj.set_telemetry(refused, prefix)
        assert refused.probes == []
    row.tlm_call(obj)                                 # still attached to the last that fit
    assert len(tlm.read()) > 0 and len(refused.read()) == 0


@pytest.mark.parametrize("row", tlm_rows, ids=tlm_ids)
def test_refused_attach_leaves_context_and_object_as_they_were(row):
    obj = row.make()
    old = Telemetry(1 << 17)
    obj.set_telemetry(old, "o")
    n = len(old.probes)
    row.tlm_call(obj)
    recording = set(old.read()["id"])
    full = Telemetry(1 << 17)
    _fill(full, n - 1)                                # room for all but one
    before = full.probes
    with pytest.raises(ValueError, match=re.escape("set_telemetry failed (rc=-4)")):
        obj.set_telemetry(full, "late")
    assert full.probes == before
    row.tlm_call(obj)
    assert set(old.read()["id"]) == recording and len(full.read()) == 0
    # Re-attaching under names already there needs no room.
    _fill(old, 0)
    obj.set_telemetry(old, "o", 2)
    assert len(old.probes) == 64


@pytest.mark.parametrize("decim", [1, 2, 3, 7, 16])
@pytest.mark.parametrize("row", tlm_rows, ids=tlm_ids)
def test_call_that_finds_the_context_taken_counts_its_records_as_dropped(row, decim):
    """Of three calls, the middle one finds the producer word taken, as when
    another thread's call holds it: it writes nothing into the context, counts
    exactly the records it would have written and outputs as ever; each
    probe's decimation goes on as if it had recorded, so the last call
    records what a twin running alone records."""
    twin, obj = row.make(), row.make()
    t_twin, t_obj = Telemetry(1 << 17), Telemetry(1 << 17)
    twin.set_telemetry(t_twin, "o", decim)
    obj.set_telemetry(t_obj, "o", decim)
    word = _producer_word(t_obj)
    for call in (1, 2, 3):
        t_twin.stamp = t_obj.stamp = call
        expected = row.tlm_call(twin)
        word.value = call == 2
        try:
            got = row.tlm_call(obj)
        finally:
            word.value = 0
        assert _same(got, expected)
    alone, mine = t_twin.read(), t_obj.read()
    stats = t_obj.stats()
    assert stats["dropped"] == np.count_nonzero(alone["stamp"] == 2) > 0
    assert stats["emitted"] == len(mine) == len(alone) - stats["dropped"]
    assert np.array_equal(mine, alone[alone["stamp"] != 2])


def _is_subsequence(part, whole):
    it = iter(whole.tolist())
    return all(any(v == w for w in it) for v in part.tolist())


@pytest.mark.parametrize("row", tlm_rows, ids=tlm_ids)
def test_threads_producing_into_one_context(row):
    """Objects attached to one context, each stepped on its own thread while
    the main thread reads and attaches: outputs as without telemetry, every
    record read or counted as dropped, each probe's records in order."""
    calls, nobj = 6, 3
    twin = row.make()
    t_twin = Telemetry(1 << 21)
    twin.set_telemetry(t_twin, "t")
    expected = [row.tlm_call(twin) for _ in range(calls)]
    per_probe = t_twin.read_by_probe()
    tlm = Telemetry(1 << 21)
    objs = [row.make() for _ in range(nobj)]
    for i, o in enumerate(objs):
        o.set_telemetry(tlm, f"t{i}")
    outputs = [[] for _ in objs]
    threads = [threading.Thread(target=lambda o=o, out=out: out.extend(
        row.tlm_call(o) for _ in range(calls))) for o, out in zip(objs, outputs)]
    for t in threads:
        t.start()
    extra = row.make()
    chunks = []
    while any(t.is_alive() for t in threads):
        chunks.append(tlm.read())
        extra.set_telemetry(tlm, "t0")                # re-registers names in use
    for t in threads:
        t.join()
    chunks.append(tlm.read())
    recs = np.concatenate(chunks)
    assert all(_same(g, e) for out in outputs for g, e in zip(out, expected))
    assert all(len(out) == calls for out in outputs)
    stats = tlm.stats()
    assert stats["emitted"] == len(recs) and stats["avail"] == 0
    assert stats["emitted"] + stats["dropped"] == nobj * t_twin.stats()["emitted"]
    names = tlm.probes
    for i in range(nobj):
        for name, (_, values) in per_probe.items():
            mine = recs["value"][recs["id"] == names.index(f"t{i}" + name[1:])]
            assert _is_subsequence(mine, values), (i, name)


# ---------------------------------------------------------------------------
# Signatures. Every native callable opens its docstring with a signature that
# help(), inspect.signature() and the type stubs rely on; the argument parser
# behind it must take exactly that: each keyword by its name, positional-only
# parameters never by name, and no more positional arguments than it lists.

class _Refused(Exception):
    pass


class _Probe:
    """An argument every conversion refuses with its own error, so a call the
    parser accepts stops at its first conversion and changes nothing."""

    def _refuse(self, *args, **kwargs):
        raise _Refused

    __index__ = __int__ = __float__ = __complex__ = __bool__ = _refuse
    __array__ = __fspath__ = __len__ = __iter__ = __getitem__ = _refuse


# What the argument parser says when names or counts do not match.
_PARSER_REFUSAL = re.compile(r"keyword argument|positional argument|takes (no|exactly|at most|"
                             r"at least|from)|missing required|given by name|\(\d+ given\)|"
                             r"not found")


def _parser_refused(call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except TypeError as e:
        return bool(_PARSER_REFUSAL.search(str(e)))
    except (_Refused, ValueError, OverflowError, RuntimeError):
        pass
    return False


def _check_signature(what, call, sig):
    P = inspect.Parameter
    params = list(sig.parameters.values())
    if any(p.kind is P.VAR_POSITIONAL for p in params):
        return
    named = [p for p in params if p.kind in (P.POSITIONAL_OR_KEYWORD, P.KEYWORD_ONLY)]
    required = {p.name: _Probe() for p in named if p.default is P.empty}
    positional = [p for p in params if p.kind in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD)]
    pos_required = [_Probe() for p in params if p.kind is P.POSITIONAL_ONLY and
                    p.default is P.empty]
    for p in named:
        assert not _parser_refused(call, *pos_required, **{**required, p.name: _Probe()}), \
            f"{what}: the parser does not take {p.name}= by name"
    for p in params:
        if p.kind is P.POSITIONAL_ONLY:
            assert _parser_refused(call, **{p.name: _Probe()}), \
                f"{what}: the parser takes positional-only {p.name} by name"
    if positional:
        assert not _parser_refused(call, *[_Probe() for _ in positional]), \
            f"{what}: the parser refuses {len(positional)} positional arguments"
    assert _parser_refused(call, *[_Probe() for _ in range(len(positional) + 1)]), \
        f"{what}: the parser takes more than {len(positional)} positional arguments"


def _native_modules():
    import tessora
    return [importlib.import_module(f"tessora.{m.name}")
            for m in pkgutil.iter_modules(tessora.__path__)
            if importlib.machinery.EXTENSION_SUFFIXES[0] in m.module_finder.find_spec(
                m.name).origin and not m.name.startswith("_")]


def _methods(tp):
    return sorted(n for n, v in vars(tp).items()
                  if callable(v) and (not n.startswith("_") or n in ("__enter__", "__exit__")))


def test_every_native_type_has_a_row_or_is_listed():
    types = {f"{v.__module__}.{v.__name__}".replace("tessora.", "", 1)
             for m in _native_modules() for v in vars(m).values()
             if isinstance(v, type) and not issubclass(v, tuple)}
    assert types - {r.name.replace("tessora.", "", 1) for r in CONTRACT} == {"wfm.StreamSink"}


@pytest.mark.parametrize("module", _native_modules(), ids=lambda m: m.__name__)
def test_module_functions_take_what_their_signatures_say(module):
    for name, fn in vars(module).items():
        if callable(fn) and not isinstance(fn, type) and not name.startswith("_"):
            _check_signature(f"{module.__name__}.{name}", fn, inspect.signature(fn))


def _stream_sink():
    from tessora.iqsink import StreamSink
    # Never opened: every method parses its arguments and then does nothing.
    return StreamSink.__new__(StreamSink)


@pytest.mark.parametrize("make", [r.make for r in CONTRACT] + [_stream_sink],
                         ids=ids + ["wfm.StreamSink"])
def test_methods_take_what_their_signatures_say(make):
    obj = make()
    tp = type(obj)
    if not tp.__flags__ & (1 << 7):   # Py_TPFLAGS_DISALLOW_INSTANTIATION: none to check
        _check_signature(f"{tp.__name__}()", tp, inspect.signature(tp))
    for name in _methods(tp):
        method = getattr(obj, name)
        assert method.__text_signature__, f"{tp.__name__}.{name} has no signature"
        _check_signature(f"{tp.__name__}.{name}", method, inspect.signature(method))


# ---------------------------------------------------------------------------
# The stubs' properties: stubtest compares names and signatures, not whether a
# property can be set, so the stub must say it: a plain annotation for one
# that can be set, @property for one that cannot.

def _stub_members(tp):
    """{name: "attr" | "property"} that the package's stub gives type tp,
    its stub-only bases included."""
    name = tp.__name__
    short = tp.__module__.rsplit(".", 1)[-1]
    if tp.__module__ == "tessora.wfm":
        short = "iqsink"
    folder = pathlib.Path(importlib.import_module("tessora").__file__).parent
    classes = {}
    for stub in (folder / f"{short}.pyi", folder / "_binding.pyi"):
        for node in ast.parse(stub.read_text()).body:
            if isinstance(node, ast.ClassDef):
                classes[node.name] = node
    members = {}

    def walk(cls):
        for base in cls.bases:
            if isinstance(base, ast.Name) and base.id in classes:
                walk(classes[base.id])
        for item in cls.body:
            if isinstance(item, ast.AnnAssign):
                members[item.target.id] = "attr"
            elif isinstance(item, ast.FunctionDef) and any(
                    isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list):
                members[item.name] = "property"

    walk(classes[name])
    return members


@pytest.mark.parametrize("make", [r.make for r in CONTRACT] + [_stream_sink],
                         ids=ids + ["wfm.StreamSink"])
def test_stub_says_which_properties_can_be_set(make):
    obj = make()
    tp = type(obj)
    stub = _stub_members(tp)
    for name, descr in vars(tp).items():
        if type(descr).__name__ != "getset_descriptor" or name.startswith("__"):
            continue
        try:
            value = getattr(obj, name)
        except RuntimeError:    # a StreamSink never opened reads as closed
            value = 0
        try:
            setattr(obj, name, value)
            writable = True
        except AttributeError:
            writable = False
        except (TypeError, RuntimeError):
            writable = True
        assert stub.get(name) == ("attr" if writable else "property"), f"{tp.__name__}.{name}"
