"""tessora.iqsink.StreamSink against a real nats-server, read back by nats-py."""

import ctypes as C
import json
import os
import re
import subprocess
import threading
import time

import numpy as np
import pytest

from stream_helpers import (CODES, OPENER_REFUSAL, TESTS, NatsServer, Peer, get, lib,
                            longest_name, parse, peer, server)
from tessora import iqsink

StreamSink = iqsink.StreamSink
NAMES = "cf32, cf64, ci32, ci16, ci8, f32, f64, i32, i16, i8"


@pytest.fixture
def name(request):
    return request.node.name.replace("[", "_").replace("]", "").replace("-", "_")


@pytest.fixture
def sink(server, name):
    made = []

    def make(stype="cf32"):
        s = StreamSink(f"{server.url}/{name}", stype)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


def reference_int(u, full):
    """The capture writer's conversion, written out in numpy float32/float64."""
    u = np.asarray(u, np.float32)
    if full == 2**31:
        d = u.astype(np.float64)
        v = d * 2.0**31
        with np.errstate(invalid="ignore"):
            out = np.trunc(np.clip(v, -2.0**31, None) + np.copysign(0.49999999999999994, v))
            out = np.where(d > 0.9999999995343387, 2**31 - 1, out)
            out = np.where(np.isnan(d), -2**31, out)
        return out.astype(np.int64)
    v = np.float32(full) * u
    v = np.where(np.isnan(v), np.float32(-full), v)
    v = np.clip(v, np.float32(-full), np.float32(full - 1))
    r = (v + np.copysign(np.float32(0.49999997), v)).astype(np.float32)
    return np.trunc(r).astype(np.int64)


EDGE = np.array([1.0, -1.0, 0.5, -0.00001526, 0.99, 0.995, 1.5, -1.5, 0.0, -0.0,
                 np.nan, np.inf, -np.inf, 2.0**-16, -2.0**-16, 0.999969482421875,
                 0.9999847, -0.9999999, 1.0 / 3.0, 3e-10], np.float32)


@pytest.mark.parametrize("stype,dtype,full", [("ci16", np.int16, 2**15), ("ci8", np.int8, 2**7),
                                              ("ci32", np.int32, 2**31)])
def test_integer_wire_types_round_and_saturate_like_the_writer(sink, peer, name, stype, dtype,
                                                              full):
    q = peer.subscribe(f"iq.{name}.{stype.upper()}")
    s = sink(stype)
    rng = np.random.default_rng(5)
    noise = rng.uniform(-1.2, 1.2, 2000).astype(np.float32)
    comps = np.concatenate([EDGE, noise]).astype(np.float32)
    x = comps.view(np.complex64)
    assert s.send(x, 1e6, 100e6) == 0
    h, _, payload = parse(get(q).data)
    assert (h["stype"], h["count"], h["nbytes"], h["fs"], h["fc"]) == \
        (CODES[stype], len(x), len(x) * 2 * np.dtype(dtype).itemsize, 1e6, 100e6)
    got = np.frombuffer(payload, dtype).astype(np.int64)
    assert np.array_equal(got, reference_int(comps, full))


def test_documented_conversions():
    # (value, wire, expected) from the closed forms of the conversion rule
    cases = [(1.0, "ci16", 32767), (-1.0, "ci16", -32768), (0.5, "ci16", 16384),
             (-0.00001526, "ci16", -1), (0.99, "ci8", 127), (0.995, "ci8", 127),
             (1.0, "ci32", 2147483647), (-1.0, "ci32", -2147483648)]
    full = {"ci16": 2**15, "ci8": 2**7, "ci32": 2**31}
    for u, wire, want in cases:
        assert reference_int([u], full[wire])[0] == want


def test_peak_clip_fraction_and_clipped(sink, peer, name):
    s = sink("ci16")
    assert s.peak_dbfs == -np.inf and s.clip_fraction == 0.0 and s.clipped is False
    x = np.full(10, 0.25 + 0.25j, np.complex64)
    x[2], x[5] = 1.0 + 0.25j, -1.25 + 1.5j        # 3 components clip; -1.0 would not
    x[7] = -1.0 - 1.0j
    assert s.send(x, 1.0, 0.0) == 0
    assert s.clip_fraction == 0.0, "not tracking yet"
    assert s.clipped is True
    assert s.peak_dbfs == pytest.approx(20 * np.log10(1.5))
    s.track_clipping()
    assert s.send(x, 1.0, 0.0) == 0
    assert s.clip_fraction == pytest.approx(3 / 40)
    s.track_clipping(0)
    assert s.send(x, 1.0, 0.0) == 0
    assert s.clip_fraction == pytest.approx(3 / 60)


