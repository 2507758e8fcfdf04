"""A NATS server per test module, an independent nats-py client driven from
synchronous tests, the frame layout written out with struct, and the exported
stream functions typed for ctypes."""

import asyncio
import ctypes as C
import glob
import json
import os
import queue
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
import urllib.request

import pytest

from conftest import OPENER_REFUSAL, free_port, load_cores  # noqa: F401 (for the stream tests)

HEADER = struct.Struct("<8s4sHHHHIQQddQ")   # the 64-byte frame header
EXT = struct.Struct("<IIQQ")                # the 24-byte fragment extension
CODES = {"cf32": 0x4643, "cf64": 0x4443, "ci32": 0x4C43, "ci16": 0x4943, "ci8": 0x4243,
         "f32": 0x4653, "f64": 0x4453, "i32": 0x4C53, "i16": 0x4953, "i8": 0x4253}


def header(kind=0, stype=0x4643, nbytes=0, seq=0, ts=0, fs=0.0, fc=0.0, count=0, flags=0,
           magic=b"QVSTREAM", rep=b"EEEI", version=2):
    return HEADER.pack(magic, rep, stype, kind, version, flags, nbytes, seq, ts, fs, fc, count)


def parse(data):
    """The header fields by name, the extension (or None) and the payload."""
    f = HEADER.unpack_from(data)
    h = dict(zip(["magic", "rep", "stype", "kind", "version", "flags", "nbytes", "seq", "ts",
                  "fs", "fc", "count"], f))
    if h["flags"] & 1:
        ext = dict(zip(["index", "nfrag", "total", "offset"], EXT.unpack_from(data, 64)))
        return h, ext, data[88:]
    return h, None, data[64:]


