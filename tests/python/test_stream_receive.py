"""tessora.stream against a real nats-server: what StreamSink sends arrives in a
Subscriber as it was quantised, a work queue shared by processes hands each
frame out once and again when a worker dies before its ack, bad input is
refused with its reason, and every blocking wait ends on Ctrl-C, interrupt()
and destroy()."""

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from conftest import FORKS_ON_PURPOSE, OPENER_REFUSAL, free_port, signals_as_at_a_terminal
from stream_helpers import NatsServer, header, peer, server  # noqa: F401 (fixtures)
from tessora import stream
from tessora.interrupt import interrupt
from tessora.wfm import StreamSink

FULL = {"ci32": 2.0 ** 31, "ci16": 2.0 ** 15, "ci8": 2.0 ** 7}


def quantised(x, wire):
    """What a Subscriber returns for x sent by StreamSink as wire: each
    component of an integer type saturated to [-F, F-1] of its full scale F,
    rounded half away from zero, and divided by F again (a model written here,
    not the sink's code)."""
    if wire == "cf32":
        return x
    if wire == "cf64":
        return x.astype(np.complex128)
    full = FULL[wire]
    parts = []
    for u in (x.real.astype(np.float64), x.imag.astype(np.float64)):
        v = np.clip(u * full, -full, full - 1)
        parts.append(np.trunc(v + np.copysign(0.5, v)) / full)
    return (parts[0] + 1j * parts[1]).astype(np.complex64)


def endpoint(server, name):
    return f"{server.url}/{name}"


def test_a_frame_carries_its_samples_and_header(server):
    """One cf32 frame: its samples as sent and its header fields."""
    ep = endpoint(server, "first")
    with stream.Subscriber(ep) as sub, StreamSink(ep) as sink:
        x = np.array([0.5 + 0.25j, -1j], np.complex64)
        before = time.time_ns()
        assert sink.send(x, 2e6, 433.92e6) == 0
        f = sub.recv(2000)
        assert (f.sample_type, f.fs, f.fc, f.seq) == ("cf32", 2e6, 433.92e6, 0)
        assert before <= f.timestamp_ns <= time.time_ns()
        assert f.samples.dtype == np.complex64 and np.array_equal(f.samples, x)
        assert not sub.ended


@pytest.mark.parametrize("wire,n", [("cf32", 1023), ("cf64", 1023), ("ci32", 1023),
                                    ("ci16", 1023), ("ci8", 1023),
                                    # fragmented: more than one 1 MiB message each
                                    ("ci16", 300_000), ("cf64", 70_000)])
def test_every_wire_type_round_trips(server, wire, n):
    rng = np.random.default_rng(n)
    # Beyond full scale on both sides, exact halves, and both ends exactly.
    x = (rng.uniform(-1.3, 1.3, (n, 2)) @ [1, 1j]).astype(np.complex64)
    x[:4] = [1 + 1j, -1 - 1j, 0.5 / 32768 + 1.5j / 128, -0.5 / 32768 - 2.5j / 128]
    ep = endpoint(server, f"wire-{wire}-{n}")
    with stream.Subscriber(ep) as sub, StreamSink(ep, wire) as sink:
        for k in range(2):
            assert sink.send(x, 1e6 + k, -3.0) == 0
        sink.send_eos()
        frames = list(sub)
        assert sub.ended
    want = quantised(x, wire)
    assert [(f.seq, f.fs, f.fc, f.sample_type) for f in frames] == \
        [(0, 1e6, -3.0, wire), (1, 1e6 + 1, -3.0, wire)]
    for f in frames:
        assert f.samples.dtype == want.dtype and np.array_equal(f.samples, want)


def test_recv_times_out_with_none_and_ended_false(server):
    with stream.Subscriber(endpoint(server, "quiet")) as sub:
        t = time.monotonic()
        assert sub.recv(150) is None
        assert 0.14 < time.monotonic() - t < 1.0 and sub.ended is False


