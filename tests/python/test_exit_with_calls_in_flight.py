"""A program that returns while a daemon thread is inside a call that runs
without the interpreter lock exits as it would without tessora.

At finalization CPython ends a daemon thread that asks for the lock back;
each case below runs in a child whose finalization is held open long enough
that the daemon thread's call ends (and asks) inside it."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

from stream_helpers import server  # noqa: F401  (the NATS server the sink cases send to)

CHILD = """
import sys, threading, time
import numpy as np
from tessora import {module}

c = np.exp(2j * np.pi * 0.01 * np.arange(1 << 16)).astype(np.complex64)
r = c.real.copy()
bits = np.zeros(1 << 20, np.uint8)
obj = {make}
done = 0


def work():
    global done
    while True:
        {call}
        done += 1


t = threading.Thread(target=work, daemon=True)
t.start()
deadline = time.monotonic() + 20
while done < 3 and time.monotonic() < deadline:
    time.sleep(0.001)
assert done >= 3 and t.is_alive(), done


class Linger:
    # Cleared with this module's globals, after the interpreter has started
    # to finalize: the daemon thread's call ends during the sleep.
    def __del__(self, sleep=time.sleep):
        sleep(0.1)


linger = Linger()
{ending}
"""



def _ddc(kind, method):
    x = "r" if kind.endswith("r") else "c"          # Ddcr and MatchedDdcr take real input
    rate = "" if kind.startswith("Matched") else ", rate=0.25"
    ctrl = ", 0.0, 0.0" if method == "execute_ctrl" else ""
    return "ddc", f"ddc.{kind}(norm_freq=0.1{rate})", f"obj.{method}({x}{ctrl})"


# (module, object, one call); `c` is complex64, `r` float32, `bits` uint8.
CALLS = {
    **{f"{kind}.{method}": _ddc(kind, method) for kind in ("DDC", "Ddcr", "MatchedDDC", "MatchedDdcr")
       for method in ("execute", "execute_ctrl")},
    **{f"{t}.steps": ("track", f"track.{t}()", "obj.steps(c)")
       for t in ("Costas", "CarrierMpsk", "CarrierNda", "SymbolSync", "RateSync")},
    "Dll.steps": ("track", "track.Dll(np.arange(31) % 2, sps=2)", "obj.steps(c)"),
    **{f"{t}.{m}": ("track", make, f"obj.{m}({x})")
       for t, make, x in (("MpskReceiver", "track.MpskReceiver()", "c"),
                          ("MpskReceiverR", "track.MpskReceiverR()", "r"),
                          ("BpskReceiver", "track.BpskReceiver(8e6, 1e6)", "c"))
       for m in ("steps", "bits")},
    "ToneMeasure.analyze": ("measure", "measure.ToneMeasure(n=4096)", "obj.analyze(r)"),
    "ToneMeasure.analyze_complex": ("measure", "measure.ToneMeasure(n=4096)",
                                    "obj.analyze_complex(c)"),
    "NPRMeasure.analyze": ("measure", "measure.NPRMeasure(n=4096)",
                           "obj.analyze(r, 0.0, 0.5, 0.2, 0.3)"),
    "IMDMeasure.analyze": ("measure", "measure.IMDMeasure(n=4096)", "obj.analyze(r)"),
    "SyncFinder.find": ("detection", "detection.SyncFinder([1, 0, 1, 1, 0, 0, 1, 0])",
                        "obj.find(bits)"),
    # Drains the capture, then each call waits its 1 ms for more.
    "Reader.read_follow": ("iqreader", "iqreader.Reader({capture!r}); obj.follow_timeout_ms = 1",
                           "obj.read_follow(1 << 16)"),
    "StreamSink.send": ("iqsink", "iqsink.StreamSink({url!r} + '/exit', 'cf32')",
                        "obj.send(c, 1e6, 0.0)"),
    # Each sink waits until the server has taken its frames, then closes.
    "StreamSink.drain": ("iqsink", "None",
                         "s = iqsink.StreamSink({url!r} + '/exit', 'cf32'); "
                         "s.send(np.tile(c, 16), 1e6, 0.0); s.drain(5000); s.close()"),
    # The same program around a numpy call that releases the lock: the
    # status tessora's calls must give too.
    "numpy (control)": ("ddc", "np.empty_like(c)",
                        "[np.multiply(c, c, out=obj) for _ in range(4)]"),
}

CASES = [pytest.param(name, "pass", 0, id=name) for name in CALLS] + [
    pytest.param("DDC.execute", "sys.exit(3)", 3, id="DDC.execute-exit-3"),
    pytest.param("numpy (control)", "sys.exit(3)", 3, id="numpy-exit-3"),
]


@pytest.mark.parametrize("name, ending, status", CASES)
def test_program_exits_with_its_own_status(name, ending, status, tmp_path, request):
    module, make, call = CALLS[name]
    fill = {}
    if module == "iqreader":
        fill["capture"] = str(tmp_path / "capture.raw")
        np.ones(1 << 14, np.complex64).tofile(fill["capture"])
    if module == "iqsink":
        fill["url"] = request.getfixturevalue("server").url
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(CHILD).format(
        module=module, make=make.format(**fill), call=call.format(**fill), ending=ending))
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          timeout=60)
    assert (proc.returncode, proc.stderr) == (status, ""), proc.stdout