def test_clipped_agrees_with_saturation_at_full_scale(sink):
    """An input of exactly 1.0 saturates int16 (32768 > 32767): clipped says so,
    though the peak is not above 1.0."""
    s = sink("ci16")
    assert s.send(np.array([1.0 + 0j], np.complex64), 1.0, 0.0) == 0
    assert s.peak_dbfs == 0.0 and s.clipped is True
    t = sink("ci16")
    assert t.send(np.array([-1.0 + 0.5j], np.complex64), 1.0, 0.0) == 0
    assert t.peak_dbfs == 0.0 and t.clipped is False


@pytest.mark.parametrize("stype", ["cf32", "cf64"])
def test_float_wire_types(sink, peer, name, stype):
    q = peer.subscribe(f"iq.{name}.{stype.upper()}")
    s = sink(stype)
    x = (np.arange(12, dtype=np.float32) * 1.7 - 3).view(np.complex64).reshape(2, 3)
    assert s.send(x, 2.0, 3.0) == 0, "any shape, taken flat"
    h, _, payload = parse(get(q).data)
    assert h["count"] == 6
    want = x.ravel() if stype == "cf32" else x.ravel().astype(np.complex128)
    assert payload == want.tobytes()
    assert s.clipped is False and s.peak_dbfs == -np.inf
    assert s.send(np.full(4, 9 + 9j, np.complex64), 2.0, 3.0) == 0
    assert s.clipped is False


def test_gain_in_the_core(lib, server, peer, name):
    q = peer.subscribe(f"iq.{name}.>")
    sk = lib.wfm_stream_sink_open(f"{server.url}/{name}".encode(), 0)
    try:
        x = np.array([0.5 + 0.25j, -1 + 2j], np.complex64)
        assert lib.wfm_stream_sink_send(sk, x.ctypes.data, 2, 1.0, 0.0) == 0
        assert parse(get(q).data)[2] == x.tobytes()
        lib.wfm_stream_sink_set_gain(sk, 2.0)
        assert lib.wfm_stream_sink_send(sk, x.ctypes.data, 2, 1.0, 0.0) == 0
        assert parse(get(q).data)[2] == (x * 2).tobytes()
        assert lib.wfm_stream_sink_peak(sk) == 0.0
        assert lib.wfm_stream_sink_send(None, x.ctypes.data, 2, 1.0, 0.0) == -1
        assert lib.wfm_stream_sink_send(sk, None, 2, 1.0, 0.0) == -1
        assert not lib.wfm_stream_sink_open(f"{server.url}/{name}".encode(), 5)
        assert lib.wfm_stream_sink_available() == 1
    finally:
        lib.wfm_stream_sink_close(sk)


def test_every_wire_type_with_gain_over_uneven_lengths(lib, server, peer, name):
    """Gained components against numpy, in lengths that take every vector body
    and tail (test_portable runs this under each instruction-set level)."""
    rng = np.random.default_rng(9)
    comps = np.concatenate([np.tile(np.concatenate([EDGE, -EDGE[::-1]]), 4),
                            rng.uniform(-1.6, 1.6, 8000)]).astype(np.float32)
    for wire, (stype, full) in enumerate([("cf32", 0), ("cf64", 0), ("ci32", 2**31),
                                          ("ci16", 2**15), ("ci8", 2**7)]):
        q = peer.subscribe(f"iq.{name}{wire}.>")
        sk = lib.wfm_stream_sink_open(f"{server.url}/{name}{wire}".encode(), wire)
        try:
            lib.wfm_stream_sink_set_gain(sk, 0.7)
            at = 0
            for n in (1, 7, 8, 9, 31, 33, 1023, 2000):
                x = comps[at:at + 2 * n]
                at += 2 * n
                assert lib.wfm_stream_sink_send(sk, x.ctypes.data, n, 1.0, 0.0) == 0
                u = x * np.float32(0.7)
                got = parse(get(q).data)[2]
                if full == 0:
                    want = (u if stype == "cf32" else u.astype(np.float64)).tobytes()
                    assert got == want, (stype, n)
                else:
                    dt = {2**31: np.int32, 2**15: np.int16, 2**7: np.int8}[full]
                    assert np.array_equal(np.frombuffer(got, dt), reference_int(u, full)), (stype, n)
            if full:
                mags = np.abs(comps[:at] * np.float32(0.7))
                assert lib.wfm_stream_sink_peak(sk) == np.max(mags[~np.isnan(mags)])
        finally:
            lib.wfm_stream_sink_close(sk)