# --- the work queue ---------------------------------------------------------------------------

WORKER = """
import json, sys
from tessora import stream
got = []
with stream.Puller(sys.argv[1]) as q:
    print("ready", flush=True)
    for f in q:
        got.append(int(f.fs))
        f.ack()
print(json.dumps(got))
"""


def test_a_queue_shared_by_three_processes_hands_each_frame_out_once(server):
    ep = endpoint(server, "share")
    workers = [subprocess.Popen([sys.executable, "-c", WORKER, ep], stdout=subprocess.PIPE,
                                text=True) for _ in range(3)]
    for w in workers:
        assert w.stdout.readline().strip() == "ready"
    with stream.Pusher(ep, "ci16") as push:
        for k in range(60):
            push.push(np.full(64, 0.25, np.complex64), float(k), 0.0)
        for _ in workers:
            push.end()
    taken = [json.loads(w.communicate(timeout=30)[0]) for w in workers]
    everything = sorted(k for got in taken for k in got)
    assert everything == list(range(60)), taken
    with stream.Puller(ep) as q:
        assert q.pull(200) is None and not q.ended     # nothing left behind


DIES = """
import os, sys
from tessora import stream
q = stream.Puller(sys.argv[1], ack_wait_ms=300)
f = q.pull(5000)
print(f.seq, flush=True)
os.kill(os.getpid(), 9)                  # dies holding the frame, unacknowledged
"""


def test_an_unacknowledged_frame_comes_again_after_its_worker_dies(server):
    ep = endpoint(server, "dies")
    x = np.arange(8, dtype=np.float32).astype(np.complex64) / 8
    with stream.Pusher(ep) as push, stream.Puller(ep, ack_wait_ms=300) as q:
        push.push(x, 1.0, 0.0)
        push.push(x * 1j, 2.0, 0.0)
        child = subprocess.run([sys.executable, "-c", DIES, ep], capture_output=True, text=True,
                               timeout=30)
        assert child.returncode == -9 and child.stdout.split() == ["0"], child.stderr
        died = time.monotonic()
        second = q.pull(2000)                           # the frame nobody held
        assert (second.seq, second.fs) == (1, 2.0)
        second.ack()
        again = q.pull(3000)                            # the dead worker's, once its wait ran out
        assert time.monotonic() - died > 0.2
        assert (again.seq, again.fs) == (0, 1.0) and np.array_equal(again.samples, x)
        again.destroy()                                 # let go without ack: it comes back too
        last = q.pull(3000)
        assert (last.seq, last.acked) == (0, False)
        last.ack()
        assert last.acked
        assert q.pull(600) is None                      # acknowledged ones do not return


def test_ack_rules(server, peer):
    ep = endpoint(server, "acks")
    with stream.Pusher(ep) as push, stream.Puller(ep) as q:
        push.push(np.ones(2, np.complex64), 1.0, 0.0)
        f = q.pull(2000)
        f.ack()
        with pytest.raises(RuntimeError, match=re.escape("this frame is already acknowledged")):
            f.ack()
        push.push(np.ones(2, np.complex64), 1.0, 0.0)
        g = q.pull(2000)
    with pytest.raises(OSError, match="the Puller that took this frame is closed"):
        g.ack()
    with stream.Subscriber(endpoint(server, "acks-sub")) as sub, \
            StreamSink(endpoint(server, "acks-sub")) as sink:
        sink.send(np.ones(2, np.complex64), 1.0, 0.0)
        h = sub.recv(2000)
    with pytest.raises(ValueError, match="not taken from a work queue"):
        h.ack()
    assert h.samples.shape == (2,)              # a subscriber's frame outlives it


# --- bad input ----------------------------------------------------------------------------------

