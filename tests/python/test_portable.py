"""The default build runs on any x86-64 CPU, and the instruction-set variants
chosen at run time (TESSORA_ISA caps them) give the baseline's bits."""

import collections
import importlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import tessora

PKG = pathlib.Path(tessora.__file__).parent
HERE = pathlib.Path(__file__).parent


def env_for(level):
    """This process's environment with the level forced and this package first."""
    path = os.environ.get("PYTHONPATH")
    return dict(os.environ, TESSORA_ISA=level,
                PYTHONPATH=str(PKG.parent) + (os.pathsep + path if path else ""))


def cpu_levels():
    """The TESSORA_ISA levels this CPU can execute, lowest first."""
    try:
        flags = set(re.search(r"^flags\s*:(.*)$", pathlib.Path("/proc/cpuinfo").read_text(),
                              re.M).group(1).split())
    except (OSError, AttributeError):
        return ["baseline"]
    levels = ["baseline"]
    if {"avx2", "bmi1", "bmi2", "popcnt"} <= flags:
        levels.append("avx2")
        if {"avx512f", "avx512bw", "avx512vl", "avx512dq"} <= flags:
            levels.append("avx512")
    return levels


# ---- no instruction beyond baseline x86-64 outside the dispatched variants ----

# Past SSE2: SSE3, SSSE3, SSE4.1/4.2, POPCNT, LZCNT, BMI1/2, MOVBE; everything
# VEX/EVEX-encoded starts with "v", and ymm/zmm/mask registers mark the rest.
# (tzcnt is the rep-bsf encoding GCC emits for any x86-64: it runs as bsf.)
BEYOND = set("""addsubps addsubpd haddps haddpd hsubps hsubpd lddqu movddup movshdup movsldup
pshufb palignr phaddw phaddd phaddsw phsubw phsubd phsubsw pabsb pabsw pabsd pmaddubsw
pmulhrsw psignb psignw psignd pblendw pblendvb blendps blendpd blendvps blendvpd dpps dppd
pminsb pminsd pminuw pminud pmaxsb pmaxsd pmaxuw pmaxud pmovsxbw pmovsxbd pmovsxbq pmovsxwd
pmovsxwq pmovsxdq pmovzxbw pmovzxbd pmovzxbq pmovzxwd pmovzxwq pmovzxdq ptest roundps roundpd
roundss roundsd insertps pextrb pextrd pextrq pinsrb pinsrd pinsrq pmulld pmuldq pcmpeqq
packusdw mpsadbw extractps movntdqa phminposuw pcmpgtq pcmpestri pcmpestrm pcmpistri pcmpistrm
crc32 popcnt lzcnt andn bextr blsi blsmsk blsr bzhi mulx pdep pext rorx sarx shlx shrx
movbe""".split())
WIDE_REG = re.compile(r"%[yz]mm\d|%k[0-7]\b")
VARIANT = re.compile(r"avx2|avx512")
PREFIXES = {"rep", "repz", "repnz", "repe", "repne", "lock", "notrack", "bnd", "data16"}


def wide_by_function(path):
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "-C", str(path)],
                         capture_output=True, text=True, check=True).stdout
    found = collections.defaultdict(set)
    fn = None
    for line in out.splitlines():
        m = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if m:
            fn = m.group(1)
            continue
        parts = line.split("\t")
        if len(parts) < 2 or not parts[1].strip():
            continue
        words = parts[1].split()
        mn = words[1] if words[0] in PREFIXES and len(words) > 1 else words[0]
        base = mn[:-1] if mn[-1:] in "lqw" and mn[:-1] in BEYOND else mn
        if (mn.startswith("v") and mn not in ("verr", "verw")) or base in BEYOND \
                or WIDE_REG.search(parts[1]):
            found[fn].add(mn)
    return found


@pytest.mark.release_build
def test_default_build_stays_within_baseline_outside_variants():
    build = importlib.import_module("tessora._build")
    if build.ARCH != "x86-64":
        pytest.skip(f"built for -march={build.ARCH or '(compiler default)'}")
    if not shutil.which("objdump"):
        pytest.skip("objdump not installed")
    # A stripped module (a wheel installs stripped) no longer names its
    # functions; the developer and sanitizer builds keep the symbol table.
    modules = [so for so in sorted(PKG.rglob("*.so"))
               if "no symbols" not in subprocess.run(["objdump", "-t", str(so)], capture_output=True,
                                                      text=True, check=True).stdout]
    if not modules:
        pytest.skip("the installed modules are stripped")
    variants = 0
    for so in modules:
        found = wide_by_function(so)
        stray = {f: sorted(m) for f, m in found.items() if not VARIANT.search(f)}
        assert not stray, f"{so.name}: instructions beyond x86-64 outside variants: {stray}"
        variants += sum(1 for f in found if VARIANT.search(f))
    # The variants are there (and so is what the scan looks for).
    assert variants > 0