def test_end_of_stream_and_drain(sink, peer, name):
    q = peer.subscribe(f"iq.{name}.>")
    s = sink("ci8")
    assert s.send(np.zeros(3, np.complex64), 1.0, 0.0) == 0
    assert s.send_eos() is None
    assert s.drain(2000) is None
    assert s.send(np.zeros(3, np.complex64), 1.0, 0.0) == -9
    assert [get(q).subject for _ in range(2)] == [f"iq.{name}.CI8", f"iq.{name}.EOS"]
    with pytest.raises(OSError, match=re.escape("wfm_stream_sink_send_eos failed (rc=-9)")):
        s.send_eos()
    assert s.drain() is None, "nothing is left to deliver"


@pytest.fixture
def flag():
    from tessora.interrupt import interrupt
    interrupt.resume()
    yield interrupt
    interrupt.resume()


def test_interrupt_ends_a_drain_waiting_on_a_stopped_server(tmp_path, name, flag):
    """drain waits without the interpreter lock, so another thread runs and its
    interrupt() ends a drain that a stopped server would keep for its timeout."""
    srv = NatsServer(tmp_path / "store")
    try:
        s = StreamSink(f"{srv.url}/{name}", "ci16")
        assert s.send(np.zeros(8, np.complex64), 1.0, 0.0) == 0
        srv.pause()
        t0 = time.monotonic()   # before the timer starts, so 0.2 s is a lower bound
        threading.Timer(0.2, flag.interrupt).start()
        with pytest.raises(OSError, match=re.escape("wfm_stream_sink_drain failed (rc=-8)")):
            s.drain(20000)
        assert 0.2 <= time.monotonic() - t0 < 1.5
        assert flag.interrupted(), "a stop from code stays raised"
        s.close()
    finally:
        srv.stop()


def test_a_drain_after_an_interrupted_one_waits_for_it_and_then_succeeds(tmp_path, name, flag):
    """The client goes on with a drain that interrupt() ended early: a second
    drain waits for it (timing out while the server is still stopped) instead
    of reporting a send error, and returns once every frame is through."""
    srv = NatsServer(tmp_path / "store")
    peer = Peer(srv.url)
    try:
        q = peer.subscribe(f"iq.{name}.>")
        s = StreamSink(f"{srv.url}/{name}", "ci16")
        for _ in range(30):
            assert s.send(np.zeros(64, np.complex64), 1.0, 0.0) == 0
        srv.pause()
        s.send_eos()
        threading.Timer(0.2, flag.interrupt).start()
        with pytest.raises(OSError, match=re.escape("wfm_stream_sink_drain failed (rc=-8)")):
            s.drain(20000)
        flag.resume()
        with pytest.raises(OSError, match=re.escape("wfm_stream_sink_drain failed (rc=-5)")):
            s.drain(300)
        srv.resume()
        assert s.drain(10000) is None
        time.sleep(0.5)
        assert s.drain(10000) is None
        subjects = [get(q).subject for _ in range(31)]
        assert subjects == [f"iq.{name}.CI16"] * 30 + [f"iq.{name}.EOS"]
        s.close()
    finally:
        peer.close()
        srv.stop()


def test_drain_under_a_raised_flag_leaves_the_connection_open(sink, peer, name, flag):
    q = peer.subscribe(f"iq.{name}.>")
    s = sink("ci8")
    flag.interrupt()
    with pytest.raises(OSError, match=re.escape("wfm_stream_sink_drain failed (rc=-8)")):
        s.drain(2000)
    assert s.send(np.zeros(3, np.complex64), 1.0, 0.0) == 0, "not draining"
    flag.resume()
    assert s.drain(2000) is None
    assert s.send(np.zeros(3, np.complex64), 1.0, 0.0) == -9
    assert get(q).subject == f"iq.{name}.CI8"


