"""The behaviour every binding type shares, checked once per type.

Each row names a type, how to build a live object, a call that uses it, and
(optionally) the state blob size and an out= call. Modules add a row per type.
"""

import ctypes
import re
import sys
import threading
import time
from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np
import pytest

from tessora import agc, coding, ddc, delay, detection
from tessora import measure


_LONG_IQ = np.ones(1 << 17, np.complex64)


@dataclass
class Row:
    name: str                                   # exact type name
    make: Callable[[], object]                  # a live object
    use: Callable[[object], object]             # any call on a live object
    state_len: Optional[int] = None             # None: the type has no state blob
    out_call: Optional[Callable] = None         # out_call(obj, out) with a caller's out
    out_dtype: Optional[type] = None
    gil_call: Optional[Callable] = None         # a long call that releases the GIL

# A long search (no hit) for the types whose call runs without the GIL.
_NO_MARKER_BITS = np.zeros(4_000_000, np.uint8)
# A long capture for the analysers.
_LONG_REAL = np.ones(1 << 20, np.float32)


CONTRACT = [
    Row("agc.AGC", lambda: agc.AGC(), lambda o: o.step(1 + 0j), state_len=120,
        out_call=lambda o, out: o.steps(np.ones(4, np.complex64), out=out),
        out_dtype=np.complex64),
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