@pytest.mark.parametrize("make,exc,text", [
    (lambda url: stream.Subscriber("http://127.0.0.1:4222/x"), ValueError,
     "invalid endpoint 'http://127.0.0.1:4222/x': it must be nats://HOST:PORT/NAME"),
    (lambda url: stream.Subscriber(url + "/a..b"), ValueError,
     "the stream name has an empty token (a leading, trailing or doubled '.')"),
    (lambda url: stream.Puller(url + "/a.>"), ValueError,
     "the stream name has a token that is a wildcard ('*' or '>'); it must make a NATS subject"),
    (lambda url: stream.Pusher(url + "/" + "a/" * 70 + "n"), ValueError,
     "as its work queue spells it"),
    (lambda url: stream.Puller(url + "/q", ack_wait_ms=0), ValueError,
     "ack_wait_ms must be a positive count of ms"),
    (lambda url: stream.Pusher(url + "/q", "f32"), ValueError,
     "invalid sample_type 'f32' (choices: cf32, cf64, ci32, ci16, ci8)"),
    (lambda url: stream.Subscriber(f"nats://127.0.0.1:{free_port()}/x"), ConnectionError,
     "cannot reach a NATS server for endpoint"),
    (lambda url: stream.Puller(f"nats://127.0.0.1:{free_port()}/x"), ConnectionError,
     "cannot reach a NATS server for endpoint"),
], ids=["scheme", "empty-token", "wildcard", "queue-name-long", "ack-wait", "scalar-type",
        "no-server-sub", "no-server-pull"])