def test_bad_arguments(server, sink, name):
    with pytest.raises(ValueError, match=re.escape(f"invalid sample_type 'c16' (choices: {NAMES})")):
        StreamSink(f"{server.url}/{name}", "c16")
    for stype in ("f32", "f64", "i32", "i16", "i8"):
        with pytest.raises(RuntimeError, match=re.escape("wfm_stream_sink_open failed")):
            StreamSink(f"{server.url}/{name}", stype)
    with pytest.raises(RuntimeError, match=re.escape("wfm_stream_sink_open failed")):
        StreamSink("tcp://127.0.0.1:4222/x")
    with pytest.raises(TypeError):
        StreamSink(None)
    s = sink("ci16")
    assert s.send(np.zeros(0, np.complex64), 1e6, 0.0) == -4
    with pytest.raises(TypeError):
        s.send(np.zeros(4, np.complex128), 1.0, 0.0)   # no unsafe cast
    with pytest.raises(TypeError):
        s.send(np.zeros(4, np.complex64), 1.0)
    assert s.send(iq=[1 + 0j, 0.5j], fs=1.0, fc=0.0) == 0


@pytest.mark.parametrize("bad,fault", [
    ("a b", "the stream name holds white space or a control character"),
    ("x\r\nPUB evil 1\r\nx", "the stream name holds white space or a control character"),
    ("a..b", "the stream name has an empty token (a leading, trailing or doubled '.')"),
    ("a.", "the stream name has an empty token (a leading, trailing or doubled '.')"),
    ("x.*.y", "the stream name has a token that is a wildcard ('*' or '>')"),
    (">", "the stream name has a token that is a wildcard ('*' or '>')"),
], ids=["blank", "crlf", "double-dot", "trailing-dot", "star", "gt"])
def test_names_that_make_no_literal_subject_are_refused(server, peer, name, bad, fault):
    """Refused at construction like a bad sample type: an open sink that is
    constructed again with such a name stays open and keeps its stream."""
    ep = f"{server.url}/{bad}"
    text = f"invalid endpoint {ep!r}: {fault}; it must make a NATS subject of literal tokens"
    with pytest.raises(ValueError, match=re.escape(text)):
        StreamSink(ep, "ci16")
    q = peer.subscribe(f"iq.{name}.>")
    with StreamSink(f"{server.url}/{name}") as s:
        with pytest.raises(ValueError, match=re.escape(text)):
            s.__init__(ep)
        assert s.send(np.ones(2, np.complex64), 1.0, 0.0) == 0
        assert get(q).subject == f"iq.{name}.CF32"


def test_a_name_longer_than_its_subjects_take_is_refused_with_the_limit(server, peer, lib):
    """Not the text of an unreachable server: the limit, as the code keeps it,
    and a name at the limit reaches a subscriber."""
    limit = longest_name(lib, "pub")
    ep = f"{server.url}/" + "n" * (limit + 1)
    text = (f"invalid endpoint {ep!r}: the stream name is longer than {limit} bytes, the most "
            f"that its subjects take")
    with pytest.raises(ValueError, match=re.escape(text) + "$"):
        StreamSink(ep)
    q = peer.subscribe("iq.>")
    with StreamSink(ep[:-1]) as s:
        assert s.send(np.ones(1, np.complex64), 1.0, 0.0) == 0
    assert get(q).subject == f"iq.{'n' * limit}.CF32"


@pytest.mark.parametrize("suffix", ["/b", ".b", "-b_c"], ids=["slash", "dot", "dash-underscore"])
def test_ordinary_names_reach_a_subscriber(server, peer, name, suffix):
    stream = name + suffix
    q = peer.subscribe(f"iq.{stream}.>")
    x = np.array([0.5 - 0.25j, -1j], np.complex64)
    with StreamSink(f"{server.url}/{stream}") as s:
        assert s.send(x, 1.0, 0.0) == 0
    m = get(q)
    assert m.subject == f"iq.{stream}.CF32" and parse(m.data)[2] == x.tobytes()


