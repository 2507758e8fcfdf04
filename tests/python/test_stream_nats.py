"""The stream transport against a real nats-server, with nats-py as the
independent second party."""

import ctypes as C
import json
import struct
import textwrap
import threading
import time

import numpy as np
import pytest

from conftest import FORKS_ON_PURPOSE
from stream_helpers import (CODES, EXT, KINDS, OPENER_REFUSAL, TESTS, FrameHeader, NatsServer,
                            Peer, get, header, lib, longest_name, msg_bytes, parse, peer, server)

CF32, CI16 = CODES["cf32"], CODES["ci16"]


@pytest.fixture
def name(request):
    return request.node.name.replace("[", "_").replace("]", "").replace("-", "_")


@pytest.fixture
def ctx(lib):
    """Creates contexts and destroys whatever a test leaves open."""
    made = []

    def make(kind, endpoint, *args):
        c = getattr(lib, f"qv_{kind}_create")(endpoint.encode(), *args)
        if c:
            made.append((kind, c))
        return c

    yield make
    for kind, c in reversed(made):
        getattr(lib, f"qv_{kind}_destroy")(c)


@pytest.fixture
def interrupt_state():
    from tessora.interrupt import interrupt
    yield interrupt
    interrupt.resume()
    interrupt.latency_ms(0)


def recv(lib, fn, c):
    m, h = C.c_void_p(), FrameHeader()
    rc = fn(c, C.byref(m), C.byref(h))
    return rc, m, h


# --- publish / subscribe ----------------------------------------------------------------------

def test_published_frames_read_by_an_independent_client(lib, ctx, peer, server, name):
    q = peer.subscribe(f"iq.{name}.>")
    pub = ctx("pub", f"{server.url}/{name}", CF32)
    assert pub
    x = (np.arange(6, dtype=np.float32) - 2.5).view(np.complex64)
    lib.qv_ctx_set_timestamp_ns(pub, 5)
    assert lib.qv_pub_send_cf32(pub, x.ctypes.data, 3, 1e6, 2.5e9) == 0
    iq16 = np.array([1, -2, 32767, -32768], np.int16)
    assert lib.qv_pub_send_ci16(pub, iq16.ctypes.data, 2, 48e3, 0.0) == 0
    assert lib.qv_pub_send_eos(pub) == 0
    before = time.time_ns()

    m = get(q)
    assert m.subject == f"iq.{name}.CF32"
    h, ext, payload = parse(m.data)
    assert ext is None
    assert (h["magic"], h["rep"], h["stype"], h["kind"], h["version"], h["flags"]) == \
        (b"QVSTREAM", b"EEEI", CF32, 0, 2, 0)
    assert (h["nbytes"], h["seq"], h["ts"], h["fs"], h["fc"], h["count"]) == \
        (24, 0, 5, 1e6, 2.5e9, 3)
    assert payload == x.tobytes()

    m = get(q)
    assert m.subject == f"iq.{name}.CI16"
    h, _, payload = parse(m.data)
    assert (h["stype"], h["seq"], h["nbytes"], h["count"]) == (CI16, 1, 8, 2)
    assert 0 < h["ts"] <= before, "after the one-shot the clock stamps frames"
    assert np.array_equal(np.frombuffer(payload, np.int16), iq16)

    m = get(q)
    assert m.subject == f"iq.{name}.EOS"
    h, _, payload = parse(m.data)
    assert (h["kind"], h["stype"], h["seq"], h["nbytes"], h["count"], h["fs"], h["fc"]) == \
        (2, 0, 2, 0, 0, 0.0, 0.0)
    assert payload == b""


def test_subscriber_receives_frames_from_an_independent_client(lib, ctx, peer, server, name):
    sub = ctx("sub", f"{server.url}/{name}")
    assert sub
    lib.qv_sub_set_timeout(sub, 5000)
    payload = np.array([3, 4, -3, -4], np.int8).tobytes()
    peer.publish(f"iq.{name}.CI8", header(0, CODES["ci8"], 4, 9, 77, 8e3, 1.0, 2) + payload)
    rc, m, h = recv(lib, lib.qv_sub_recv, sub)
    assert rc == 0
    assert (h.seq, h.ts, h.fs, h.fc, h.count, h.stype) == (9, 77, 8e3, 1.0, 2, CODES["ci8"])
    assert msg_bytes(lib, m) == payload
    assert lib.qv_msg_num_samples(m) == 2 and lib.qv_msg_kind(m) == 0
    assert lib.qv_msg_sample_type(m) == CODES["ci8"]
    assert lib.qv_msg_mean_power(m) == pytest.approx((25 + 25) / 2 / 128**2)
    assert lib.qv_msg_ack(m) == -2, "a plain subscription has nothing to acknowledge"
    lib.qv_msg_free(m)
    # a message that is not a frame is refused; end of stream ends the stream
    peer.publish(f"iq.{name}.CF32", b"not a frame")
    assert recv(lib, lib.qv_sub_recv, sub)[0] == -4
    peer.publish(f"iq.{name}.EOS", header(2, 0, seq=10))
    rc, m, h = recv(lib, lib.qv_sub_recv, sub)
    assert rc == -10 and not m.value and h.seq == 10


def test_timeouts_counted_on_the_clock(lib, ctx, server, name):
    sub = ctx("sub", f"{server.url}/{name}")
    lib.qv_sub_set_timeout(sub, 250)
    t0 = time.monotonic()
    assert recv(lib, lib.qv_sub_recv, sub)[0] == -5
    assert time.monotonic() - t0 >= 0.25
    lib.qv_sub_set_timeout(sub, 0)
    assert recv(lib, lib.qv_sub_recv, sub)[0] == -5


def test_interrupt_ends_a_wait_for_ever(lib, ctx, server, name, interrupt_state):
    """The flag raised through the package's Python layer reaches the module's
    waits: the capsule was adopted at import."""
    sub = ctx("sub", f"{server.url}/{name}")
    interrupt_state.latency_ms(20)
    assert lib.qv_stream_interrupt_latency_ms() == 20
    result = []
    t = threading.Thread(target=lambda: result.append(recv(lib, lib.qv_sub_recv, sub)[0]))
    t.start()
    time.sleep(0.1)
    interrupt_state.interrupt()
    t.join(10)
    assert result == [-8]
    assert lib.qv_stream_interrupted() == 1
    assert recv(lib, lib.qv_sub_recv, sub)[0] == -8, "a raised flag refuses the next wait at once"
    lib.qv_stream_resume()
    assert not interrupt_state.interrupted()