# ---- every variant gives the same bits ----

DIGEST = r'''
import hashlib, json
import numpy as np
from tessora import agc, coding, ddc, detection, snr

out = {}
def put(name, *arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a).tobytes() if not isinstance(a, (bytes, bytearray)) else a)
    out[name] = h.hexdigest()

rng = np.random.default_rng(5)
n = 40000
x = ((rng.standard_normal(n) + 1j * rng.standard_normal(n)) * 0.4).astype(np.complex64)
x[100] = np.complex64(complex(-0.0, 0.0))
xr = (rng.standard_normal(n) * 0.4).astype(np.float32)
SPLITS = [1, 7, 8, 9, 1023]

def blocks(d, sig):
    whole = d.execute(sig)
    s_whole = d.get_state()
    d.reset()
    parts, at, i = [], 0, 0
    while at < len(sig):
        k = SPLITS[i % len(SPLITS)]; i += 1
        parts.append(d.execute(sig[at:at + k])); at += k
    split = np.concatenate(parts)
    assert np.array_equal(whole.view(np.uint64), split.view(np.uint64)), "split differs"
    # (The halfband ring may keep a different stale sample after a split, in
    # a slot no window reads, so states are compared across variants only.)
    return whole, s_whole

for name, mk, sig in [
        ("ddc_0.1_0.25", lambda: ddc.DDC(0.1, 0.25), x),
        ("ddc_0_0.5", lambda: ddc.DDC(0.0, 0.5), x),
        ("ddc_0_0.7", lambda: ddc.DDC(0.0, 0.7), x),
        ("ddc_-0.21_0.013", lambda: ddc.DDC(-0.21, 0.013), x),
        ("ddc_0.05_1.7", lambda: ddc.DDC(0.05, 1.7), x[:5000]),
        ("ddcr_0.1_0.2", lambda: ddc.Ddcr(0.1, 0.2), xr),
        ("matched", lambda: ddc.MatchedDDC(), x),
        ("matched_0.3", lambda: ddc.MatchedDDC(0.02, rate=0.3), x),
        ("matched_iandd", lambda: ddc.MatchedDDC(rate=0.125, pulse="iandd", pulse_sps=4.0), x),
]:
    y, s = blocks(mk(), sig)
    put(name, y, s)

# Non-finite input: NaN in the same places (which NaN an operation passes
# on is the compiler's choice of operand order, so NaNs compare as one).
bad = x.copy()
bad[39000:39003] = [np.inf, complex(0, -np.inf), np.nan]
for name, mk in [("ddc_0_0.7", lambda: ddc.DDC(0.0, 0.7)), ("matched", lambda: ddc.MatchedDDC()),
                 ("ddc_0.1_0.25", lambda: ddc.DDC(0.1, 0.25))]:
    v = mk().execute(bad).view(np.float32)
    put(name + "_nonfinite", np.where(np.isnan(v), np.float32(np.nan), v))

# A frequency control that stills the oscillator part way through its cycle.
d = ddc.DDC(0.1, 0.25)
y0 = d.execute(x[:1001])
put("ddc_still", y0, d.execute_ctrl(x[1001:], 0.0, -0.1), d.get_state())

# Rate and frequency controls: block form against the per-sample push form.
for rate, ctrl in [(0.25, 0.0013), (0.3, -0.002), (0.5, 0.0)]:
    d, p = ddc.MatchedDDC(rate=rate), ddc.MatchedDDC(rate=rate)
    xs = x[:20000]
    y = np.concatenate([d.execute_ctrl(xs[a:a + 997], ctrl, 1e-4) for a in range(0, len(xs), 997)])
    z = np.concatenate([p.execute_ctrl_push(v, ctrl, 1e-4) for v in xs])
    assert np.array_equal(y.view(np.uint64), z.view(np.uint64)), ("ctrl", rate)
    put(f"matched_ctrl_{rate}", y, d.get_state())

K7 = [0o171, 0o133]
bits = rng.integers(0, 2, 3000).astype(np.uint8)
for poly, k in [(K7, 7), ([0o561, 0o753], 9), ([0o25, 0o33, 0o37], 5), ([0o133, 0o171, 0o165], 7)]:
    sym = coding.ConvEncoder(poly, k=k).encode(bits).astype(np.float32)
    soft = ((1 - 2 * sym) + rng.standard_normal(sym.size).astype(np.float32)).astype(np.float32)
    v = coding.Viterbi(poly, k=k)
    put(f"viterbi_{k}_{len(poly)}", v.decode(soft), v.get_state())

rs = coding.ReedSolomon(32)
word = rs.encode(rng.integers(0, 256, 223, dtype=np.uint8))
bad = word.copy(); bad[rng.choice(255, 16, replace=False)] ^= 0x5A
put("rs", np.array([rs.decode(bad)]), bad)

stream = rng.integers(0, 2, 200000).astype(np.uint8)
hits = []
for nb in (1, 7, 31, 32, 33, 63, 64, 65, 100, 130):
    m = rng.integers(0, 2, nb).astype(np.uint8)
    f = detection.SyncFinder(m)
    hits += [tuple(f.find(stream[s:], t)) for s in (0, 3, 70001) for t in (0, nb // 8, nb // 4)]
put("sync", np.array(hits, np.int64))

g = agc.AGC()
put("agc", g.steps(x), g.get_state())

put("snr", np.array([snr.snr_m2m4_db(x[:m]) for m in (1, 7, 8, 9, 1023, 4001)]),
    snr.snr_m2m4_db_series(x[:3000], 101))
# Wire conversions: a quiet stretch (no component can saturate), a loud one
# and the edges of every type (halves, bounds, non-finite, -0.0, denormals),
# in uneven blocks so that every vector tail is taken.
edges = np.array([0.5 / 32768, 1.5 / 32768, -2.5 / 32768, 0.5 / 128, -0.5 / 128, 0.5 / 2**31,
                  -1.5 / 2**31, 1.0, -1.0, 0.99999994, -1.0000001, 2.0, -3e9, np.inf, -np.inf,
                  np.nan, -0.0, 1e-45, 32767.5 / 32768, -32768.5 / 32768, 127.5 / 128,
                  -128.5 / 128, 0.9999999995, 65504.0, 3.4e38], np.float32)
wire_in = np.concatenate([(x[:9000] * np.float32(0.1)).view(np.float32), x[9000:20000].view(np.float32),
                          np.tile(np.concatenate([edges, -edges[::-1]]), 40)]).view(np.complex64)
IO_SPLITS = [1, 7, 8, 9, 31, 1023, 2048, 2049, 5000]


def io_blocks(sig):
    at, i = 0, 0
    while at < len(sig):
        k = IO_SPLITS[i % len(IO_SPLITS)]; i += 1
        yield sig[at:at + k]; at += k


import os, sys
from tessora.iqwriter import Writer
tmp = sys.argv[1]                        # the test's own folder
for st in ["cf32", "cf64", "ci32", "ci16", "ci8", "f32", "f64", "i32", "i16", "i8"]:
    for endian in ("le", "be"):
        for headroom in (0.0, 3.0):
            path = os.path.join(tmp, "w.raw")
            w = Writer(path, 1e6, "raw", st, endian, headroom=headroom, sidecar=False)
            w.track_clipping()
            for blk in io_blocks(wire_in):
                w.write(blk)
            stats = np.array([w.peak_dbfs, w.clip_fraction, w.clipped], np.float64)
            w.close()
            with open(path, "rb") as f:
                put(f"write_{st}_{endian}_{headroom}", f.read(), stats)

# Code loop: one and several segments, the symbol-period aid, other spacings
# and rates; the whole signal against random block splits (outputs and state
# bytes), then the digests compared across levels.
import ctypes
from tessora import track
dcode = rng.integers(0, 2, 1023).astype(np.uint8)


def spread(code, sps, n, start, rate):
    pos = start + (np.arange(n) + 0.5) * (rate / sps)
    return (1.0 - 2.0 * code[np.floor(pos).astype(np.int64) % len(code)]).astype(np.complex64)


def dll_blocks(mk, sig, seed):
    whole = mk()
    y = whole.steps(sig)
    split, parts, at = mk(), [], 0
    r = np.random.default_rng(seed)
    while at < len(sig):
        k = int(r.choice([1, 2, 7, 8, 9, 15, 16, 17, 33, 1000, 5000]))
        parts.append(split.steps(sig[at:at + k])); at += k
    z = np.concatenate(parts)
    assert np.array_equal(y.view(np.uint64), z.view(np.uint64)), "dll split differs"
    assert split.get_state() == whole.get_state(), "dll split state differs"
    return y, whole.get_state(), np.array([whole.code_phase, whole.code_rate])


def with_aid(d, p):
    d.set_symbol_period(p)
    return d


noise = x * np.float32(2.0)
data = np.repeat(1 - 2.0 * rng.integers(0, 2, 200), 250).astype(np.float32)
for name, mk, sig in [
        ("dll_1", lambda: track.Dll(dcode), spread(dcode, 2, n, 0.3, 1.00002) + noise),
        ("dll_11", lambda: track.Dll(dcode, segments=11), spread(dcode, 2, n, 0.7, 0.99997) + noise),
        ("dll_4_aid", lambda: with_aid(track.Dll(dcode[:63], sps=4, segments=4), 10.0),
         spread(dcode[:63], 4, n, 0.1, 1.0001) * data[:n] + noise),
        ("dll_31_sps3", lambda: track.Dll(dcode[:31], sps=3, spacing=0.25, segments=3),
         spread(dcode[:31], 3, n, 5.5, 1.001) + noise),
        ("dll_7_sps1", lambda: track.Dll(dcode[:7], sps=1, spacing=1.5), x),
]:
    put(name, *dll_blocks(mk, sig.astype(np.complex64), len(name)))

# A code the caller keeps (the byte-reading kernel) against an owned one.
lib = ctypes.CDLL(track.__file__)
lib.dll_init.restype = ctypes.c_int
lib.dll_init.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t,
                         ctypes.c_double, ctypes.c_double, ctypes.c_double, ctypes.c_double]
lib.dll_steps.restype = ctypes.c_size_t
lib.dll_steps.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                          ctypes.c_size_t]
kept, buf = bytes(dcode), ctypes.create_string_buffer(4096)
assert lib.dll_init(buf, kept, 1023, 2, 0.0, 0.01, 0.707, 0.5) == 0
sig = (spread(dcode, 2, n, 0.3, 1.00002) + noise).astype(np.complex64)
got = np.zeros(n, np.complex64)
m = lib.dll_steps(ctypes.addressof(buf), sig.ctypes.data, n, got.ctypes.data, n)
assert np.array_equal(got[:m].view(np.uint64), track.Dll(dcode).steps(sig).view(np.uint64))
put("dll_kept_code", got[:m])

# Non-finite input part way (NaNs compared as one, as above).
for segs in (1, 11):
    sig = (spread(dcode, 2, n, 0.3, 1.0) + noise).astype(np.complex64)
    sig[30000:30003] = [np.inf, complex(0, -np.inf), np.nan]
    d = track.Dll(dcode, segments=segs)
    v = np.concatenate([d.steps(sig).view(np.float32).astype(np.float64),
                        [d.code_phase, d.code_rate]])
    put(f"dll_{segs}_nonfinite", np.where(np.isnan(v), np.nan, v))
print(json.dumps(out))
'''