def test_closed_and_failed_states(server, name):
    s = StreamSink(f"{server.url}/{name}", "ci16")
    with s as same:
        assert same is s
    assert s.close() is None and s.close() is None
    x = np.zeros(2, np.complex64)
    for call in (lambda: s.send(x, 1.0, 0.0), s.send_eos, s.drain, s.track_clipping,
                 lambda: s.peak_dbfs, lambda: s.clip_fraction, lambda: s.clipped):
        with pytest.raises(RuntimeError, match=re.escape("StreamSink is closed")):
            call()
    # arguments are parsed before the closed check
    with pytest.raises(TypeError):
        s.send(x)
    # a fresh object whose construction failed has no sink but is not closed
    f = StreamSink.__new__(StreamSink)
    with pytest.raises(RuntimeError, match=re.escape("wfm_stream_sink_open failed")):
        f.__init__(f"{server.url}/{name}", "f32")
    assert f.send(x, 1.0, 0.0) == -1
    assert f.send_eos() is None and f.drain() is None and f.track_clipping() is None
    assert (f.peak_dbfs, f.clip_fraction, f.clipped) == (-np.inf, 0.0, False)
    # a re-construction that fails closes the open sink
    g = StreamSink(f"{server.url}/{name}", "ci8")
    with pytest.raises(RuntimeError, match=re.escape("wfm_stream_sink_open failed")):
        g.__init__(f"{server.url}/{name}", "i8")
    with pytest.raises(RuntimeError, match=re.escape("StreamSink is closed")):
        g.send(x, 1.0, 0.0)
    g.__init__(f"{server.url}/{name}", "cf64")
    assert g.send(x, 1.0, 0.0) == 0
    g.close()


def test_type_shape():
    assert repr(StreamSink) == "<class 'tessora.wfm.StreamSink'>"
    assert StreamSink.__doc__.startswith("Open a stream sink (PUB) bound to a NATS subject.")
    with pytest.raises(TypeError):
        type("Sub", (StreamSink,), {})
    assert not StreamSink.__flags__ & (1 << 14)


def test_close_during_a_send_on_another_thread_is_safe(sink):
    x = np.ones(1 << 20, np.complex64)
    for _ in range(5):
        s = sink("ci16")
        started, results = threading.Event(), []

        def worker():
            started.set()
            for _ in range(5):
                try:
                    results.append(s.send(x, 1.0, 0.0))
                except RuntimeError as e:
                    results.append(str(e))
                    return

        t = threading.Thread(target=worker)
        t.start()
        started.wait()
        try:
            s.send(x, 1.0, 0.0)
        except RuntimeError as e:
            assert "in use" in str(e)
        s.close()
        t.join()
        assert all(r == 0 or r == "StreamSink is closed" or "in use" in str(r) for r in results)
        with pytest.raises(RuntimeError, match=re.escape("StreamSink is closed")):
            s.send(x, 1.0, 0.0)


def test_close_from_a_conversion_hook_is_safe(sink):
    s = sink("ci16")

    class Hook:
        def __array__(self, dtype=None, copy=None):
            s.close()
            return np.ones(8, np.complex64)

    with pytest.raises(RuntimeError, match=re.escape("StreamSink is closed")):
        s.send(Hook(), 1.0, 0.0)


