"""docs/stream-frames.md as a reader in another language meets it: the
subscriber it shows decodes what StreamSink publishes to a real nats-server,
unfragmented and fragmented, from the documented layout alone (struct and
numpy, no tessora code on the receiving side)."""

import contextlib
import math
import os
import pathlib
import re
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from stream_helpers import CODES, get, lib, longest_name, peer, server
from tessora import iqsink

REPO = pathlib.Path(__file__).resolve().parents[2]
DOC = REPO / "docs" / "stream-frames.md"
MAX_PAYLOAD = 1048576            # nats-server's default, which the fixture keeps
SAMPLE_BYTES = {"cf32": 8, "cf64": 16, "ci32": 8, "ci16": 4, "ci8": 2}


def subscriber_source():
    blocks = re.findall(r"```python\n(.*?)```", DOC.read_text(), re.S)
    assert len(blocks) == 1, "the page shows one Python subscriber"
    return blocks[0]


@pytest.fixture(scope="module")
def doc():
    """The names the page's subscriber defines, without running its main."""
    names = {"__name__": "stream_frames_doc"}
    exec(compile(subscriber_source(), str(DOC), "exec"), names)
    return names


def block(stype, n, seed=0):
    """n samples the wire type carries exactly: any float32 for the float
    types, multiples of 2^-15 (2^-7 for ci8) below +1 for the integer ones."""
    rng = np.random.default_rng(seed)
    if stype in ("cf32", "cf64"):
        iq = rng.uniform(-1.5, 1.5, 2 * n)
    else:
        full = 128 if stype == "ci8" else 32768
        iq = rng.integers(-full, full, 2 * n) / full
    return iq.astype(np.float32).view(np.complex64)