def test_bad_endpoints_say_why(server, make, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        make(server.url)


def test_a_server_without_jetstream_is_named(tmp_path):
    port = free_port()
    proc = subprocess.Popen(["nats-server", "-a", "127.0.0.1", "-p", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        url = f"nats://127.0.0.1:{port}"
        deadline = time.monotonic() + 10
        while True:
            try:
                stream.Subscriber(url + "/probe").close()
                break
            except ConnectionError:
                assert time.monotonic() < deadline
                time.sleep(0.02)
        for kind in (stream.Pusher, stream.Puller):
            with pytest.raises(OSError, match=re.escape("the server must run JetStream "
                                                        "(nats-server -js)")):
                kind(url + "/q")
    finally:
        proc.terminate()
        proc.wait()


def test_push_refusals(server):
    with stream.Pusher(endpoint(server, "refuse"), "cf64") as push:
        with pytest.raises(ValueError, match="push needs at least one sample"):
            push.push(np.zeros(0, np.complex64), 1.0, 0.0)
        with pytest.raises(ValueError, match=r"exceeds what the server takes in one message "
                                             r"\(max_payload 1048576 bytes\)"):
            push.push(np.zeros(65536, np.complex64), 1.0, 0.0)
        with pytest.raises(TypeError):
            push.push(np.zeros(4, np.complex128), 1.0, 0.0)   # no unsafe cast


def tlm16_frame(seq=0):
    records = np.zeros(2, [("stamp", "<u8"), ("value", "<f4"), ("id", "<u2"), ("pad", "<u2")])
    return header(kind=1, stype=0, nbytes=records.nbytes, seq=seq, count=2) + records.tobytes()


def test_telemetry_and_malformed_messages_are_not_data(server, peer):
    ep = endpoint(server, "odd")
    good = np.array([0.5j], np.complex64)
    with stream.Subscriber(ep) as sub, StreamSink(ep) as sink:
        peer.publish("iq.odd.TLM16", tlm16_frame())
        peer.publish("iq.odd.CF32", b"QVSTREAM but not a frame")
        sink.send(good, 1.0, 0.0)
        with pytest.raises(ValueError, match=re.escape("received a telemetry frame (TLM16)")):
            sub.recv(2000)
        with pytest.raises(ValueError, match="is not a well-formed frame"):
            sub.recv(2000)
        assert np.array_equal(sub.recv(2000).samples, good)


def test_telemetry_and_malformed_queue_messages_are_removed_unacknowledged(server, peer):
    ep = endpoint(server, "oddq")
    with stream.Puller(ep, ack_wait_ms=200) as q, stream.Pusher(ep) as push:
        peer.publish("work.oddq.TLM16", tlm16_frame())
        peer.publish("work.oddq.CF32", b"not a frame at all")
        push.push(np.ones(3, np.complex64), 7.0, 0.0)
        with pytest.raises(ValueError, match=re.escape("received a telemetry frame (TLM16)")):
            q.pull(2000)
        with pytest.raises(ValueError, match="not a well-formed frame"):
            q.pull(2000)
        f = q.pull(2000)
        assert f.fs == 7.0
        f.ack()
        assert q.pull(500) is None                   # neither came back after the ack wait


# --- waits that end -------------------------------------------------------------------------

def waits(server, name):
    """Each blocking wait of the module, on an object with nothing to receive."""
    return {
        "recv": (lambda: stream.Subscriber(endpoint(server, name)), lambda o: o.recv()),
        "pull": (lambda: stream.Puller(endpoint(server, name)), lambda o: o.pull()),
        "iterate": (lambda: stream.Subscriber(endpoint(server, name)), lambda o: next(o)),
    }


@pytest.mark.parametrize("wait", ["recv", "pull", "iterate"])
def test_interrupt_and_destroy_end_a_wait_on_another_thread(server, wait):
    make, call = waits(server, "ends-" + wait)[wait]
    for stop in ("interrupt", "destroy"):
        obj = make()
        caught = []

        def waiter():
            try:
                caught.append(call(obj))
            except BaseException as e:        # noqa: B036 (the test reports what came)
                caught.append(e)

        t = threading.Thread(target=waiter)
        t.start()
        time.sleep(0.15)
        assert t.is_alive() and caught == []
        with pytest.raises(RuntimeError, match="in use by a call on another thread"):
            call(obj)
        stopped = time.monotonic()
        if stop == "interrupt":
            interrupt.interrupt()
        else:
            obj.destroy()
        t.join(2)
        took = time.monotonic() - stopped
        interrupt.resume()
        assert not t.is_alive() and took < 0.5
        if stop == "interrupt":
            assert isinstance(caught[0], InterruptedError), caught
            assert obj.ended is False
            obj.destroy()
        else:
            assert isinstance(caught[0], RuntimeError) and str(caught[0]) == "destroyed"
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call(obj)


def test_interrupt_and_destroy_end_a_push_waiting_for_a_stopped_server(tmp_path):
    """A push waits for the server to store the frame: on a server that stopped
    reading, interrupt() and destroy() from another thread end that wait."""
    srv = NatsServer(tmp_path / "store")
    try:
        for stop in ("interrupt", "destroy"):
            push = stream.Pusher(srv.url + "/stalled")
            push.push(np.ones(4, np.complex64), 1.0, 0.0)
            srv.pause()
            caught = []
            t = threading.Thread(target=lambda: caught.append(
                pytest.raises(BaseException, push.push, np.ones(4, np.complex64), 1.0, 0.0)))
            t.start()
            time.sleep(0.2)
            assert t.is_alive()
            stopped = time.monotonic()
            interrupt.interrupt() if stop == "interrupt" else push.destroy()
            t.join(2)
            took = time.monotonic() - stopped
            interrupt.resume()
            srv.resume()
            # a destroyed pusher also closes its connection when the push ends, and the
            # client gives a stalled server a bounded flush (half a second) before closing
            assert not t.is_alive() and took < (0.5 if stop == "interrupt" else 1.5), stop
            if stop == "interrupt":
                assert caught[0].type is InterruptedError, caught[0]
                push.push(np.ones(4, np.complex64), 2.0, 0.0)       # pushes again once resumed
                push.destroy()
            else:
                assert caught[0].type is RuntimeError and str(caught[0].value) == "destroyed"
    finally:
        srv.stop()


CTRL_C = """
import json, sys, time
from tessora import stream
from tessora.interrupt import interrupt
obj = stream.{kind}(sys.argv[1])
print("ready", flush=True)
exc = None
try:
    obj.{call}()
except BaseException as e:
    exc = type(e).__name__
t = time.monotonic()
print(json.dumps(dict(t=t, exc=exc, flag=interrupt.interrupted(),
                      after=obj.{call}(100) is None)), flush=True)
"""


@pytest.mark.parametrize("kind,call", [("Subscriber", "recv"), ("Puller", "pull")])
def test_ctrl_c_ends_a_blocking_wait(server, kind, call):
    proc = subprocess.Popen([sys.executable, "-c", CTRL_C.format(kind=kind, call=call),
                             endpoint(server, "ctrl-c-" + kind)], stdout=subprocess.PIPE,
                            text=True, preexec_fn=signals_as_at_a_terminal)
    assert proc.stdout.readline().strip() == "ready"
    time.sleep(0.3)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=20)
    report = json.loads(out.splitlines()[-1])
    # KeyboardInterrupt within a polling slice; the Ctrl-C is spent, so the next wait waits
    assert (report["exc"], report["flag"], report["after"]) == ("KeyboardInterrupt", False, True)
    assert report["t"] - sent < 0.6


PUSH_CTRL_C = """
import json, sys, time
import numpy as np
from tessora import stream
from tessora.interrupt import interrupt
push = stream.Pusher(sys.argv[1])
push.push(np.ones(4, np.complex64), 1.0, 0.0)
print("ready", flush=True)
sys.stdin.readline()                     # the server is stopped now
exc = None
try:
    push.push(np.ones(4, np.complex64), 2.0, 0.0)
except BaseException as e:
    exc = type(e).__name__
print(json.dumps(dict(t=time.monotonic(), exc=exc, flag=interrupt.interrupted())), flush=True)
"""


def test_ctrl_c_ends_a_push_waiting_for_a_stopped_server(tmp_path):
    srv = NatsServer(tmp_path / "store")
    try:
        proc = subprocess.Popen([sys.executable, "-c", PUSH_CTRL_C, srv.url + "/stalled"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                preexec_fn=signals_as_at_a_terminal)
        assert proc.stdout.readline().strip() == "ready"
        srv.pause()
        proc.stdin.write("\n")
        proc.stdin.flush()
        time.sleep(0.3)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=20)
        srv.resume()
    finally:
        srv.stop()
    report = json.loads(out.splitlines()[-1])
    assert (report["exc"], report["flag"]) == ("KeyboardInterrupt", False)
    assert report["t"] - sent < 0.6


FORKED = FORKS_ON_PURPOSE + """
import os, sys
import numpy as np
from tessora import stream
ep = sys.argv[1]
sub, push, q = stream.Subscriber(ep + "-sub"), stream.Pusher(ep), stream.Puller(ep)
push.push(np.ones(4, np.complex64), 1.0, 0.0)
f = q.pull(2000)
pid = os.fork()
if pid == 0:
    refused = []
    for call in (lambda: sub.recv(10), lambda: q.pull(10), lambda: f.ack(), push.end,
                 lambda: push.push(np.ones(4, np.complex64), 2.0, 0.0), lambda: next(iter(q))):
        try:
            call()
        except RuntimeError as e:
            refused.append(str(e))
    for o in (f, sub, push, q):
        o.close()
    print(repr(refused), flush=True)
    os._exit(0)
assert os.waitpid(pid, 0)[1] == 0
f.ack()                                       # the parent's objects work on
push.push(np.ones(4, np.complex64), 3.0, 0.0)
g = q.pull(2000)
g.ack()
print("parent", g.fs, q.pull(300), flush=True)
"""


def test_forked_copies_refuse_and_close_only_their_memory(server, run_py):
    r = run_py(FORKED.replace("sys.argv[1]", repr(endpoint(server, "forked"))))
    assert r.returncode == 0, r.stderr
    child, parent = r.stdout.splitlines()
    assert eval(child) == [OPENER_REFUSAL] * 6
    assert parent == "parent 3.0 None"