class Hooked:
    """Converts to `value` (as an array or a float), running `action` first."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __array__(self, dtype=None, copy=None):
        self.action()
        return np.asarray(self.value, dtype=dtype)

    def __float__(self):
        self.action()
        return float(self.value)


@pytest.mark.parametrize("arg", ["iq", "fs", "fc"])
@pytest.mark.parametrize("action", ["close", "reinit", "send"])
def test_conversion_hooks_on_every_send_argument(server, peer, name, arg, action):
    """A hook run while send converts an argument may close, re-open or call
    the sink: the send then fails cleanly or publishes one whole frame."""
    q = peer.subscribe(f"iq.{name}.>")
    s = StreamSink(f"{server.url}/{name}", "ci16")
    x = np.full(8, 0.5 + 0.25j, np.complex64)
    do = {"close": s.close,
          "reinit": lambda: s.__init__(f"{server.url}/{name}", "ci16"),
          "send": lambda: s.send(x, 1.0, 0.0)}[action]
    args = {"iq": x, "fs": 1.0, "fc": 0.0}
    args[arg] = Hooked(args[arg], do)
    try:
        rc = s.send(**args)
    except RuntimeError as e:
        assert str(e) in ("StreamSink is closed", "object is in use by a call on another thread")
    else:
        assert rc == 0
        s.drain()
        frames = []
        while not q.empty() or not frames:
            frames.append(parse(get(q).data))
        for h, _, payload in frames:
            assert h["count"] == 8
            assert np.frombuffer(payload, np.int16).tolist() == [16384, 8192] * 8
    finally:
        s.close()


def test_example_pipeline_publishes_its_iq_without_clipping(server, peer):
    import os
    import pathlib
    import subprocess
    import sys
    q = peer.subscribe("iq.demo.>")
    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / "pipeline.py"
    done = subprocess.run([sys.executable, str(example), f"{server.url}/demo"],
                          capture_output=True, text=True, timeout=120, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    line = re.search(rf"published 65536 samples to {re.escape(server.url)}/demo with 33 dB of "
                     r"headroom: peak (-?[0-9.]+) dBFS, clip fraction (\S+)\n", done.stdout)
    assert line, done.stdout
    subjects, counts, iq = [], [], []
    while True:
        m = get(q)
        subjects.append(m.subject)
        h, _, payload = parse(m.data)
        counts.append(h["count"])
        iq.append(np.frombuffer(payload, "<i2"))
        if m.subject.endswith(".EOS"):
            break
    assert subjects == ["iq.demo.CI16"] * 16 + ["iq.demo.EOS"]
    assert counts == [4096] * 16 + [0]
    iq = np.concatenate(iq)
    peak = np.abs(iq.astype(np.int32)).max()
    # 32767 stands for 1 - 2^-15 and is what a clipped +1.0 becomes
    assert peak < 32767 and line[2] == "0"
    assert float(line[1]) == pytest.approx(20 * np.log10(peak / 32768), abs=0.01)


def test_send_buffers_8_mib_while_the_server_is_away_then_refuses(tmp_path):
    """Plain NATS: while the server is away the client keeps up to 8 MiB of
    frames and send returns 0 for them; past that, -2 and the frame is gone.
    Once the server is back, sends go through again."""
    srv = NatsServer(tmp_path / "store")
    try:
        x = np.zeros(4096, np.complex64)
        frame = 64 + x.nbytes
        with StreamSink(f"{srv.url}/away") as s:
            assert s.send(x, 1.0, 0.0) == 0
            srv.stop()
            time.sleep(0.2)
            rcs = [s.send(x, 1.0, 0.0) for _ in range(320)]
            assert -2 in rcs, "a full reconnect buffer refuses the frame"
            buffered = rcs.index(-2)
            assert set(rcs[:buffered]) == {0} and set(rcs[buffered:]) == {-2}
            assert 8 * 2**20 - 8 * frame <= buffered * frame <= 8 * 2**20 + frame
            srv.start()
            deadline = time.monotonic() + 10
            while s.send(x, 1.0, 0.0) != 0:
                assert time.monotonic() < deadline, "sends go through after the restart"
                time.sleep(0.05)
    finally:
        srv.stop()



def sockets_of(pid):
    """The socket inodes among a process's open descriptors."""
    found = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue                            # closed meanwhile
        if target.startswith("socket:"):
            found.add(target)
    return found


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_a_program_started_from_the_process_inherits_no_connection(tmp_path, host):
    """The client opens its socket without close-on-exec: a program started
    with every inheritable descriptor must still get none of the sink's, on
    the first connection and after a reconnect, whether the server is named
    by its address or by a host name."""
    srv = NatsServer(tmp_path / "store")
    x = np.zeros(64, np.complex64)
    try:
        with StreamSink(f"nats://{host}:{srv.port}/exec") as s:
            for round_ in ("connect", "reconnect"):
                if round_ == "reconnect":
                    before = srv.total_connections()
                    srv.stop()
                    srv.start()
                    deadline = time.monotonic() + 10
                    while srv.total_connections() == before:
                        assert time.monotonic() < deadline, "the sink reconnects"
                        s.send(x, 1.0, 0.0)
                        time.sleep(0.05)
                assert s.send(x, 1.0, 0.0) == 0
                child = subprocess.Popen(["sleep", "30"], close_fds=False)
                try:
                    assert sockets_of(child.pid) == set(), round_
                finally:
                    child.kill()
                    child.wait()
    finally:
        srv.stop()