def test_server_restart_reconnects(lib, ctx, tmp_path, name):
    srv = NatsServer(tmp_path / "store")
    try:
        pub = ctx("pub", f"{srv.url}/{name}", CF32)
        sub = ctx("sub", f"{srv.url}/{name}")
        lib.qv_sub_set_timeout(sub, 100)
        x = np.ones(4, np.complex64)
        assert lib.qv_pub_send_cf32(pub, x.ctypes.data, 4, 1.0, 0.0) == 0
        assert recv(lib, lib.qv_sub_recv, sub)[0] == 0
        srv.stop()
        srv.start()
        # the client reconnects by itself and restores the subscription
        for _ in range(100):
            lib.qv_pub_send_cf32(pub, x.ctypes.data, 4, 1.0, 0.0)
            rc, m, h = recv(lib, lib.qv_sub_recv, sub)
            if rc == 0:
                lib.qv_msg_free(m)
                break
        assert rc == 0
    finally:
        srv.stop()


# --- fragmentation ----------------------------------------------------------------------------

def test_one_mib_frame_fragmented_and_reassembled(lib, ctx, peer, server, name):
    q = peer.subscribe(f"iq.{name}.CF32")
    pub, sub = ctx("pub", f"{server.url}/{name}", CF32), ctx("sub", f"{server.url}/{name}")
    lib.qv_sub_set_timeout(sub, 5000)
    rng = np.random.default_rng(1)
    x = rng.standard_normal(2 * 131072).astype(np.float32).view(np.complex64)  # 1 MiB
    assert lib.qv_pub_send_cf32(pub, x.ctypes.data, len(x), 2e6, 1e9) == 0

    frags = [parse(get(q).data) for _ in range(2)]
    K = 1048576 - 88
    K -= K % 8
    assert [(e["index"], e["nfrag"], e["total"], e["offset"]) for _, e, _ in frags] == \
        [(0, 2, 1 << 20, 0), (1, 2, 1 << 20, K)]
    assert [(h["nbytes"], h["count"], h["flags"], h["seq"]) for h, _, _ in frags] == \
        [(K, K // 8, 1, 0), ((1 << 20) - K, ((1 << 20) - K) // 8, 1, 0)]
    assert frags[0][2] + frags[1][2] == x.tobytes()

    rc, m, h = recv(lib, lib.qv_sub_recv, sub)
    assert rc == 0
    assert (h.flags, h.nbytes, h.count, h.seq, h.fs) == (0, 1 << 20, 131072, 0, 2e6)
    assert lib.qv_msg_num_samples(m) == 131072
    assert msg_bytes(lib, m) == x.tobytes()
    lib.qv_msg_free(m)


def fragment(seq, index, count, total, offset, data, stype=CI16, kind=0):
    size = 4 if kind == 0 else 16
    return (header(kind, stype, len(data), seq, 0, 1.0, 0.0, len(data) // size, flags=1)
            + EXT.pack(index, count, total, offset) + data)


def chunks(n):
    return [bytes(range(4 * k, 4 * k + 4)) * 2 for k in range(n)]  # 8 bytes each


def test_fragments_in_any_order_with_repeats(lib, ctx, peer, server, name):
    sub = ctx("sub", f"{server.url}/{name}")
    lib.qv_sub_set_timeout(sub, 5000)
    c = chunks(3)
    for i in (2, 0, 2, 1):
        peer.publish(f"iq.{name}.CI16", fragment(7, i, 3, 24, 8 * i, c[i]))
    rc, m, h = recv(lib, lib.qv_sub_recv, sub)
    assert rc == 0 and h.seq == 7 and h.count == 6
    assert msg_bytes(lib, m) == b"".join(c)
    lib.qv_msg_free(m)


@pytest.mark.parametrize("frames", [
    # overlapping fragments: byte 8..15 claimed twice
    [(0, 2, 24, 0, 16), (1, 2, 24, 8, 16)],
    # fragments that leave a gap: the middle bytes were never written
    [(0, 2, 24, 0, 8), (1, 2, 24, 16, 8)],
    # offset + length past the total, and past 2^64
    [(0, 2, 24, 0, 8), (1, 2, 24, 20, 8)],
    [(0, 2, 24, 0, 8), (1, 2, 24, (1 << 64) - 4, 8)],
    # an announced total no frame can have, and more fragments than elements
    [(0, 2, 1 << 40, 0, 8)],
    [(0, 1 << 31, 24, 0, 8)],
    [(0, 0, 24, 0, 8)],
    # a total that is not whole elements
    [(0, 2, 22, 0, 8)],
    # a fragment of another frame (other count) in between
    [(0, 3, 24, 0, 8), (1, 4, 24, 8, 8)],
], ids=["overlap", "gap", "past-total", "wrapping-offset", "huge-total", "huge-count",
        "zero-count", "partial-element", "foreign-count"])
def test_hostile_fragments_refused(lib, ctx, peer, server, name, frames):
    sub = ctx("sub", f"{server.url}/{name}")
    lib.qv_sub_set_timeout(sub, 2000)
    for index, count, total, offset, n in frames:
        peer.publish(f"iq.{name}.CI16", fragment(3, index, count, total, offset, b"\x11" * n))
    rc, m, _ = recv(lib, lib.qv_sub_recv, sub)
    assert rc == -4 and not m.value


def test_missing_fragment_and_foreign_sequence(lib, ctx, peer, server, name):
    sub = ctx("sub", f"{server.url}/{name}")
    lib.qv_sub_set_timeout(sub, 300)
    peer.publish(f"iq.{name}.CI16", fragment(1, 0, 2, 16, 0, b"\x01" * 8))
    rc, m, _ = recv(lib, lib.qv_sub_recv, sub)
    assert rc == -5 and not m.value
    lib.qv_sub_set_timeout(sub, 3000)
    peer.publish(f"iq.{name}.CI16", fragment(1, 0, 2, 16, 0, b"\x01" * 8))
    peer.publish(f"iq.{name}.CI16", fragment(2, 1, 2, 16, 8, b"\x02" * 8))
    assert recv(lib, lib.qv_sub_recv, sub)[0] == -4


def test_fragmentation_refused_for_kinds_that_cannot_fragment(lib, ctx, server, name):
    push = ctx("push", f"{server.url}/{name}", CF32)
    x = np.zeros(131072, np.complex64)
    assert lib.qv_push_send_cf32(push, x.ctypes.data, len(x), 1.0, 0.0) == -7
    assert lib.qv_ctx_delete_stream(push) == 0


# --- work queue -------------------------------------------------------------------------------

def test_work_queue_delivers_each_frame_once(lib, ctx, server, name):
    push = ctx("push", f"{server.url}/a.{name}", CI16)
    pulls = [ctx("pull", f"{server.url}/a.{name}") for _ in range(2)]
    assert push and all(pulls)
    for p in pulls:
        lib.qv_pull_set_timeout(p, 300)
    for k in range(6):
        x = np.full(4, k, np.int16)
        assert lib.qv_push_send_ci16(push, x.ctypes.data, 2, 1.0, 0.0) == 0
    assert lib.qv_pub_send_eos(push) == 0, "the publish family's end of stream ends a queue"
    seen, ends = [], 0
    while True:
        got = False
        for p in pulls:
            rc, m, h = recv(lib, lib.qv_pull_recv, p)
            if rc == 0:
                seen.append(np.frombuffer(msg_bytes(lib, m), np.int16)[0])
                assert lib.qv_msg_ack(m) == 0
                lib.qv_msg_free(m)
                got = True
            elif rc == -10:
                ends += 1
                got = True
            else:
                assert rc == -5
        if not got:
            break
    assert sorted(seen) == list(range(6)) and ends == 1
    assert lib.qv_ctx_delete_stream(push) == 0


def test_stream_names_with_refused_characters(lib, ctx, peer, server):
    """JetStream refuses '.', '/' and wildcards in names: the queue's names
    spell them as '~' and the hex code; the subjects keep the name as given."""
    push = ctx("push", f"{server.url}/x.y/z", CF32)
    assert push
    info = peer.run(peer.nc.jetstream().stream_info("QV_WORK_x~2Ey~2Fz"))
    assert info.config.subjects == ["work.x.y/z.>"]
    assert (info.config.retention, info.config.storage, info.config.max_age) == \
        ("workqueue", "file", 3600)
    pull = ctx("pull", f"{server.url}/x.y/z")
    assert pull
    ci = peer.run(peer.nc.jetstream().consumer_info("QV_WORK_x~2Ey~2Fz", "QV_PULL_x~2Ey~2Fz"))
    assert ci.config.ack_wait == 5 and ci.config.max_ack_pending == 1000
    assert lib.qv_ctx_delete_stream(pull) == 0
    assert lib.qv_ctx_delete_stream(pull) == -4
    assert lib.qv_ctx_last_error(pull) != b""


# Names that earlier versions folded into one queue name (each of . / * >
# became _), and names whose spelling comes near the codes
QUEUE_NAMES = ["a.b", "a/b", "a_b", "a*b", "a>b", "a%b", "a~2Eb", "a~b", "a~2E.b"]


def test_every_work_queue_name_has_a_queue_of_its_own(lib, ctx, peer, server, name):
    """Each name's work reaches its own pull consumer only, exactly once, and
    the server holds one stream per name, on that name's subjects."""
    names = [f"{name}.{n}" for n in QUEUE_NAMES]
    pushes = [ctx("push", f"{server.url}/{n}", CI16) for n in names]
    pulls = [ctx("pull", f"{server.url}/{n}") for n in names]
    assert all(pushes) and all(pulls)
    for k, push in enumerate(pushes):
        x = np.full(2, k, np.int16)
        assert lib.qv_push_send_ci16(push, x.ctypes.data, 1, 1.0, 0.0) == 0
    for k, pull in enumerate(pulls):
        lib.qv_pull_set_timeout(pull, 300)
        got = []
        while (r := recv(lib, lib.qv_pull_recv, pull))[0] == 0:
            got.append(int(np.frombuffer(msg_bytes(lib, r[1]), np.int16)[0]))
            assert lib.qv_msg_ack(r[1]) == 0
            lib.qv_msg_free(r[1])
        assert (got, r[0]) == ([k], -5), names[k]
    streams = peer.run(peer.nc.jetstream().streams_info())
    subjects = {tuple(i.config.subjects) for i in streams if name in i.config.name}
    assert subjects == {(f"work.{n}.>",) for n in names}
    for push in pushes:
        assert lib.qv_ctx_delete_stream(push) == 0


@pytest.mark.parametrize("kind", ["push", "pull"])
@pytest.mark.parametrize("bad", ["a\\b", 'a"b'], ids=["backslash", "quote"])
def test_work_queue_names_its_settings_cannot_carry_are_refused(lib, ctx, server, kind, bad):
    """The client writes a queue's settings as JSON without escaping: a '\\'
    would turn the stream's subject into another one, a '"' break it."""
    ep = f"{server.url}/{bad}"
    fault = "the stream name holds '\\' or '\"', which the settings of a work queue cannot carry"
    assert lib.qv_endpoint_name_fault_for(KINDS[kind], ep.encode()).decode() == fault
    assert lib.qv_endpoint_name_fault(ep.encode()) is None
    assert not ctx(kind, ep, *([CF32] if kind == "push" else []))
    assert ctx("pub", ep, CF32)


def test_a_queue_that_an_earlier_version_made_is_used_on(lib, ctx, peer, server, name):
    """An earlier version made the queue of NAME q.N under the folded name
    QV_WORK_q_N: this one takes the work waiting there (the stream's subjects
    are NAME's), and the name q_N, whose queue would be that stream too, gets none."""
    from nats.js.api import ConsumerConfig, StreamConfig
    folded, subject = f"q_{name}", f"work.q.{name}.>"
    js = peer.nc.jetstream()
    peer.run(js.add_stream(StreamConfig(name=f"QV_WORK_{folded}", subjects=[subject],
                                        retention="workqueue", storage="file", max_age=3600)))
    peer.run(js.add_consumer(f"QV_WORK_{folded}", ConsumerConfig(
        durable_name=f"QV_PULL_{folded}", ack_policy="explicit", ack_wait=5,
        max_ack_pending=1000, filter_subject=subject)))
    waiting = np.array([7, -7], np.int16)
    peer.run(js.publish(f"work.q.{name}.CI16",
                        header(stype=CI16, nbytes=4, count=1) + waiting.tobytes()))
    pull = ctx("pull", f"{server.url}/q.{name}")
    assert pull
    lib.qv_pull_set_timeout(pull, 2000)
    rc, m, h = recv(lib, lib.qv_pull_recv, pull)
    assert rc == 0 and msg_bytes(lib, m) == waiting.tobytes()
    assert lib.qv_msg_ack(m) == 0
    lib.qv_msg_free(m)
    assert not ctx("push", f"{server.url}/{folded}", CF32)
    assert not ctx("pull", f"{server.url}/{folded}")
    assert lib.qv_ctx_delete_stream(pull) == 0
    assert [i.config.name for i in peer.run(js.streams_info()) if name in i.config.name] == []


def test_names_too_long_are_refused_not_cut_and_say_their_limit(lib, ctx, server):
    """Every kind's subjects take names up to one limit, a work queue's
    JetStream names up to another, counted as the queue spells the name (each
    '.' as 3 bytes); the refusal names the limit it breaks."""
    subjects, queue = longest_name(lib, "pub"), longest_name(lib, "push")
    too_long = f"the stream name is longer than {subjects} bytes, the most that its subjects take"
    spelt = (f"the stream name is longer than {queue} bytes as its work queue spells it (each "
             f"'.', '*', '>', '/' or '%' taking 3), the most that JetStream names take").encode()
    assert longest_name(lib, "pull") == queue < subjects
    assert all(longest_name(lib, k) == subjects for k in ("sub", "req", "rep"))
    dots = (queue - 1) // 4                        # n.n...n spelt n~2En...~2En
    for count, fault in ((dots, None), (dots + 1, spelt)):
        ep = f"{server.url}/n" + ".n" * count
        assert lib.qv_endpoint_name_fault_for(KINDS["push"], ep.encode()) == fault
    over = f"{server.url}/" + "n" * (subjects + 1)
    for kind in KINDS:
        assert lib.qv_endpoint_name_fault_for(KINDS[kind], over.encode()).decode() == too_long
    assert lib.qv_endpoint_name_fault(over.encode()).decode() == too_long
    assert not ctx("pub", over, CF32) and ctx("sub", over[:-1])
    ep = f"{server.url}/" + "n" * (queue + 1)
    assert lib.qv_endpoint_name_fault_for(KINDS["push"], ep.encode()) == spelt
    assert lib.qv_endpoint_name_fault(ep.encode()) is None
    assert not ctx("push", ep, CF32) and ctx("pub", ep, CF32)
    at_limit = "n" * (queue - 4) + ".n"            # spelt n...n~2En: the limit exactly
    push = ctx("push", f"{server.url}/{at_limit}", CF32)
    assert push and not ctx("push", f"{server.url}/n{at_limit}", CF32)
    assert lib.qv_ctx_delete_stream(push) == 0


BLANK = "the stream name holds white space or a control character"
EMPTY = "the stream name has an empty token (a leading, trailing or doubled '.')"
WILD = "the stream name has a token that is a wildcard ('*' or '>')"
# (name, fault, test id): names a program may take from outside that would
# publish elsewhere, on a wildcard, nowhere, or write protocol lines of their own
NAMES_REFUSED = [
    ("a b", BLANK, "blank"), ("a\tb", BLANK, "tab"), ("x\r\nPUB evil 1\r\nx", BLANK, "crlf"),
    ("a\x01b", BLANK, "control"), ("a\x7fb", BLANK, "del"), ("a.b c", BLANK, "blank-late"),
    (" ", BLANK, "only-blank"),
    ("a.", EMPTY, "trailing-dot"), (".a", EMPTY, "leading-dot"), ("a..b", EMPTY, "double-dot"),
    (".", EMPTY, "dot"),
    ("*", WILD, "star"), (">", WILD, "gt"), ("x.*.y", WILD, "star-token"), ("x.>", WILD, "gt-last"),
]


@pytest.mark.parametrize("bad,fault", [c[:2] for c in NAMES_REFUSED],
                         ids=[c[2] for c in NAMES_REFUSED])
def test_names_that_make_no_literal_subject_are_refused_by_every_kind(lib, ctx, server, bad,
                                                                      fault):
    ep = f"{server.url}/{bad}"
    assert lib.qv_endpoint_name_fault(ep.encode()).decode() == fault
    made = [ctx("pub", ep, CF32), ctx("push", ep, CF32)]
    made += [ctx(kind, ep) for kind in ("sub", "pull", "req", "rep")]
    tlm, sink = lib.qv_pub_create_tlm(ep.encode()), lib.qv_tlm_sink_open(ep.encode())
    lib.qv_pub_destroy(tlm)
    lib.qv_tlm_sink_close(sink)
    assert not any(made) and not tlm and not sink


@pytest.mark.parametrize("suffix", ["/b", ".b", "-b_c", ".x*y", "/\u00e9"],
                         ids=["slash", "dot", "dash-underscore", "star-inside", "non-ascii"])
def test_ordinary_names_make_the_subjects_they_name(lib, ctx, peer, server, name, suffix):
    """Every kind is created; a frame goes to iq.NAME.CF32 and a request to
    NAME itself, as a second client sees them."""
    stream = name + suffix
    ep = f"{server.url}/{stream}"
    assert lib.qv_endpoint_name_fault(ep.encode()) is None
    q = peer.subscribe(">")
    pub, push = ctx("pub", ep, CF32), ctx("push", ep, CF32)
    others = [ctx(kind, ep) for kind in ("sub", "pull", "req", "rep")]
    assert pub and push and all(others)
    req = others[2]
    x = np.arange(4, dtype=np.float32).view(np.complex64)
    assert lib.qv_pub_send_cf32(pub, x.ctypes.data, 2, 1.0, 0.0) == 0
    assert lib.qv_req_send(req, b"ping", 4) == 0
    want = {f"iq.{stream}.CF32": x.tobytes(), stream: b"ping"}
    seen = {}
    deadline = time.monotonic() + 10
    while set(seen) != set(want) and time.monotonic() < deadline:
        m = get(q)
        if m.subject in want:
            seen[m.subject] = parse(m.data)[2] if m.subject != stream else m.data
    assert seen == want
    assert lib.qv_ctx_delete_stream(push) == 0


def test_pull_takes_messages_already_waiting_in_its_inbox(lib, ctx, peer, server, name):
    """Frames delivered to the pull inbox outside a wait (here by a batch
    request the independent client sends on the context's behalf) are taken
    one by one, never written past a one-message batch; status notes from the
    server are skipped. Run under AddressSanitizer too."""
    nxt = f"$JS.API.CONSUMER.MSG.NEXT.QV_WORK_{name}.QV_PULL_{name}"
    requests = peer.subscribe(nxt)
    push, pull = ctx("push", f"{server.url}/{name}", CI16), ctx("pull", f"{server.url}/{name}")
    lib.qv_pull_set_timeout(pull, 50)
    assert recv(lib, lib.qv_pull_recv, pull)[0] == -5
    inbox = get(requests).reply
    for k in range(5):
        x = np.full(2, k, np.int16)
        assert lib.qv_push_send_ci16(push, x.ctypes.data, 1, 1.0, 0.0) == 0
    peer.publish(nxt, b'{"batch":5,"expires":2000000000}', reply=inbox)
    peer.publish(nxt, b'{"batch":1,"no_wait":true}', reply=inbox)  # answered with a status
    time.sleep(0.3)
    lib.qv_pull_set_timeout(pull, 2000)
    got = []
    for _ in range(5):
        rc, m, h = recv(lib, lib.qv_pull_recv, pull)
        assert rc == 0
        got.append(np.frombuffer(msg_bytes(lib, m), np.int16)[0])
        assert lib.qv_msg_ack(m) == 0
        lib.qv_msg_free(m)
    assert got == list(range(5))
    lib.qv_pull_set_timeout(pull, 200)
    assert recv(lib, lib.qv_pull_recv, pull)[0] == -5
    assert lib.qv_ctx_delete_stream(pull) == 0


def test_pull_terminates_unparsable_messages(lib, ctx, peer, server, name):
    push, pull = ctx("push", f"{server.url}/{name}", CI16), ctx("pull", f"{server.url}/{name}")
    lib.qv_pull_set_timeout(pull, 2000)
    peer.run(peer.nc.jetstream().publish(f"work.{name}.CI16", b"garbage"))
    assert recv(lib, lib.qv_pull_recv, pull)[0] == -4
    lib.qv_pull_set_timeout(pull, 300)
    assert recv(lib, lib.qv_pull_recv, pull)[0] == -5, "terminated, not redelivered"
    assert lib.qv_ctx_delete_stream(push) == 0


# --- request / reply --------------------------------------------------------------------------

def test_request_reply_raw_and_framed(lib, ctx, server, name):
    req, rep = ctx("req", f"{server.url}/{name}"), ctx("rep", f"{server.url}/{name}")
    for c in (req, rep):
        getattr(lib, "qv_req_set_timeout")(c, 3000)
    assert lib.qv_rep_send(rep, b"early", 5) == -2
    assert lib.qv_ctx_last_error(rep) == b""
    assert lib.qv_req_send(req, b"ping", 4) == 0
    m, n = C.c_void_p(), C.c_size_t()
    assert lib.qv_rep_recv(rep, C.byref(m), C.byref(n)) == 0
    assert n.value == 4 and msg_bytes(lib, m) == b"ping"
    assert lib.qv_msg_sample_type(m) == CODES["cf64"] and lib.qv_msg_num_samples(m) == 0
    lib.qv_msg_free(m)
    x = np.arange(4, dtype=np.int16)
    assert lib.qv_rep_send_ci16(rep, x.ctypes.data, 2, 5.0, 6.0) == 0
    rc, m, h = recv(lib, lib.qv_req_recv_signal, req)
    assert rc == 0 and (h.count, h.fs, h.fc, h.stype) == (2, 5.0, 6.0, CI16)
    assert msg_bytes(lib, m) == x.tobytes()
    lib.qv_msg_free(m)
    # framed request, raw reply
    assert lib.qv_req_send_cf32(req, np.zeros(1, np.complex64).ctypes.data, 1, 1.0, 0.0) == 0
    rc, m, h = recv(lib, lib.qv_rep_recv_signal, rep)
    assert rc == 0 and h.stype == CF32
    lib.qv_msg_free(m)
    assert lib.qv_rep_send(rep, b"pong", 4) == 0
    assert lib.qv_req_recv(req, C.byref(m), C.byref(n)) == 0 and msg_bytes(lib, m) == b"pong"
    lib.qv_msg_free(m)


def test_replier_answers_an_independent_requester(lib, ctx, peer, server, name):
    rep = ctx("rep", f"{server.url}/{name}")
    lib.qv_rep_set_timeout(rep, 5000)
    box = []

    def answer():
        m, n = C.c_void_p(), C.c_size_t()
        box.append(lib.qv_rep_recv(rep, C.byref(m), C.byref(n)))
        box.append(msg_bytes(lib, m))
        lib.qv_msg_free(m)
        box.append(lib.qv_rep_send(rep, b"answer", 6))

    t = threading.Thread(target=answer)
    t.start()
    reply = peer.request(name, b"question")
    t.join(10)
    assert box == [0, b"question", 0] and reply.data == b"answer"


# --- argument checks, sequence and drain ------------------------------------------------------

def test_send_refusals_and_sequence(lib, ctx, peer, server, name):
    q = peer.subscribe(f"iq.{name}.>")
    pub = ctx("pub", f"{server.url}/{name}", CF32)
    x = np.zeros(4, np.complex64)
    assert lib.qv_pub_send_cf32(pub, x.ctypes.data, 0, 1.0, 0.0) == -4
    assert lib.qv_pub_send_cf32(pub, None, 4, 1.0, 0.0) == -4
    assert lib.qv_pub_send_cf32(None, x.ctypes.data, 4, 1.0, 0.0) == -4
    assert lib.qv_pub_send_cf32(pub, x.ctypes.data, 1 << 29, 1.0, 0.0) == -7  # 2^32 bytes
    assert lib.qv_pub_send_tlm16(pub, x.ctypes.data, 1, 0.0, 0.0) == -4
    assert lib.qv_req_send(pub, b"raw", 3) == -4, "a PUB context has no raw route"
    assert lib.qv_pub_send_cf32(pub, x.ctypes.data, 4, 1.0, 0.0) == 0
    assert parse(get(q).data)[0]["seq"] == 0, "refused sends take no sequence number"
    assert recv(lib, lib.qv_sub_recv, pub)[0] == -4
    assert lib.qv_pub_flush(pub, 0) == 0
    assert lib.qv_stream_drain(pub, 0) == 0
    assert lib.qv_stream_drain(pub, 0) == 0, "a drained context has nothing left"
    assert lib.qv_pub_send_cf32(pub, x.ctypes.data, 4, 1.0, 0.0) == -9
    assert lib.qv_pub_send_eos(pub) == -9
    # the two failed sends still advanced the counter
    pub2 = ctx("pub", f"{server.url}/{name}", CF32)
    assert lib.qv_pub_send_cf32(pub2, x.ctypes.data, 4, 1.0, 0.0) == 0


def test_creation_refusals(lib, ctx, server):
    assert not ctx("pub", f"{server.url}/x", 0)
    assert not ctx("pub", f"{server.url}/x", CODES["ci16"] | 0x10000)
    assert not ctx("push", f"{server.url}/x", 1)
    assert not ctx("pub", f"http://127.0.0.1:{server.port}/x", CF32)
    assert not ctx("sub", "nats://127.0.0.1:1/x"), "nothing listens there"
    assert not lib.qv_sub_create(None)
    for fn in ("qv_pub_destroy", "qv_sub_destroy", "qv_tlm_sink_close"):
        getattr(lib, fn)(None)
    assert lib.qv_msg_free(None) is None
    assert lib.qv_msg_ack(None) == -4 and lib.qv_msg_size(None) == 0
    assert lib.qv_msg_sample_type(None) == CODES["cf64"]
    assert lib.qv_ctx_last_error(None) == b"" and lib.qv_ctx_delete_stream(None) == -4
    assert lib.qv_stream_drain(None, 0) == -4 and lib.qv_pub_flush(None, 0) == -4


def test_endpoint_without_a_name_uses_default(lib, ctx, peer, server):
    q = peer.subscribe("iq.default.>")
    for ep in (server.url, server.url + "/"):
        pub = ctx("pub", ep, CF32)
        assert lib.qv_pub_send_cf32(pub, np.zeros(1, np.complex64).ctypes.data, 1, 1.0, 0.0) == 0
        assert get(q).subject == "iq.default.CF32"


def test_raw_send_lengths_that_do_not_fit_are_refused(lib, ctx, server, name):
    req = ctx("req", f"{server.url}/{name}")
    lib.qv_req_send.argtypes = [C.c_void_p, C.c_void_p, C.c_size_t]
    try:
        assert lib.qv_req_send(req, 1, 1 << 31) == -7
        assert lib.qv_req_send(req, 1, (1 << 32) + 4) == -7
    finally:
        lib.qv_req_send.argtypes = [C.c_void_p, C.c_char_p, C.c_size_t]


# --- telemetry sink ---------------------------------------------------------------------------

def test_telemetry_sink_publishes_ring_records(lib, peer, server, name):
    q = peer.subscribe(f"iq.{name}.TLM16")
    tlm = lib.qv_tlm_create(2048)
    sink = lib.qv_tlm_sink_open(f"{server.url}/{name}".encode())
    try:
        probe = lib.qv_tlm_probe(tlm, b"x.level", 1)
        for k in range(1100):
            assert lib.qv_tlm_emit_checked(tlm, probe, float(k)) == 0
        assert lib.qv_tlm_sink_pump(sink, tlm) == 1100
        assert lib.qv_tlm_sink_pump(sink, tlm) == 0
        assert lib.qv_tlm_sink_pump(sink, None) == 0
        assert lib.qv_tlm_sink_sent(sink) == 1100
        values, sizes = [], []
        for seq in range(3):
            h, _, payload = parse(get(q).data)
            assert (h["kind"], h["stype"], h["seq"]) == (1, 0, seq)
            sizes.append(h["count"])
            recs = np.frombuffer(payload, dtype=[("stamp", "<u8"), ("value", "<f4"),
                                                 ("id", "<u2"), ("zero", "<u2")])
            assert (recs["id"] == probe).all() and (recs["zero"] == 0).all()
            values.extend(recs["value"])
        assert sizes == [512, 512, 76]
        assert values == list(range(1100))
    finally:
        lib.qv_tlm_sink_close(sink)
        lib.qv_tlm_destroy(tlm)


def test_telemetry_pump_returns_while_a_producer_keeps_emitting(lib, server, name):
    """Each pump takes only what the ring held when it began."""
    tlm = lib.qv_tlm_create(4096)
    sink = lib.qv_tlm_sink_open(f"{server.url}/{name}".encode())
    probe = lib.qv_tlm_probe(tlm, b"x.busy", 1)
    stop = threading.Event()

    def produce():
        while not stop.is_set():
            lib.qv_tlm_emit_checked(tlm, probe, 1.0)

    t = threading.Thread(target=produce)
    t.start()
    try:
        time.sleep(0.05)
        for _ in range(5):
            assert lib.qv_tlm_sink_pump(sink, tlm) >= 0
    finally:
        stop.set()
        t.join()
        lib.qv_tlm_sink_close(sink)
        lib.qv_tlm_destroy(tlm)


def test_pull_wait_lasts_its_whole_timeout_and_acks_outlive_nothing(lib, ctx, server, name):
    """A pull wait ends on the clock, not when the library's wait returns; a
    message acknowledged after its context is gone fails without touching it."""
    push = ctx("push", f"{server.url}/{name}", CI16)
    pull = lib.qv_pull_create(f"{server.url}/{name}".encode())
    assert pull
    try:
        lib.qv_pull_set_timeout(pull, 250)
        t0 = time.monotonic()
        assert recv(lib, lib.qv_pull_recv, pull)[0] == -5
        assert time.monotonic() - t0 >= 0.25
        x = np.zeros(2, np.int16)
        assert lib.qv_push_send_ci16(push, x.ctypes.data, 1, 1.0, 0.0) == 0
        lib.qv_pull_set_timeout(pull, 3000)
        rc, m, _ = recv(lib, lib.qv_pull_recv, pull)
        assert rc == 0
    finally:
        lib.qv_pull_destroy(pull)
    assert lib.qv_msg_ack(m) == -2
    lib.qv_msg_free(m)
    assert lib.qv_ctx_delete_stream(push) == 0


def test_fragment_count_that_does_not_fit_is_refused(lib, ctx, peer, server, name):
    """More fragments than the 32-bit count holds: refused before anything is
    read or sent, not reported as a success."""
    q = peer.subscribe(f"iq.{name}.>")
    pub = ctx("pub", f"{server.url}/{name}", CF32)
    send = lib.nats_send_signal
    send.restype, send.argtypes = C.c_int, [C.c_void_p, C.c_char_p, C.c_void_p, C.c_size_t]
    k = (peer.nc.max_payload - 88) // 8 * 8
    length = (1 << 32) * k + 8
    hdr = header(0, CF32, 0, 0, 0, 1.0, 0.0, length // 8)
    probe = np.zeros(2, np.complex64)
    assert send(pub, hdr, probe.ctypes.data, length) == -4
    assert send(pub, hdr[:64], probe.ctypes.data, 16) == 0
    assert parse(get(q).data)[0]["flags"] == 0


# --- payloads at every offset -----------------------------------------------------------------

# sample type -> (numpy element, full scale); scalar types carry one element per sample
ELEMENTS = {"cf32": ("<f4", 1.0), "cf64": ("<f8", 1.0), "ci32": ("<i4", 2.0 ** 31),
            "ci16": ("<i2", 2.0 ** 15), "ci8": ("i1", 2.0 ** 7), "f32": ("<f4", 1.0),
            "f64": ("<f8", 1.0), "i32": ("<i4", 2.0 ** 31), "i16": ("<i2", 2.0 ** 15),
            "i8": ("i1", 2.0 ** 7)}


def random_elements(rng, dtype, n):
    dt = np.dtype(dtype)
    if dt.kind == "f":
        return rng.standard_normal(n).astype(dt)
    info = np.iinfo(dt)
    return rng.integers(info.min, info.max, n, dtype=dt, endpoint=True)


def test_received_payloads_at_every_offset(lib, ctx, peer, server):
    """The client keeps a message's data right after its subject, so subjects of
    every length mod 8 put the payload at every offset mod 8: mean power (numpy
    as the oracle) and the payload bytes are right for every sample type and
    payload kind wherever the payload lands."""
    rng = np.random.default_rng(8)
    n = 7
    offsets = {}
    for extra in range(8):
        name = "pay" + "x" * extra
        sub = ctx("sub", f"{server.url}/{name}")
        lib.qv_sub_set_timeout(sub, 5000)
        frames = []
        for stype, (dtype, scale) in ELEMENTS.items():
            complex_type = stype.startswith("c")
            e = random_elements(rng, dtype, 2 * n if complex_type else n)
            c = e.astype(np.float64) / scale
            power = float(np.mean(c[0::2] ** 2 + c[1::2] ** 2)) if complex_type else 0.0
            token = stype.upper() if complex_type else "UNKNOWN"
            frames.append((token, 0, CODES[stype], e.tobytes(), n, power))
        records = random_elements(rng, "<u8", 2 * n).tobytes()
        frames.append(("TLM16", 1, 0, records, n, 0.0))
        for token, kind, code, payload, count, power in frames:
            peer.publish(f"iq.{name}.{token}", header(kind, code, len(payload), 0, 0, 1.0, 0.0,
                                                      count) + payload)
            rc, m, h = recv(lib, lib.qv_sub_recv, sub)
            assert rc == 0, token
            offsets.setdefault((token, kind), set()).add(lib.qv_msg_data(m) % 8)
            assert msg_bytes(lib, m) == payload
            assert lib.qv_msg_mean_power(m) == pytest.approx(power, rel=1e-12, abs=0), token
            lib.qv_msg_free(m)
        peer.publish(f"iq.{name}.EOS", header(2, 0))
        assert recv(lib, lib.qv_sub_recv, sub)[0] == -10
    assert all(seen == set(range(8)) for seen in offsets.values()), offsets


# --- fork -------------------------------------------------------------------------------------

FORKED_DESTROY = """
import ctypes as C, json, os, sys, time
import numpy as np
sys.path.insert(0, TESTS)
from conftest import load_cores
from stream_helpers import SIGS, FrameHeader, msg_bytes, wait_child

lib = load_cores("iqsink", SIGS)
ep = EP.encode()
ctxs = {"pub": lib.qv_pub_create(ep, 0x4643), "push": lib.qv_push_create(ep, 0x4643),
        "sub": lib.qv_sub_create(ep), "pull": lib.qv_pull_create(ep),
        "req": lib.qv_req_create(ep), "rep": lib.qv_rep_create(ep)}
sink, tsink, tlm = lib.wfm_stream_sink_open(ep, 3), lib.qv_tlm_sink_open(ep), lib.qv_tlm_create(64)
assert all(ctxs.values()) and sink and tsink and tlm
for kind in ("sub", "pull", "req", "rep"):
    getattr(lib, f"qv_{kind}_set_timeout")(ctxs[kind], 5000)
x = np.arange(8, dtype=np.float32).view(np.complex64)
# a work-queue message taken before the fork, for the parent to acknowledge after it
assert lib.qv_push_send_cf32(ctxs["push"], x.ctypes.data, 4, 1.0, 0.0) == 0
held, h = C.c_void_p(), FrameHeader()
assert lib.qv_pull_recv(ctxs["pull"], C.byref(held), C.byref(h)) == 0
probe = lib.qv_tlm_probe(tlm, b"p", 1)
lib.qv_tlm_emit_checked(tlm, probe, 1.0)
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    # every call that would reach the shared connection, with what a child would send
    y = np.full(8, 7, np.float32)
    m, n, hh = C.c_void_p(), C.c_size_t(), FrameHeader()
    calls = {
        "pub_send": lambda: lib.qv_pub_send_cf32(ctxs["pub"], y.ctypes.data, 4, 1.0, 0.0),
        "pub_eos": lambda: lib.qv_pub_send_eos(ctxs["pub"]),
        "pub_flush": lambda: lib.qv_pub_flush(ctxs["pub"], 1000),
        "publish_raw": lambda: lib.nats_send_raw(ctxs["req"], b"child", 5),
        "push_send": lambda: lib.qv_push_send_cf32(ctxs["push"], y.ctypes.data, 4, 1.0, 0.0),
        "delete_stream": lambda: lib.qv_ctx_delete_stream(ctxs["pull"]),
        "sub_recv": lambda: lib.qv_sub_recv(ctxs["sub"], C.byref(m), C.byref(hh)),
        "pull_recv": lambda: lib.qv_pull_recv(ctxs["pull"], C.byref(m), C.byref(hh)),
        "req_send": lambda: lib.qv_req_send(ctxs["req"], b"child", 5),
        "req_recv": lambda: lib.qv_req_recv(ctxs["req"], C.byref(m), C.byref(n)),
        "rep_recv_signal": lambda: lib.qv_rep_recv_signal(ctxs["rep"], C.byref(m), C.byref(hh)),
        "rep_send": lambda: lib.qv_rep_send_cf32(ctxs["rep"], y.ctypes.data, 4, 1.0, 0.0),
        "ack": lambda: lib.qv_msg_ack(held),
        "sink_send": lambda: lib.wfm_stream_sink_send(sink, y.ctypes.data, 4, 1.0, 0.0),
        "sink_eos": lambda: lib.wfm_stream_sink_send_eos(sink),
        "sink_drain": lambda: lib.wfm_stream_sink_drain(sink, 1000),
        "tlm_pump": lambda: lib.qv_tlm_sink_pump(tsink, tlm),
    }
    calls.update({f"drain_{kind}": (lambda c=c: lib.qv_stream_drain(c, 1000))
                  for kind, c in ctxs.items()})
    start = time.monotonic()
    told = {what: call() for what, call in calls.items()}
    told["seconds"] = time.monotonic() - start
    told["peak"] = lib.wfm_stream_sink_peak(sink)  # the refused send converted nothing
    told["errors"] = {kind: lib.qv_ctx_last_error(c).decode() for kind, c in ctxs.items()}
    lib.qv_msg_free(held)
    lib.qv_tlm_sink_close(tsink)
    lib.wfm_stream_sink_close(sink)
    for kind, c in ctxs.items():
        getattr(lib, f"qv_{kind}_destroy")(c)
    os.write(w, json.dumps(told).encode())
    os._exit(0)
os.close(w)
out = {"child": wait_child(pid), "told": json.loads(os.read(r, 65536) or b"null")}

def take(fn, c):
    m, h = C.c_void_p(), FrameHeader()
    rc = fn(c, C.byref(m), C.byref(h))
    data = msg_bytes(lib, m) if rc == 0 else b""
    ack = lib.qv_msg_ack(m) if rc == 0 else None
    lib.qv_msg_free(m)
    return [rc, data.hex(), ack]

out["held"] = lib.qv_msg_ack(held)
lib.qv_msg_free(held)
out["pub"] = lib.qv_pub_send_cf32(ctxs["pub"], x.ctypes.data, 4, 1.0, 0.0)
out["sub"] = take(lib.qv_sub_recv, ctxs["sub"])
out["push"] = lib.qv_push_send_cf32(ctxs["push"], x.ctypes.data, 4, 1.0, 0.0)
out["pull"] = take(lib.qv_pull_recv, ctxs["pull"])
out["req"] = lib.qv_req_send(ctxs["req"], b"ping", 4)
m, n = C.c_void_p(), C.c_size_t()
out["rep"] = [lib.qv_rep_recv(ctxs["rep"], C.byref(m), C.byref(n)), msg_bytes(lib, m).hex()]
lib.qv_msg_free(m)
out["answer"] = lib.qv_rep_send(ctxs["rep"], b"pong", 4)
out["reply"] = [lib.qv_req_recv(ctxs["req"], C.byref(m), C.byref(n)), msg_bytes(lib, m).hex()]
lib.qv_msg_free(m)
out["deleted"] = lib.qv_ctx_delete_stream(ctxs["push"])
out["pumped"] = lib.qv_tlm_sink_pump(tsink, tlm)
out["sink"] = [lib.wfm_stream_sink_send(sink, x.ctypes.data, 4, 1.0, 0.0),
               lib.wfm_stream_sink_send_eos(sink), lib.wfm_stream_sink_drain(sink, 5000)]
out["flush"] = lib.qv_pub_flush(ctxs["pub"], 5000)
lib.qv_tlm_sink_close(tsink)
lib.qv_tlm_destroy(tlm)
lib.wfm_stream_sink_close(sink)
for kind, c in ctxs.items():
    getattr(lib, f"qv_{kind}_destroy")(c)
print(json.dumps(out))
"""


def test_a_forked_child_touches_no_context_and_destroys_only_its_copies(run_py, peer, server,
                                                                        name):
    """The child shares the parent's sockets. Every call there that would reach
    them (send, publish, flush, drain, receive, acknowledge, stream deletion,
    the telemetry pump, the IQ sink's calls) returns -9 at once with the
    refusal as the context's last error, and a destroy there neither
    unsubscribes, flushes nor shuts a socket down. The parent's contexts go
    on without a reconnect, with nothing of the child's among what they and a
    second client receive."""
    q = peer.subscribe(f"iq.{name}.>")
    before = server.total_connections()
    r = run_py(FORKS_ON_PURPOSE + f"TESTS = {TESTS!r}\nEP = {server.url + '/' + name!r}\n"
               + FORKED_DESTROY, timeout=60)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    code, seconds = out.pop("child")
    assert code == 0 and seconds < 5
    told = out.pop("told")
    assert told.pop("seconds") < 1 and told.pop("peak") == 0
    assert told.pop("errors") == dict.fromkeys(["pub", "push", "sub", "pull", "req", "rep"],
                                                OPENER_REFUSAL)
    assert told == dict.fromkeys(told, -9) and len(told) == 23
    x = np.arange(8, dtype=np.float32).view(np.complex64).tobytes().hex()
    assert out == {"held": 0, "pub": 0, "sub": [0, x, -2], "push": 0, "pull": [0, x, 0],
                   "req": 0, "rep": [0, b"ping".hex()], "answer": 0,
                   "reply": [0, b"pong".hex()], "deleted": 0, "pumped": 1, "sink": [0, 0, 0],
                   "flush": 0}
    assert server.total_connections() - before == 8, "a parent's context reconnected"
    # the pub context's frame and the telemetry and IQ sinks' ones, each on its own connection
    got = sorted((m.subject.rsplit(".", 1)[1], parse(m.data)[2]) for m in
                 [get(q) for _ in range(4)])
    assert [token for token, _ in got] == ["CF32", "CI16", "EOS", "TLM16"]
    assert got[0][1].hex() == x and np.frombuffer(got[1][1], "<i2").tolist() == [0] + [32767] * 7
    time.sleep(0.2)
    assert q.empty(), "a frame of the child's reached the server"