def test_variants_give_the_baseline_bits(tmp_path):
    script = tmp_path / "digest.py"
    script.write_text(DIGEST)
    digests = {}
    for level in cpu_levels():
        r = subprocess.run([sys.executable, str(script), str(tmp_path)], capture_output=True,
                           text=True, env=env_for(level), timeout=300)
        assert r.returncode == 0, f"{level}: {r.stderr[-2000:]}"
        digests[level] = json.loads(r.stdout.strip().splitlines()[-1])
    base = digests["baseline"]
    for level, d in digests.items():
        differ = sorted(k for k in base if d[k] != base[k])
        assert not differ, f"{level} differs from baseline in {differ}"


# The suite's bit-exact checks, again with each lower variant forced (the
# normal run already takes the best this CPU has).
BIT_EXACT = ["test_ddc.py", "test_ddc_stages.py", "test_resamp.py", "test_rate_converter.py",
             "test_coding_conv.py", "test_coding_rs.py", "test_detection.py", "test_agc.py",
             "test_snr.py", "test_iqwriter.py", "test_iqsink.py", "test_dll.py"]


@pytest.mark.release_build
@pytest.mark.parametrize("level", ["baseline", "avx2"])
def test_bit_exact_suite_with_variant_forced(level):
    if level not in cpu_levels()[:-1]:
        pytest.skip(f"{level} is this CPU's own level or beyond it")
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider",
                        *[str(HERE / f) for f in BIT_EXACT]],
                       capture_output=True, text=True, env=env_for(level), cwd=HERE, timeout=900)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-2000:]