OWN_SOCKETS = """
import json, os, resource, socket
from tessora.iqsink import StreamSink

hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
OWN = min(6000, (hard - 500) // 2)   # each a TCP and a UDP socket
# A second server at the same port on 127.0.0.2: listeners sharing the port
# hold the program's connections in their queues.
listeners = []
for _ in range(4):
    l = socket.socket()
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    l.bind(("127.0.0.2", PORT))
    l.listen(4096)
    listeners.append(l)
# The program's own sockets, inheritable: TCP connections to that server, and
# UDP sockets from the same local endpoints to the sink's server itself (a
# UDP port that another program on the machine holds is passed over).
own = []
for _ in range(OWN):
    t = socket.create_connection(("127.0.0.2", PORT))
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(t.getsockname())
    except OSError:
        t.close()
        u.close()
        continue
    u.connect(("127.0.0.1", PORT))
    own += [t, u]
for o in own:
    o.set_inheritable(True)
own_ports = {o.getsockname()[1] for o in own}
own_fds = {o.fileno() for o in own + listeners}

def sink_socket():
    for fd in map(int, os.listdir("/proc/self/fd")):
        if fd in own_fds:
            continue
        try:
            with socket.socket(fileno=os.dup(fd)) as s:
                if s.type == socket.SOCK_STREAM and s.getpeername() == ("127.0.0.1", PORT):
                    return s.getsockname()[1], os.get_inheritable(fd)
        except OSError:
            pass

shared, sinks = 0, []
while shared < 3 and len(sinks) < 200:
    with StreamSink(EP, "cf32") as s:
        port, inheritable = sink_socket()
        sinks.append(inheritable)
        shared += port in own_ports
marked = sum(not o.get_inheritable() for o in own)
print(json.dumps({"shared": shared, "sinks": sinks, "marked": marked}))
"""


def test_marking_the_connection_leaves_the_programs_own_sockets_alone(run_py, server, name):
    """A TCP connection is its local and its peer endpoint together: sockets of
    the program's own from the sink's local address and port, to another
    server at the same port or of another type to the sink's server, must
    stay inheritable, while the sink's socket is close-on-exec. Opens sinks
    until three of them got a local port that the program's sockets use too."""
    r = run_py(f"EP = {server.url + '/' + name!r}\nPORT = {server.port}\n" + OWN_SOCKETS,
               timeout=120)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["shared"] == 3, "no sink shared a local port with the program's sockets"
    assert not any(out["sinks"]), "a sink's socket is inheritable"
    assert out["marked"] == 0


FORKED_SINK = """
import json, os, sys
import numpy as np
sys.path.insert(0, TESTS)
from stream_helpers import wait_child
from tessora.iqsink import StreamSink

sink = StreamSink(EP, "cf32")
rng = np.random.default_rng(11)
children, rcs = [], []

def fork(how):
    pid = os.fork()
    if pid == 0:
        if how == "close":
            sink.close()
            os._exit(0)
        sys.exit(0)  # the interpreter's own exit collects the sink
    children.append(wait_child(pid))

for i in range(9):
    if i in (3, 6):
        fork("close" if i == 3 else "exit")
    x = (rng.standard_normal(2 * 301).astype(np.float32) * 0.1).view(np.complex64)
    rcs.append(sink.send(x, 1e6, float(i)))
sink.send_eos()
sink.drain(5000)
print(json.dumps({"children": children, "rcs": rcs}))
"""