def expected_messages(stype, n):
    """Message count for one frame: fragments carry (max_payload - 88) bytes
    rounded down to whole samples."""
    size = SAMPLE_BYTES[stype]
    if 64 + n * size <= MAX_PAYLOAD:
        return 1
    return math.ceil(n * size / ((MAX_PAYLOAD - 88) // size * size))


@pytest.mark.parametrize("stype,n", [("cf32", 100), ("cf32", 200_000), ("cf64", 140_000),
                                     ("ci32", 150_000), ("ci16", 300_000), ("ci8", 7)])
def test_documented_subscriber_decodes_published_frames(doc, server, peer, stype, n):
    name = f"doc_{stype}_{n}"
    q = peer.subscribe(f"iq.{name}.>")
    x = block(stype, n)
    before = time.time_ns()
    with iqsink.StreamSink(f"{server.url}/{name}", stype) as sink:
        assert sink.send(x, 2.4e6, 433.92e6) == 0
        sink.send_eos()
        sink.drain(5000)
    after = time.time_ns()

    frames, messages = [], []
    reassembler = doc["Reassembler"]()
    while not frames or frames[-1][0]["kind"] != 2:
        m = get(q)
        messages.append(m)
        frame = reassembler.add(m.data)
        if frame is not None:
            frames.append(frame)
    assert len(frames) == 2
    assert len(messages) == expected_messages(stype, n) + 1
    assert [m.subject for m in messages] == \
        [f"iq.{name}.{stype.upper()}"] * (len(messages) - 1) + [f"iq.{name}.EOS"]
    if len(messages) > 2:
        flags = [doc["HEADER"].unpack_from(m.data)[5] for m in messages]
        assert flags == [1] * (len(messages) - 1) + [0], "the big frame really came in fragments"

    (h, payload), (eos, rest) = frames
    assert (h["kind"], h["seq"], h["count"], h["nbytes"]) == (0, 0, n, n * SAMPLE_BYTES[stype])
    assert doc["TYPES"][h["stype"]][0] == stype
    assert (h["fs"], h["fc"]) == (2.4e6, 433.92e6)
    assert before <= h["ts"] <= after
    got = doc["samples"](h, payload)
    assert len(got) == n
    np.testing.assert_array_equal(got, x.astype(np.complex128))

    assert (eos["kind"], eos["stype"], eos["seq"], eos["count"], eos["fs"], eos["fc"]) == \
        (2, 0, 1, 0, 0.0, 0.0)
    assert rest == b""


def test_documented_subscriber_runs_until_end_of_stream(server, tmp_path):
    script = tmp_path / "subscriber.py"
    script.write_text(subscriber_source())
    endpoint = f"{server.url}/doc_script"
    proc = subprocess.Popen([sys.executable, str(script), endpoint], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        assert proc.stdout.readline() == "listening\n", proc.stderr.read()
        small, big = block("ci16", 100, seed=1), block("ci16", 300_000, seed=2)
        with iqsink.StreamSink(endpoint, "ci16") as sink:
            assert sink.send(small, 1e6, 0.0) == 0
            assert sink.send(big, 2e6, -5e3) == 0
            sink.send_eos()
            sink.drain(5000)
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 0, err
    power = [10 * np.log10(np.mean(np.abs(v.astype(np.complex128)) ** 2)) for v in (small, big)]
    assert out.splitlines() == [
        f"frame 0: 100 ci16 samples, fs 1e+06 Hz, fc 0 Hz, power {power[0]:.2f} dBFS",
        f"frame 1: 300000 ci16 samples, fs 2e+06 Hz, fc -5000 Hz, power {power[1]:.2f} dBFS",
        "frame 2: end of stream"]


def shell_commands():
    """The page's commands that run its subscriber beside the example pipeline."""
    blocks = re.findall(r"\n\n((?:    .*\n)+)", DOC.read_text())
    found = [b for b in blocks if "subscriber.py" in b and "pipeline.py" in b]
    assert len(found) == 1, "the page shows one way to run the subscriber with the example"
    return textwrap.dedent(found[0])


def test_documented_commands_show_what_the_example_publishes(server, tmp_path):
    """The commands as a user runs them in one shell, from the folder that
    holds examples/ and the saved subscriber: every frame the example
    publishes comes out, then the end of stream, and the subscriber ends."""
    (tmp_path / "subscriber.py").write_text(subscriber_source())
    (tmp_path / "examples").symlink_to(REPO / "examples")
    script = shell_commands().replace("nats://127.0.0.1:4222/demo", f"{server.url}/doc_shell")
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"])
    proc = subprocess.Popen(["bash", "-e", "-c", script], cwd=tmp_path, env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=120)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)     # a subscriber left waiting, if any
        proc.wait()
    assert proc.returncode == 0, err
    lines = out.splitlines()
    assert "listening" in lines, out
    frames = lines[lines.index("listening") + 1:]
    assert len(frames) == 17 and frames[-1] == "frame 16: end of stream", out
    for i, line in enumerate(frames[:-1]):
        assert re.fullmatch(rf"frame {i}: 4096 ci16 samples, fs 1e\+06 Hz, fc 0 Hz, "
                            r"power -\d+\.\d\d dBFS", line), line


def subjects_section():
    text = DOC.read_text()
    return text[text.index("## Subjects"):text.index("## One message")]


def test_documented_name_limits_are_the_code_s(lib):
    """The page states both limits on a name as the code has them."""
    section = " ".join(subjects_section().split())
    subjects, queue = longest_name(lib, "pub"), longest_name(lib, "push")
    assert f"longer than {subjects} bytes, the most that its subjects take" in section
    assert f"Q may be at most {queue} bytes, JetStream's 255 less `QV_WORK_`" in section
    assert f"a NAME of up to {queue} bytes without those characters" in section
    assert queue == 255 - len("QV_WORK_")


def test_documented_work_queue_names_are_the_server_s(lib, server, peer):
    """The queues the page names for a.b, a/b, a*b and a_b are the streams a
    server holds for them, each on its own name's subjects."""
    section = " ".join(subjects_section().split())
    n = r"`([^`]+)`"
    found = re.search(rf"\({n}, {n}, {n} and {n} have the streams {n}, {n}, {n} and {n}\)",
                      section)
    examples, streams = found.groups()[:4], found.groups()[4:]
    assert examples == ("a.b", "a/b", "a*b", "a_b")
    prefix = "doc_queue_"
    for example, stream in zip(examples, streams):
        ctx = lib.qv_push_create(f"{server.url}/{prefix}{example}".encode(), CODES["cf32"])
        assert ctx
        info = peer.run(peer.nc.jetstream().stream_info(
            stream.replace("QV_WORK_", "QV_WORK_" + prefix)))
        assert info.config.subjects == [f"work.{prefix}{example}.>"]
        assert lib.qv_ctx_delete_stream(ctx) == 0
        lib.qv_push_destroy(ctx)