class NatsServer:
    """nats-server with JetStream on 127.0.0.1, its own port and store folder,
    and its monitoring page at varz_url."""

    def __init__(self, store):
        exe = shutil.which("nats-server")
        if exe is None:
            pytest.skip("nats-server not installed")
        self.exe, self.store, self.port, self.mport = exe, store, free_port(), free_port()
        self.url = f"nats://127.0.0.1:{self.port}"
        self.varz_url = f"http://127.0.0.1:{self.mport}/varz"
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(
            [self.exe, "-js", "-a", "127.0.0.1", "-p", str(self.port), "-sd", str(self.store),
             "-m", str(self.mport)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2) as s:
                    if s.recv(7) == b"INFO {\"":
                        return
            except OSError:
                time.sleep(0.02)
        self.stop()
        raise RuntimeError("nats-server did not start")

    def total_connections(self):
        """Client connections the server has accepted since it started: a
        client that lost its connection and reconnected counts twice."""
        with urllib.request.urlopen(self.varz_url, timeout=5) as r:
            return json.load(r)["total_connections"]

    def pause(self):
        """Stops the server process (SIGSTOP) and waits until every thread of it
        has stopped: connections stay open, nothing is read or answered."""
        os.kill(self.proc.pid, signal.SIGSTOP)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            states = []
            for task in glob.glob(f"/proc/{self.proc.pid}/task/*/stat"):
                try:
                    with open(task) as f:
                        states.append(f.read().rsplit(")", 1)[1].split()[0])
                except OSError:
                    pass                        # a thread that ended meanwhile
            if states and all(st in "Tt" for st in states):
                return
            time.sleep(0.005)
        raise RuntimeError("nats-server did not stop")

    def resume(self):
        os.kill(self.proc.pid, signal.SIGCONT)

    def stop(self):
        if self.proc is not None:
            self.resume()
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    srv = NatsServer(tmp_path_factory.mktemp("nats-store"))
    yield srv
    srv.stop()


class Peer:
    """nats-py on a private event loop thread, used synchronously."""

    def __init__(self, url):
        import nats
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.nc = self.run(nats.connect(url, max_reconnect_attempts=0))

    def run(self, coro, timeout=20):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def subscribe(self, subject):
        """A queue.Queue that receives every message on subject."""
        q = queue.Queue()

        async def cb(msg):
            q.put(msg)

        self.run(self.nc.subscribe(subject, cb=cb))
        self.run(self.nc.flush())
        return q

    def publish(self, subject, data, reply=""):
        self.run(self.nc.publish(subject, data, reply=reply))
        self.run(self.nc.flush())

    def request(self, subject, data, timeout=5):
        return self.run(self.nc.request(subject, data, timeout=timeout))

    def close(self):
        try:
            self.run(self.nc.close())
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(5)


@pytest.fixture
def peer(server):
    p = Peer(server.url)
    yield p
    p.close()


class FrameHeader(C.Structure):
    _fields_ = [("magic", C.c_char * 8), ("rep", C.c_char * 4), ("stype", C.c_uint16),
                ("kind", C.c_uint16), ("version", C.c_uint16), ("flags", C.c_uint16),
                ("nbytes", C.c_uint32), ("seq", C.c_uint64), ("ts", C.c_uint64),
                ("fs", C.c_double), ("fc", C.c_double), ("count", C.c_uint64)]


class FrameExt(C.Structure):
    _fields_ = [("index", C.c_uint32), ("nfrag", C.c_uint32), ("total", C.c_uint64),
                ("offset", C.c_uint64)]


P, I, SZ, D, U64 = C.c_void_p, C.c_int, C.c_size_t, C.c_double, C.c_uint64
PP = C.POINTER(C.c_void_p)
HP = C.POINTER(FrameHeader)
SEND = (I, [P, P, SZ, D, D])
SIGS = {
    "qv_strerror": (C.c_char_p, [I]),
    "qv_sample_size": (SZ, [C.c_uint32]),
    "qv_sample_type_is_valid": (I, [C.c_uint32]),
    "qv_element_size": (SZ, [I, C.c_uint32]),
    "qv_sample_type_str": (C.c_char_p, [C.c_uint32]),
    "qv_host_rep": (P, []),
    "qv_get_timestamp_ns": (U64, []),
    "qv_frame_parse": (I, [C.c_char_p, SZ, HP, C.POINTER(FrameExt), C.POINTER(I), PP,
                           C.POINTER(SZ)]),
    "qv_mean_power": (D, [C.c_uint32, C.c_char_p, SZ]),
    "qv_msg_data": (P, [P]), "qv_msg_size": (SZ, [P]), "qv_msg_num_samples": (U64, [P]),
    "qv_msg_sample_type": (I, [P]), "qv_msg_kind": (I, [P]), "qv_msg_ack": (I, [P]),
    "qv_msg_free": (None, [P]), "qv_msg_mean_power": (D, [P]),
    "qv_ctx_last_error": (C.c_char_p, [P]), "qv_ctx_delete_stream": (I, [P]),
    "qv_endpoint_name_fault": (C.c_char_p, [C.c_char_p]),
    "qv_endpoint_name_fault_for": (C.c_char_p, [I, C.c_char_p]),
    "qv_ctx_set_timestamp_ns": (None, [P, U64]),
    "qv_pub_create": (P, [C.c_char_p, I]), "qv_pub_create_tlm": (P, [C.c_char_p]),
    "qv_pub_send_tlm16": SEND, "qv_pub_send_eos": (I, [P]), "qv_pub_flush": (I, [P, I]),
    "qv_pub_destroy": (None, [P]),
    "qv_sub_create": (P, [C.c_char_p]), "qv_sub_recv": (I, [P, PP, HP]),
    "qv_sub_set_timeout": (None, [P, I]), "qv_sub_destroy": (None, [P]),
    "qv_push_create": (P, [C.c_char_p, I]), "qv_push_destroy": (None, [P]),
    "qv_pull_create": (P, [C.c_char_p]), "qv_pull_recv": (I, [P, PP, HP]),
    "qv_pull_set_timeout": (None, [P, I]), "qv_pull_destroy": (None, [P]),
    "qv_req_create": (P, [C.c_char_p]), "qv_req_send": (I, [P, C.c_char_p, SZ]),
    "qv_req_recv": (I, [P, PP, C.POINTER(SZ)]), "qv_req_recv_signal": (I, [P, PP, HP]),
    "qv_req_set_timeout": (None, [P, I]), "qv_req_destroy": (None, [P]),
    "qv_rep_create": (P, [C.c_char_p]), "qv_rep_send": (I, [P, C.c_char_p, SZ]),
    "qv_rep_recv": (I, [P, PP, C.POINTER(SZ)]), "qv_rep_recv_signal": (I, [P, PP, HP]),
    "qv_rep_set_timeout": (None, [P, I]), "qv_rep_destroy": (None, [P]),
    "qv_stream_drain": (I, [P, I]),
    "qv_stream_interrupt": (None, []), "qv_stream_resume": (None, []),
    "qv_stream_interrupted": (I, []), "qv_stream_set_interrupt_latency_ms": (None, [I]),
    "qv_stream_interrupt_latency_ms": (I, []),
    "nats_send_raw": (I, [P, C.c_char_p, I]),
    "qv_tlm_sink_open": (P, [C.c_char_p]), "qv_tlm_sink_pump": (I, [P, P]),
    "qv_tlm_sink_sent": (U64, [P]), "qv_tlm_sink_close": (None, [P]),
    "qv_tlm_create": (P, [SZ]), "qv_tlm_destroy": (None, [P]),
    "qv_tlm_probe": (I, [P, C.c_char_p, C.c_uint32]),
    "qv_tlm_emit_checked": (I, [P, C.c_uint32, D]), "qv_tlm_avail": (SZ, [P]),
    "wfm_stream_sink_available": (I, []), "wfm_stream_sink_open": (P, [C.c_char_p, C.c_uint32]),
    "wfm_stream_sink_send": (I, [P, P, SZ, D, D]), "wfm_stream_sink_send_eos": (I, [P]),
    "wfm_stream_sink_drain": (I, [P, I]), "wfm_stream_sink_set_gain": (None, [P, D]),
    "wfm_stream_sink_peak": (D, [P]), "wfm_stream_sink_close": (None, [P]),
}
for fam in ("pub", "push", "req", "rep"):
    for t in ("cf32", "cf64", "ci32", "ci16", "ci8"):
        SIGS[f"qv_{fam}_send_{t}"] = SEND


@pytest.fixture(scope="module")
def lib():
    return load_cores("iqsink", SIGS)


KINDS = {"pub": 0, "sub": 1, "push": 2, "pull": 3, "req": 4, "rep": 5}


def longest_name(lib, kind):
    """The longest name that a context of kind takes, as the code says: the
    largest length for which qv_endpoint_name_fault_for is NULL."""
    def takes(count):
        ep = f"nats://127.0.0.1:4222/{'n' * count}".encode()
        return lib.qv_endpoint_name_fault_for(KINDS[kind], ep) is None
    lo, hi = 1, 4096
    assert takes(lo) and not takes(hi)
    while hi - lo > 1:
        mid = (lo + hi) // 2
        lo, hi = (mid, hi) if takes(mid) else (lo, mid)
    return lo


def msg_bytes(lib, m):
    """The payload of a received message as bytes."""
    n = lib.qv_msg_size(m)
    return C.string_at(lib.qv_msg_data(m), n) if n else b""


def get(q, timeout=10):
    return q.get(timeout=timeout)


TESTS = os.path.dirname(os.path.abspath(__file__))


def wait_child(pid, limit=10):
    """For a script that forks: (exit code, seconds) of child pid, the code
    None when the child had not ended within limit seconds and was killed."""
    start = time.monotonic()
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status), time.monotonic() - start
        if time.monotonic() - start > limit:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return None, time.monotonic() - start
        time.sleep(0.005)