def test_a_forked_child_that_closes_or_collects_the_sink_leaves_the_parent_stream_intact(
        run_py, server, peer, name):
    """The child shares the parent's socket and has none of the client's
    threads: one child closes the sink, another exits and lets the interpreter
    collect it. Both end at once, the parent's connection never drops, and a
    second client gets every frame of the parent intact and in order."""
    q = peer.subscribe(f"iq.{name}.>")
    before = server.total_connections()
    r = run_py(f"TESTS = {TESTS!r}\nEP = {server.url + '/' + name!r}\n" + FORKED_SINK,
               timeout=30)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert [code for code, _ in out["children"]] == [0, 0]
    assert all(seconds < 5 for _, seconds in out["children"]), out["children"]
    assert out["rcs"] == [0] * 9
    assert server.total_connections() - before == 1, "the parent's connection dropped"
    rng = np.random.default_rng(11)
    for i in range(9):
        x = (rng.standard_normal(2 * 301).astype(np.float32) * 0.1).view(np.complex64)
        m = get(q)
        h, ext, payload = parse(m.data)
        assert (m.subject, h["seq"], h["fc"], h["count"], ext) == (f"iq.{name}.CF32", i, i, 301,
                                                                  None)
        assert payload == x.tobytes()
    m = get(q)
    assert m.subject == f"iq.{name}.EOS" and parse(m.data)[0]["seq"] == 9


FORKED_CALL = """
import json, os, sys, time
import numpy as np
sys.path.insert(0, TESTS)
from stream_helpers import wait_child
from tessora.iqsink import StreamSink

sink = StreamSink(EP, "cf32")
frames = [(np.arange(128, dtype=np.float32) + 1000 * i).view(np.complex64) for i in range(6)]
rcs = [sink.send(x, 1e6, float(i)) for i, x in enumerate(frames[:3])]
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    start = time.monotonic()
    try:
        CALL(sink)
        told = ["returned"]
    except Exception as e:
        told = [type(e).__name__, str(e)]
    told.append(time.monotonic() - start)
    told.append(sink.peak_dbfs)          # what is the copy's own stays readable
    sink.close()
    with StreamSink(EP + "_own", "cf32") as own:  # a sink of the child's own is its to use
        told.append(own.send(np.ones(4, np.complex64), 1.0, 0.0))
        own.drain(5000)
    os.write(w, json.dumps(told).encode())
    os._exit(0)
os.close(w)
child = wait_child(pid)
told = json.loads(os.read(r, 65536) or b"null")
rcs += [sink.send(x, 1e6, float(i)) for i, x in enumerate(frames[3:], 3)]
sink.send_eos()
sink.drain(5000)
print(json.dumps({"child": child, "told": told, "rcs": rcs}))
"""


@pytest.mark.parametrize("call", ["s.drain(1000)", "s.send(np.ones(64, np.complex64), 1e6, 99.0)",
                                  "s.send_eos()"], ids=["drain", "send", "send_eos"])
def test_a_forked_child_is_refused_every_call_on_the_connection(run_py, server, peer, name,
                                                                  call):
    """The child's copy shares the parent's socket: a drain there wrote on it
    and broke the parent's connection, a send went onto it mid-message. The
    child is refused at once with RuntimeError, and the parent's later sends
    and drain all succeed: a second client gets every parent frame intact and
    in order, and nothing of the child's."""
    q, own = peer.subscribe(f"iq.{name}.>"), peer.subscribe(f"iq.{name}_own.>")
    before = server.total_connections()
    r = run_py(f"TESTS = {TESTS!r}\nEP = {server.url + '/' + name!r}\nCALL = lambda s: {call}\n"
               + FORKED_CALL, timeout=30)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    code, seconds = out["child"]
    assert code == 0 and seconds < 5
    assert out["told"][:2] == ["RuntimeError", OPENER_REFUSAL], out["told"]
    took, peak, own_rc = out["told"][2:]
    assert took < 0.5 and peak == -np.inf and own_rc == 0
    assert parse(get(own).data)[2] == np.ones(4, np.complex64).tobytes()
    assert out["rcs"] == [0] * 6
    assert server.total_connections() - before == 2, "the parent's connection dropped"
    for i in range(6):
        m = get(q)
        h, ext, payload = parse(m.data)
        assert (m.subject, h["seq"], h["fc"], ext) == (f"iq.{name}.CF32", i, i, None)
        assert payload == (np.arange(128, dtype=np.float32) + 1000 * i).tobytes()
    m = get(q)
    assert m.subject == f"iq.{name}.EOS" and parse(m.data)[0]["seq"] == 6
    assert q.empty()

