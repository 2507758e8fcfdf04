"""track.Dll: the delay-locked code loop, its lock test, look-back, symbol
aid and state blob, against a naive reference, scipy and closed forms."""

import ctypes
import math
import re
import struct

import numpy as np
import pytest
from scipy import signal, stats

from conftest import load_cores
from tessora import detection, track

NULL_MSG = "dll_create returned NULL"


def make_code(length, seed=7):
    return np.random.default_rng(seed).integers(0, 2, length).astype(np.uint8)


def spread(code, sps, n, start=0.0, rate=1.0):
    """n samples of the rectangular-chip code whose sample k is centred on
    code position start + (k + 0.5) rate / sps."""
    pos = start + (np.arange(n) + 0.5) * (rate / sps)
    chips = 1.0 - 2.0 * code[np.floor(pos).astype(np.int64) % len(code)]
    return chips.astype(np.complex64)


def wrapped_error(est, true, length):
    return (est - true + length / 2) % length - length / 2


# ---------------------------------------------------------------------------
# Naive reference of the correlators, the epoch schedule, the discriminator,
# the loop update and the outputs (lock test and noise tap do not feed back).

class RefDll:
    def __init__(self, code, sps, segments=1, bn=0.01, zeta=0.707, spacing=0.5):
        self.code = [int(c) & 1 for c in code]
        self.L, self.sps, self.S = len(code), sps, segments
        self.N = self.L * sps
        lf = track.LoopFilter(bn, zeta, 1.0)
        self.kp, self.ki, self.integ = lf.kp, lf.ki, 0.0
        self.spacing = spacing
        self.phase = 0
        self.inc = int((1.0 / self.N) % 1.0 * 2**32)
        self.acc = {k: [np.float32(0), np.float32(0)] for k in "EPL"}
        self.seg = []          # (P, E, L) of the closed segments
        self.prev = None
        self.code_phase = 0.0
        self.g = 1.0 / self.N / self.L

    def rep(self, q):
        two = 2 * self.L
        u = math.fmod(2 * q - 0.5, two)
        if u < 0:
            u += two
        k = int(u)
        f = u - k
        s0 = -1.0 if self.code[k // 2] else 1.0
        s1 = -1.0 if self.code[0 if k + 1 == two else (k + 1) // 2] else 1.0
        return np.float32((1 - f) * s0 + f * s1)

    @staticmethod
    def mag(z):
        return float(np.sqrt(np.float32(z[0] * z[0] + z[1] * z[1])))

    def update(self, e):
        self.integ = self.ki * e + self.integ
        p = self.kp * e
        y = (1.0 / self.N) + (self.g * self.integ + self.g * p)
        f = y - math.floor(y)
        self.inc = 0 if not f * 2**32 > 0 else int(f * 2**32)

    @staticmethod
    def disc(e, l, den):
        me, ml = RefDll.mag(e), RefDll.mag(l)
        return min(1.0, max(-1.0, 0.5 * (me * me - ml * ml) / (den + 1e-12)))

    def step(self, x, out):
        L = self.L
        m = (self.phase + (self.inc >> 1)) & 0xFFFFFFFF
        s = m * 2.0**-32 * L
        qe = s + self.spacing
        qe = qe - L if qe >= L else qe
        ql = s - self.spacing
        ql = ql + L if ql < 0 else ql
        for key, q in (("E", qe), ("P", s), ("L", ql)):
            v = self.rep(q)
            a = self.acc[key]
            a[0] = np.float32(a[0] + np.float32(v * np.float32(x.real)))
            a[1] = np.float32(a[1] + np.float32(v * np.float32(x.imag)))
        nxt = self.phase + self.inc
        wrap = nxt >= 2**32
        self.phase = nxt & 0xFFFFFFFF
        self.code_phase = self.phase * 2.0**-32 * L
        if self.S == 1:
            if wrap:
                mp = self.mag(self.acc["P"])
                self.update(self.disc(self.acc["E"], self.acc["L"], mp * mp))
                q = np.float32(1.0 / self.N)
                out.append(complex(self.acc["P"][0] * q, self.acc["P"][1] * q))
                self.clear()
            return
        seg_chips = L / self.S
        while True:
            j = len(self.seg)
            last = j + 1 == self.S
            if not (wrap or (not last and self.code_phase >= (j + 1) * seg_chips)):
                break
            self.seg.append(tuple(tuple(self.acc[k]) for k in "PEL"))
            self.clear()
            if last:
                self.epoch_end(out)
                wrap = False

    def clear(self):
        for a in self.acc.values():
            a[0] = a[1] = np.float32(0)

    @staticmethod
    def csum(items):
        re_, im = np.float32(0), np.float32(0)
        for z in items:
            re_, im = np.float32(re_ + z[0]), np.float32(im + z[1])
        return (re_, im)

    def epoch_end(self, out):
        S, inv_n = self.S, 1.0 / self.N
        P = [s[0] for s in self.seg]
        E = [s[1] for s in self.seg]
        Lt = [s[2] for s in self.seg]
        prefix = [self.csum(P[:i + 1]) for i in range(S)]
        y, z = self.mag(prefix[-1]) * inv_n, 0
        if self.prev:
            pP, pE, pL = self.prev
            suffix = []
            run = (np.float32(0), np.float32(0))
            for k in range(S):
                run = (np.float32(pP[S - 1 - k][0] + run[0]),
                       np.float32(pP[S - 1 - k][1] + run[1]))
                suffix.append(run)
            for c in range(S - 1, 0, -1):
                w = self.csum([suffix[c - 1], prefix[S - 1 - c]])
                v = self.mag(w) * inv_n
                if v > y:
                    y, z = v, c
        if z == 0:
            se, sl = self.csum(E), self.csum(Lt)
        else:
            x = S - z
            pP, pE, pL = self.prev
            se = self.csum([self.csum(pE[x:]), self.csum(E[:x])])
            sl = self.csum([self.csum(pL[x:]), self.csum(Lt[:x])])
        ny = self.N * y
        self.update(self.disc(se, sl, ny * ny))
        seg_samples = self.N / S
        f = np.float32(1.0 / (seg_samples * y)) if y > 0 else np.float32(1.0 / seg_samples)
        for p in P:
            out.append(complex(np.float32(p[0] * f), np.float32(p[1] * f)))
        self.prev = (P, E, Lt)
        self.seg = []


@pytest.mark.parametrize("segments,sps,start", [(1, 2, 0.0), (1, 3, 0.3), (4, 2, 0.2),
                                                (3, 3, 0.0)])
def test_prompts_match_a_naive_reference_bit_for_bit(segments, sps, start):
    code = make_code(15)
    rng = np.random.default_rng(3)
    n = 15 * sps * 6 + 5
    x = spread(code, sps, n, start=start, rate=1.001)
    x = (x + 0.3 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)
    ref, want = RefDll(code, sps, segments), []
    for xi in x:
        ref.step(xi, want)
    d = track.Dll(code, sps=sps, segments=segments)
    got = d.steps(x)
    assert len(got) == len(want) > 0
    np.testing.assert_array_equal(got, np.array(want, np.complex64))
    assert d.code_phase == ref.code_phase


# ---------------------------------------------------------------------------
# Tracking

@pytest.mark.parametrize("segments", [1, 4])
def test_tracks_code_phase_and_rate_offset_at_low_snr(segments):
    """-10 dB per sample, a 0.3-chip start offset and a +20 ppm code rate:
    the loop pulls in and holds the code within 0.1 chip."""
    code, sps, rate = make_code(127), 4, 1.0 + 2e-5
    n_per, periods = 127 * sps, 1500
    rng = np.random.default_rng(11)
    n = n_per * periods
    sigma = math.sqrt(10 / 2)   # signal power 1, noise power 10
    x = spread(code, sps, n, start=0.3, rate=rate)
    x += (sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)
    d = track.Dll(code, sps=sps, segments=segments)
    errors, rates = [], []
    for k in range(0, periods, 10):
        d.steps(x[k * n_per:(k + 10) * n_per])
        true = (0.3 + (k + 10) * n_per * rate / sps) % 127
        errors.append(wrapped_error(d.code_phase, true, 127))
        rates.append(d.code_rate)
    tail = np.abs(errors[-50:])
    assert tail.mean() < 0.1 and tail.max() < 0.25, tail
    assert abs(np.mean(rates[-50:]) - rate) < 1e-5
    assert d.locked


def test_clean_code_gives_unit_prompts_and_nominal_rate():
    # Here the code boundary falls on a sample boundary: the lock jitter of a
    # few 1e-4 chip settles on one side of it (with some codes it settles
    # on the boundary itself and a sample swaps between successive periods).
    code = make_code(63, seed=1)
    d = track.Dll(code, sps=2)
    out = d.steps(np.tile(spread(code, 2, 126), 40))
    assert len(out) == 39 or len(out) == 40
    np.testing.assert_allclose(out.real[5:], 1.0, atol=1e-3)
    np.testing.assert_allclose(out.imag, 0.0, atol=1e-6)
    assert abs(d.code_rate - 1.0) < 1e-5


def test_segments_give_unit_partials_whatever_the_amplitude():
    code = make_code(64)
    for amp in (1.0, 0.01):
        d = track.Dll(code, sps=2, segments=4)
        out = d.steps(amp * np.tile(spread(code, 2, 128), 20))
        assert len(out) % 4 == 0 and len(out) >= 19 * 4
        np.testing.assert_allclose(np.abs(out[8:]), 1.0, atol=2e-3)


def test_clean_1023_chip_code_stays_locked_at_the_default_gains():
    """Mend: the integrator steers in chips like the proportional path. Before,
    it moved whole periods (code_len times too strong) and a 1023-chip loop
    started 0.1 chip off walked away within tens of periods."""
    code = make_code(1023, seed=1)
    sig = spread(code, 2, 2046)
    for segments in (1, 4):
        d = track.Dll(code, sps=2, segments=segments, init_chip=0.25)
        phases = []
        for _ in range(40):
            d.steps(np.tile(sig, 50))
            phases.append(wrapped_error(d.code_phase, 0.0, 1023))
        assert np.max(np.abs(phases)) < 0.1, phases
        assert abs(phases[-1]) < 1e-3
        assert abs(d.code_rate - 1.0) < 1e-5


@pytest.mark.parametrize("bad", [np.nan, np.inf, complex(0.0, -np.inf), 3e19])
def test_a_period_with_a_bad_sample_leaves_loop_and_lock_test_as_they_were(bad):
    """Mend: one NaN, infinite or overflowing sample made the discriminator
    NaN; the integrator, code_rate and the oscillator increment followed (no
    prompt ever again, code_phase frozen) while `locked` stayed True on a
    stale statistic. The period holding it now changes none of them."""
    code = make_code(31)
    d = track.Dll(code, sps=2)
    d.steps(spread(code, 2, 6201))
    # locked with a period ending on the last sample given: the next 62 make one
    sig = spread(code, 2, 62, start=6201 / 2)
    state = (d.code_rate, d.last_error, d.noise_est, d.lock_stat)
    d.take_error_mean()
    x = sig.copy()
    x[30] = bad
    out = d.steps(x)
    assert len(out) == 1 and not abs(out[0]) < 2     # NaN, or the huge prompt as computed
    assert (d.code_rate, d.last_error, d.noise_est, d.lock_stat) == state
    assert math.isnan(d.take_error_mean())          # no discriminator output counted
    stats_seen = set()
    out = []
    for _ in range(50):
        out.append(d.steps(np.tile(sig, 20)))
        stats_seen.add(d.lock_stat)
    out = np.concatenate(out)
    assert len(out) == 1000
    assert np.all(out.real > 0.98)                  # a sample may swap between periods
    assert d.locked and len(stats_seen) == 50       # the lock test goes on deciding
    assert abs(wrapped_error(d.code_phase, 0.5, 31)) < 0.01


@pytest.mark.parametrize("bad", [np.nan, 3e19])
def test_a_bad_sample_costs_only_its_own_partial(bad):
    """With segments the look-back now steers by the best window without the
    bad partial, so the other partials of that period keep their scale (they
    were scaled by 1/samples, or by 0 when the bad power overflowed)."""
    code = make_code(32)
    d = track.Dll(code, sps=2, segments=4)
    d.steps(0.01 * spread(code, 2, 3201))
    sig = 0.01 * spread(code, 2, 64, start=3201 / 2)   # one period, ending on its last sample
    x = sig.copy()
    x[40] = bad                        # in partial 2 of 4
    out = d.steps(x)
    assert len(out) == 4
    np.testing.assert_allclose(np.abs(out[[0, 1, 3]]), 1.0, atol=0.05)
    assert not abs(out[2]) < 2              # NaN, or the huge partial as computed
    out = d.steps(np.tile(sig, 20))
    assert len(out) == 80 and np.isfinite(out).all()
    np.testing.assert_allclose(np.abs(out), 1.0, atol=0.05)


@pytest.mark.parametrize("segments,aid", [(1, 0.0), (4, 0.0), (4, 8.0)])
def test_a_large_finite_sample_costs_the_lock_test_in_proportion_to_its_decades(segments, aid):
    """As documented: one large finite sample leaves the code where it was
    but inflates the noise reference, which then decays by 1 - alpha per
    look; the lock comes back once it has, 2 ln(10) / alpha looks later for
    each factor 10 in the sample's magnitude (alpha 1/1024 by default)."""
    code = make_code(31)
    periods_per_look = (aid or 1) / segments        # a partial, or a symbol window of aid partials
    block = np.tile(spread(code, 2, 62), int(20 * periods_per_look))    # about 20 looks

    def looks(d):
        return struct.unpack_from("<Q", d.get_state(), 528)[0]

    def looks_without_lock(amp):
        d, twin = (track.Dll(code, sps=2, segments=segments) for _ in range(2))
        twin_off = 0.0                          # how well the code is held without the sample
        for loop in (d, twin):
            if aid:
                loop.set_symbol_period(aid)
            for _ in range(20):
                loop.steps(block)
                twin_off = max(twin_off, abs(wrapped_error(loop.code_phase, 0.0, 31)))
        assert d.locked
        x = block.copy()
        x[7] = amp
        d.steps(x)
        twin.steps(block)
        start, dropped, off = looks(d), False, 0.0
        while looks(d) - start < 100000:
            d.steps(block)
            twin.steps(block)
            off = max(off, abs(wrapped_error(d.code_phase, 0.0, 31)))
            twin_off = max(twin_off, abs(wrapped_error(twin.code_phase, 0.0, 31)))
            if not d.locked:
                dropped = True
            elif dropped:
                assert off < twin_off + 1e-3
                return looks(d) - start
        raise AssertionError("the lock did not come back")

    per_decade = 2 * math.log(10) * 1024
    costs = [looks_without_lock(a) for a in (1e6, 1e7, 1e8)]
    for a, b in zip(costs, costs[1:]):
        assert b - a == pytest.approx(per_decade, abs=60)


def test_the_code_clock_steps_whole_increments_and_runs_slow_by_the_dropped_fraction():
    """As documented: the clock advances trunc(2^32 / N) per sample, N = sps
    code_len; with the loop frozen the code falls behind by the dropped
    fraction. 31 chips at 100,000 samples per chip: 2^32 / N = 1385.47, the
    clock is 3.4e-4 slow, 0.0106 chip per period."""
    n = 31 * 100000
    inc = 2**32 // n
    d = track.Dll(make_code(31), sps=100000, bn=0.0)
    d.steps(np.zeros(n, np.complex64))
    assert d.code_phase == pytest.approx(inc * n * 31 / 2**32, abs=1e-9)
    assert 31 - d.code_phase == pytest.approx(31 * (2**32 / n - inc) / (2**32 / n), rel=1e-6)


# ---------------------------------------------------------------------------
# Lock statistic

def test_lock_statistic_on_noise_follows_its_chi_square_law():
    """On noise alone R^2 = 2 sum|p|^2 / E|o|^2 is chi-square with 2 n_looks
    degrees of freedom; the declared rate matches pfa."""
    n_looks, pfa = 4, 0.05
    code, sps = make_code(255), 2
    n_per = 255 * sps
    d = track.Dll(code, sps=sps)
    d.configure_lock(pfa, n_looks)
    thresh = detection.det_threshold_noncoherent(pfa, n_looks)
    rng = np.random.default_rng(5)
    block = n_per * n_looks
    stats_r = []
    for k in range(4600):
        x = (rng.standard_normal(block) + 1j * rng.standard_normal(block)).astype(np.complex64)
        d.steps(x)
        if k >= 600:   # the noise reference has settled
            stats_r.append(d.lock_stat)
    # The reference is an average over ~1000 looks: its few-percent spread
    # widens the law a little, well inside what the test resolves.
    r2 = np.square(stats_r)
    assert stats.kstest(r2, stats.chi2(2 * n_looks).cdf).pvalue > 1e-4
    rate = np.mean(np.array(stats_r) > thresh)
    assert abs(rate - pfa) < 0.015, rate
    assert not d.locked


M_SEQUENCE_31 = signal.max_len_seq(5)[0].astype(np.uint8)


def noise_decisions(d, sps, segments, count, seed):
    """The lock statistics of `count` successive decisions of d (20 looks each)
    on unit-power complex white noise, once the noise reference has settled."""
    rng = np.random.default_rng(seed)
    epochs = max(1, 8 // segments)          # at most 8 looks per block: one decision at most
    block = len(M_SEQUENCE_31) * sps * epochs
    warm_blocks = 1200 // (epochs * segments)
    found, last, blocks = [], None, 0
    while len(found) < count:
        x = rng.standard_normal((64 * block, 2), dtype=np.float32) * np.float32(math.sqrt(0.5))
        x = x.view(np.complex64).ravel()
        for k in range(64):
            d.steps(x[k * block:(k + 1) * block])
            blocks += 1
            if d.lock_stat != last:
                last = d.lock_stat
                if blocks > warm_blocks:
                    found.append(last)
    return np.array(found[:count])


@pytest.mark.parametrize("sps,segments,bn", [
    (1, 1, 0.01), (2, 1, 0.01), (4, 1, 0.01),
    (2, 4, 0.01),       # partial looks of 15 or 16 samples
    (1, 1, 0.0),        # the loop frozen: the fractional code phase stays put
])
def test_lock_statistic_on_noise_is_chi_square_at_any_samples_per_chip(sps, segments, bn):
    """Mend: R^2 on noise follows chi-square with 2 n_looks degrees of freedom
    with the loop running. At one sample per chip the replica's energy over a
    look follows the fractional code phase (a sample near a chip change sees
    the ramp), which the loop moves; the noise reference averages ~1000 looks,
    so R^2 had a variance of ~170 instead of 80 and 2.4% false alarms at pfa
    1e-3. Each look's power is now referred to its replica's energy."""
    n_looks, pfa = 20, 0.01
    d = track.Dll(M_SEQUENCE_31, sps=sps, segments=segments, bn=bn)
    r = noise_decisions(d, sps, segments, 4000, seed=sps + 10 * segments)
    law = stats.chi2(2 * n_looks)
    assert stats.kstest(r * r, law.cdf).pvalue > 1e-3, (np.mean(r * r), np.var(r * r))
    false_alarms = np.mean(r > math.sqrt(law.isf(pfa)))
    assert pfa / 2 <= false_alarms <= 2 * pfa, false_alarms


@pytest.mark.parametrize("init_chip", [0.0, 0.25, 0.5])
def test_noise_reference_is_the_power_of_a_full_energy_replica(init_chip):
    """With the loop frozen at 1 sample per chip, samples at chip centres
    (init_chip 0) see a replica of +-1, samples on chip boundaries (0.5) see 0
    wherever the chip changes: 15 of 31 samples of the m-sequence carry energy.
    Referred to the replica's energy, a look's noise power is sigma^2 / N for
    every phase (before, it followed the energy: 15/31 of that at 0.5)."""
    d = track.Dll(M_SEQUENCE_31, sps=1, bn=0.0, init_chip=init_chip)
    rng = np.random.default_rng(4)
    x = rng.standard_normal((31 * 6000, 2), dtype=np.float32).view(np.complex64).ravel()
    d.steps(x)                                   # E|x|^2 = 2
    assert d.noise_est == pytest.approx(2.0 / 31, rel=0.1)


def aid_noise_decisions(sps, segments, period, count, seed):
    """The lock statistics of `count` successive decisions (20 looks, one per
    symbol window) of a 127-chip loop with the symbol-period aid, on unit-power
    complex white noise once the noise reference has settled. They are read
    from the loop's "lock" probe, written at every period's end."""
    from tessora.telemetry import Telemetry
    code = make_code(127, seed=3)
    d = track.Dll(code, sps=sps, segments=segments)
    d.set_symbol_period(period)
    tlm = Telemetry(1 << 16)
    d.set_telemetry(tlm, "c")
    rng = np.random.default_rng(seed)
    block = 127 * sps * 64
    found, last = [], 0.0
    while len(found) < count + 60:                  # 60 decisions: ~1200 looks of warm-up
        x = rng.standard_normal((block, 2), dtype=np.float32) * np.float32(math.sqrt(0.5))
        d.steps(x.view(np.complex64).ravel())
        for v in tlm.read_by_probe()["c.lock"][1]:
            if v != last:
                found.append(float(v))
                last = v
    return np.array(found[60:60 + count])


@pytest.mark.parametrize("sps,segments,period", [(1, 4, 8.0), (2, 4, 8.0), (4, 4, 8.0),
                                                 (1, 8, 5.5)])
def test_lock_statistic_on_noise_is_chi_square_with_the_symbol_aid(sps, segments, period):
    """Mend: with the aid each look is a symbol window summed from partials.
    Its power followed the replica's energy over the window (the ramps between
    chips, most at one sample per chip), and the window taken was chosen after
    its own energy had counted for its hypothesis, so strong windows were
    favoured: at one sample per chip R^2 had a variance of ~190 against 80 and
    7% false alarms at pfa 0.01 (23x at 1e-3), at 2 and 4 samples per chip
    1.6x at 0.01 with the mean 4% high. Windows are now referred to their
    replicas' energy and claimed by the hypothesis known as they begin."""
    n_looks, pfa = 20, 0.01
    r = aid_noise_decisions(sps, segments, period, 4000, seed=sps + 10 * segments)
    law = stats.chi2(2 * n_looks)
    assert stats.kstest(r * r, law.cdf).pvalue > 1e-3, (np.mean(r * r), np.var(r * r))
    false_alarms = np.mean(r > math.sqrt(law.isf(pfa)))
    assert pfa / 2 <= false_alarms <= 2 * pfa, false_alarms


def test_lock_statistic_holds_between_decisions_and_declares_on_signal():
    code = make_code(127)
    sig = spread(code, 2, 254)
    d = track.Dll(code, sps=2)
    seen, epochs = [], 0
    for _ in range(90):
        epochs += len(d.steps(sig))
        seen.append((epochs // 20, d.lock_stat))
    # 20 looks (epochs) per decision: the statistic moves only when a block of
    # 20 completes.
    for (b0, r0), (b1, r1) in zip(seen, seen[1:]):
        assert (r1 != r0) == (b1 != b0)
    assert d.locked and d.lock_stat > detection.det_threshold_noncoherent(0.001, 20)


def test_lock_configuration_messages_and_verify():
    d = track.Dll(make_code(63))
    for bad in (0.0, 1.0, float("nan")):
        with pytest.raises(ValueError, match=re.escape("configure_lock failed (rc=-4)")):
            d.configure_lock(bad, 10)
    with pytest.raises(ValueError, match=re.escape("set_lock_verify failed (rc=-4)")):
        d.set_lock_verify(0, 2)
    d.set_lock_verify(1, 1)
    d.configure_lock_raw(1.0, 0.5, 3, 0.01, 1, 1)
    assert d.lock_stat == 0.0 and d.noise_est == 0.0 and d.locked is False


# ---------------------------------------------------------------------------
# Segment schedule, output bound and wraps

def _split_run(d, x, rng):
    outs, i = [], 0
    while i < len(x):
        k = int(rng.integers(1, 40))
        outs.append(d.steps(x[i:i + k]))
        i += k
    return np.concatenate(outs)


@pytest.mark.parametrize("segments,aid", [(1, 0.0), (4, 0.0), (3, 0.0), (4, 7.2), (5, 12.5)])
def test_random_splits_give_the_same_partials_and_state(segments, aid):
    code, sps = make_code(31), 2
    rng = np.random.default_rng(segments)
    n = 62 * 30 + 17
    x = spread(code, sps, n, start=0.4, rate=0.9995)
    x = (x + 0.5 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)
    whole = track.Dll(code, sps=sps, segments=segments)
    split = track.Dll(code, sps=sps, segments=segments)
    if aid:
        whole.set_symbol_period(aid)
        split.set_symbol_period(aid)
    want = whole.steps(x)
    got = _split_run(split, x, rng)
    np.testing.assert_array_equal(got, want)
    assert split.get_state() == whole.get_state()


def test_short_blocks_keep_every_partial():
    """Mend: with several segments all partials of a period come out on its
    last sample; a bound of the input length dropped them in short blocks."""
    code = make_code(16)
    x = np.tile(spread(code, 2, 32), 10)
    d = track.Dll(code, sps=2, segments=8)
    got = np.concatenate([d.steps(x[i:i + 1]) for i in range(len(x))])
    assert len(got) == len(track.Dll(code, sps=2, segments=8).steps(x)) >= 9 * 8
    assert d.steps_max_out() == 0 and d.steps_max_out(1) == 8
    assert d.steps_max_out(1000) >= 1000 // 32 * 8 + 8
    assert track.Dll(code, sps=2).steps_max_out(1000) == 1000
    with pytest.raises(ValueError, match=re.escape("out has 4 elements, need >= 8")):
        d.steps(x[:1], out=np.zeros(4, np.complex64))


def test_a_wrap_closes_the_segments_still_open():
    """Mend: two samples per period and four segments: the phase steps from
    half a period straight to the wrap, past the last thresholds; the wrap must
    close them or the loop never updates again."""
    d = track.Dll([0, 1], sps=1, segments=4)
    x = np.tile(np.array([1, -1], np.complex64), 50)
    out = d.steps(x)
    assert len(out) == 4 * 50 > len(x)
    assert np.isfinite(d.take_error_mean())


def test_code_phase_puts_across_the_wrap():
    code = make_code(32)
    sig = np.tile(spread(code, 2, 64), 4)
    d = track.Dll(code, sps=2)
    d.steps(sig[:40])
    d.set_code_phase(1.0)                  # forward across the wrap: close on the next sample
    assert len(d.steps(sig[:1])) == 1
    d = track.Dll(code, sps=2)
    d.steps(sig[:10])
    d.set_code_phase(30.0)                 # backward across the wrap: drop to the next wrap
    assert len(d.steps(sig[:4])) == 0      # wraps here, the partial epoch is dropped
    assert len(d.steps(sig[:64])) == 1


# ---------------------------------------------------------------------------
# Symbol-period aid, look-back

def test_symbol_period_sizes_and_refusals():
    d = track.Dll(make_code(64), segments=4)
    assert d.symbol_window == 0
    d.set_symbol_period(7.2)
    assert d.symbol_window == 6
    # the aid arrays: four rings and the hypothesis energies, then the
    # replica energies of the partials in the rings
    assert d.state_bytes() == 704 + 48 * 4 + 8 * (8 + 4 * 32) + 8 * 32
    for bad in (1.5, float("nan"), 2.0**21):
        with pytest.raises(ValueError, match=re.escape("set_symbol_period failed (rc=-4)")):
            d.set_symbol_period(bad)
    d.set_symbol_period(0)
    assert d.symbol_window == 0 and d.state_bytes() == 704 + 48 * 4
    with pytest.raises(ValueError, match=re.escape("set_symbol_period failed (rc=-4)")):
        track.Dll(make_code(64)).set_symbol_period(8.0)


def test_switching_the_aid_keeps_the_code_rate():
    code = make_code(31)
    d = track.Dll(code, sps=2, segments=4)
    d.steps(spread(code, 2, 62 * 200, rate=1.0003))
    before = d.code_rate
    d.set_symbol_period(10.0)
    assert d.code_rate == before
    d.steps(spread(code, 2, 62, start=200 * 31 * 1.0003, rate=1.0003)[:1])
    d.set_symbol_period(0)
    d.steps(np.zeros(1, np.complex64))
    assert abs(d.code_rate - before) < 1e-4


def test_aid_tracks_data_modulated_code():
    """Data symbols of 2.5 periods (10 partials at 4 segments) on a code whose
    rate is 100 ppm fast: with the aid steering once per symbol window the
    loop follows the code through the data transitions."""
    code, sps, segments, rate = make_code(63), 4, 4, 1.0 + 1e-4
    n_sym, sym_samples = 300, int(2.5 * 252)
    rng = np.random.default_rng(9)
    data = np.repeat(1 - 2.0 * rng.integers(0, 2, n_sym), sym_samples)
    x = (spread(code, sps, len(data), start=0.1, rate=rate) * data).astype(np.complex64)
    d = track.Dll(code, sps=sps, segments=segments)
    d.set_symbol_period(10.0)
    out = d.steps(x)
    true = (0.1 + len(data) * rate / sps) % 63
    assert abs(wrapped_error(d.code_phase, true, 63)) < 0.1
    # the code drifted 12 chips: following it means the rate was learned
    # the partials carry the data at about unit magnitude (less where a
    # symbol transition falls inside a partial)
    assert abs(np.median(np.abs(out[-200:])) - 1.0) < 0.1
    assert np.isfinite(d.take_error_mean())


def _lookback_oracle(n, loss_db):
    if n == 0:
        return 1
    target = math.ceil(n * (1 - 10 ** (-loss_db / 10)))
    divisors = [i for i in range(1, n + 1) if n % i == 0]
    best = min(divisors, key=lambda i: (abs(i - target), i))
    return n // best


@pytest.fixture(scope="module")
def cores():
    vp, sz, dbl, i32 = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_double, ctypes.c_int
    return load_cores("track", {
        "dll_lookback_segments": (sz, [sz, dbl]),
        "dll_create": (vp, [ctypes.c_char_p, sz, sz, sz, dbl, dbl, dbl, dbl]),
        "dll_destroy": (None, [vp]),
        "dll_lock_epoch": (dbl, [vp]),
        "dll_take_error": (ctypes.c_uint64, [vp, ctypes.POINTER(dbl)]),
        "dll_take_error_mean": (dbl, [vp]),
        "dll_hold_here": (None, [vp]),
        "dll_set_coast": (None, [vp, i32]),
        "dll_set_rate_aid": (None, [vp, dbl]),
        "dll_steps": (sz, [vp, vp, sz, vp, sz]),
        "dll_reset": (None, [vp]),
        "dll_get_code_rate": (dbl, [vp]),
        "dll_get_last_error": (dbl, [vp]),
        "dll_state_bytes": (sz, [vp]),
        "dll_get_state": (i32, [vp, vp, sz]),
        "dll_set_state": (i32, [vp, ctypes.c_char_p, sz]),
        "dll_init": (i32, [vp, ctypes.c_char_p, sz, sz, dbl, dbl, dbl, dbl]),
    })


def test_lookback_segments_match_a_divisor_search(cores):
    assert cores.dll_lookback_segments(1023, 1.0) == 11
    assert cores.dll_lookback_segments(0, 1.0) == 1
    for n in (1, 2, 7, 12, 60, 97, 1023, 2046, 4096):
        for loss in (0.1, 0.5, 1.0, 3.0):
            assert cores.dll_lookback_segments(n, loss) == _lookback_oracle(n, loss), (n, loss)


def test_noise_tap_offset_stays_outside_the_guard(cores):
    for length, expect_zero in ((6, True), (64, False)):
        code = bytes(make_code(length))
        h = cores.dll_create(code, length, 2, 1, 0.0, 0.01, 0.707, 0.5)
        offs = [cores.dll_lock_epoch(h) for _ in range(200)]
        cores.dll_destroy(h)
        if expect_zero:
            assert set(offs) == {0.0}
        else:
            assert min(offs) >= 3 and max(offs) < length - 3
            assert all(o == int(o) for o in offs) and len(set(offs)) > 20


def test_coast_holds_the_rate_and_errors_still_count(cores):
    code = make_code(31)
    h = cores.dll_create(bytes(code), 31, 2, 1, 0.0, 0.01, 0.707, 0.5)
    x = spread(code, 2, 62 * 100, rate=1.0004)
    cores.dll_steps(h, x.ctypes.data, len(x), None, 0)
    cores.dll_hold_here(h)
    rate = cores.dll_get_code_rate(h)
    cores.dll_take_error(h, None)
    cores.dll_set_coast(h, 1)
    y = spread(code, 2, 62 * 20, rate=1.01)
    cores.dll_steps(h, y.ctypes.data, len(y), None, 0)
    assert cores.dll_get_code_rate(h) == rate
    total = ctypes.c_double()
    assert cores.dll_take_error(h, ctypes.byref(total)) >= 19
    assert math.isnan(cores.dll_take_error_mean(h))
    cores.dll_destroy(h)


def test_init_refuses_bad_parameters_and_runs_in_place(cores):
    buf = ctypes.create_string_buffer(688)
    code = bytes(make_code(31))
    assert cores.dll_init(buf, code, 31, 2, 0.0, 0.01, 0.707, float("nan")) == -4
    assert cores.dll_init(buf, code, 31, 2, 0.0, 0.01, 0.707, 0.5) == 0
    x = np.tile(spread(make_code(31), 2, 62), 3)
    out = np.zeros(8, np.complex64)
    assert cores.dll_steps(ctypes.addressof(buf), x.ctypes.data, len(x), out.ctypes.data, 8) >= 2



@pytest.mark.parametrize("length,sps,spacing,rate", [
    (1023, 2, 0.5, 1.00003), (31, 3, 0.25, 0.999), (7, 1, 1.5, 1.01), (2, 5, 1.0, 1.0),
    (100, 2, 0.0, 1.0 + 1 / 3), (63, 2, 0.3, 1.0002),
    (2**19, 1, 0.5, 0.9999), (2**19 + 1, 1, 0.5, 1.0001)])
def test_kept_code_and_owned_code_give_the_same_bits(cores, length, sps, spacing, rate):
    """An owned code is read through its sign-pair table (vector gathers where
    the CPU has them), a code the caller keeps byte by byte: outputs and state
    are the same bits, whatever the level chosen. The vector forms take the
    other taps' fractions from the prompt's where they are exact: codes up to
    2^19 chips, early and late only at whole half chips of spacing."""
    code = make_code(length, seed=length)
    rng = np.random.default_rng(length)
    n = max(5000, length * sps + 1000)
    x = spread(code, sps, n, start=0.3, rate=rate)
    x = (x + 0.7 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)
    kept = bytes(code)
    buf = ctypes.create_string_buffer(688)
    assert cores.dll_init(buf, kept, length, sps, 0.0, 0.01, 0.707, spacing) == 0
    got = np.zeros(n, np.complex64)
    m = cores.dll_steps(ctypes.addressof(buf), x.ctypes.data, n, got.ctypes.data, n)
    d = track.Dll(code, sps=sps, spacing=spacing)
    want = d.steps(x)
    assert m == len(want) > 0
    np.testing.assert_array_equal(got[:m].view(np.uint64), want.view(np.uint64))
    state = ctypes.create_string_buffer(d.state_bytes())
    assert cores.dll_get_state(ctypes.addressof(buf), state, len(state)) == 0
    assert state.raw == d.get_state()

# ---------------------------------------------------------------------------
# Creation, reset and state

@pytest.mark.parametrize("kwargs", [
    dict(spacing=float("nan")), dict(spacing=float("inf")), dict(spacing=-0.1),
    dict(spacing=1e300), dict(spacing=16.0), dict(segments=0), dict(segments=2**20 + 1),
    dict(sps=2**32), dict(init_chip=float("inf")), dict(bn=float("nan")),
])
def test_creation_refusals(kwargs):
    """Mend: spacing is checked (NaN, infinite, negative or beyond half the
    code read outside it); sizes whose products overflow are refused."""
    with pytest.raises(MemoryError, match=re.escape(NULL_MSG)):
        track.Dll(make_code(31), **kwargs)


def test_creation_edges():
    with pytest.raises(MemoryError, match=re.escape(NULL_MSG)):
        track.Dll(np.zeros(0, np.uint8))
    d = track.Dll(make_code(31), spacing=15.5)
    assert d.steps(np.ones(200, np.complex64)).dtype == np.complex64
    d = track.Dll(np.arange(31) % 2, sps=0)
    assert len(d.steps(np.ones(31 * 3, np.complex64))) >= 2


CODE_01 = make_code(31, seed=5)
CODE_PM = 1 - 2 * CODE_01.astype(np.int8)       # the same chips written +1/-1


@pytest.mark.parametrize("code", [
    CODE_01, CODE_01.astype(np.int64), CODE_01.astype(np.int8), CODE_01.astype(np.uint64),
    CODE_01.astype(bool), CODE_01.astype(np.float32), CODE_01.astype(np.float64),
    CODE_01.astype(">i4"), CODE_01.tolist(), CODE_01.reshape(1, 31), CODE_01.astype(object),
    np.repeat(CODE_01, 2).astype(np.int16)[::2], CODE_01.astype(str),
], ids=["uint8", "int64", "int8", "uint64", "bool", "float32", "float64", "big-endian", "list",
        "2-d", "object", "strided", "text"])
def test_zero_one_codes_of_any_dtype_give_the_same_loop(code):
    """0/1 codes keep working as before, whatever their dtype or layout."""
    x = (spread(CODE_01, 2, 62 * 30, start=0.4) + 0.5 * np.exp(1j * np.arange(62 * 30))).astype(
        np.complex64)
    want = track.Dll(CODE_01, sps=2)
    d = track.Dll(code, sps=2)
    np.testing.assert_array_equal(d.steps(x).view(np.uint64), want.steps(x).view(np.uint64))
    assert d.get_state() == want.get_state()


@pytest.mark.parametrize("code,bad,index", [
    (CODE_PM, -1, 0),                                     # the usual form: every chip was -1
    (CODE_PM.astype(np.float64), -1.0, 0),
    (CODE_PM.tolist(), -1, 0),
    (np.array([-1], np.int8), -1, 0),
    (np.array([0, 1, 2, 1], np.uint8), 2, 2),             # bit 0 clear: was taken as +1
    (np.array([0, 1, 1, 3], np.uint8), 3, 3),             # bit 0 set: was taken as -1
    (np.array([1, 0, 256], np.int64), 256, 2),            # wrapped to 0 by the byte conversion
    (np.array([0.0, 0.5, 1.0]), 0.5, 1),
    (np.array([0.0, 1.0, np.nan]), np.nan, 2),
])
def test_codes_other_than_zero_one_are_refused_with_the_convention(code, bad, index):
    """Mend: the byte conversion kept bit 0 of each value, so a +1/-1 code
    became all -1 chips and the loop never locked, silently."""
    msg = (f"code values must be 0 or 1 (0 is chip +1, 1 is chip -1), got {bad} at index {index}; "
           "a +1/-1 code c converts with (1 - c) // 2")
    with pytest.raises(ValueError, match=re.escape(msg)):
        track.Dll(code)


def test_a_plus_minus_one_code_converted_as_the_message_says_tracks_its_signal():
    chips = 1 - 2 * make_code(63, seed=8).astype(np.int8)       # +1/-1, as a signal carries them
    pos = 0.2 + (np.arange(126 * 100) + 0.5) / 2
    x = chips[np.floor(pos).astype(np.int64) % 63].astype(np.complex64)
    d = track.Dll((1 - chips) // 2, sps=2)
    out = d.steps(x)
    np.testing.assert_allclose(out.real[10:], 1.0, atol=0.05)
    assert d.locked


def test_reset_reproduces_outputs_and_keeps_configuration():
    code = make_code(31)
    rng = np.random.default_rng(2)
    x = (spread(code, 2, 62 * 20, start=0.3) + 0.4 * rng.standard_normal(62 * 20)).astype(
        np.complex64)
    d = track.Dll(code, sps=2, segments=4)
    d.configure_lock(0.01, 7)
    d.set_rate_aid(1e-4)
    first = d.steps(x)
    d.reset()
    np.testing.assert_array_equal(d.steps(x), first)
    errs = d.take_error_mean()
    assert np.isfinite(errs)


def test_state_round_trip_continues_identically():
    code = make_code(31)
    x = spread(code, 2, 62 * 12, start=0.3, rate=1.0002)
    for segments, aid in ((1, 0.0), (4, 0.0), (4, 9.0)):
        d = track.Dll(code, sps=2, segments=segments)
        if aid:
            d.set_symbol_period(aid)
        d.steps(x[:500])
        blob = d.get_state()
        want = d.steps(x[500:])
        e = track.Dll(code, sps=2, segments=segments)
        if aid:
            e.set_symbol_period(aid)
        e.set_state(blob)
        np.testing.assert_array_equal(e.steps(x[500:]), want)
        assert e.get_state() == d.get_state()


@pytest.mark.parametrize("taken, twin", [(9.0, 0.0), (0.0, 9.0), (9.0, 4.0)],
                         ids=["aid-on-into-off", "aid-off-into-on", "other-period"])
def test_state_needs_the_same_symbol_period_aid(taken, twin):
    """As set_state's docstring says: a blob restores only where
    set_symbol_period() set the same aid first."""
    code = make_code(31)
    d = track.Dll(code, sps=2, segments=4)
    e = track.Dll(code, sps=2, segments=4)
    for loop, period in ((d, taken), (e, twin)):
        if period:
            loop.set_symbol_period(period)
    d.steps(spread(code, 2, 62 * 4, start=0.3))
    before = e.get_state()
    with pytest.raises(ValueError, match="^(state blob size mismatch|set_state rejected the blob)$"):
        e.set_state(d.get_state())
    assert e.get_state() == before
    assert "set_symbol_period()" in track.Dll.set_state.__doc__


AID_CODE = make_code(31, seed=11)
# Steps of a history: a number switches the aid to that period (0 or less:
# off), "run" steps a block, and the rest configure the lock test, the rate
# aid or the code phase.
AID_STEPS = {
    "lock": lambda d: d.configure_lock(0.01, 7),
    "verify": lambda d: d.set_lock_verify(3, 1),
    "raw": lambda d: d.configure_lock_raw(6.0, 5.0, 4, 0.01, 2, 3),
    "rate": lambda d: d.set_rate_aid(2e-4),
    "put": lambda d: d.set_code_phase(29.5),
}


def _aid_history(segments, steps, seed):
    d = track.Dll(AID_CODE, 4, segments=segments)
    rng = np.random.default_rng(seed)
    for k, step in enumerate(steps):
        if step == "run":
            n = 512 + 37 * k
            x = rng.standard_normal(n) + 1j * rng.standard_normal(n)
            d.steps((x + 0.6 * spread(AID_CODE, 4, n, start=3.3)).astype(np.complex64))
        elif isinstance(step, str):
            AID_STEPS[step](d)
        elif step > 0 and segments < 2:
            with pytest.raises(ValueError, match=re.escape("set_symbol_period failed (rc=-4)")):
                d.set_symbol_period(step)
        else:
            d.set_symbol_period(step)
    return d


def _readable(d):
    """Everything the object reports, floats by their bits."""
    got = {name: getattr(d, name) for name in dir(track.Dll)
           if not name.startswith("_") and not callable(getattr(track.Dll, name))}
    got["steps_max_out"] = d.steps_max_out(1000)
    got["take_error_mean"] = d.take_error_mean()
    return {k: struct.pack("<d", v) if isinstance(v, float) else v for k, v in got.items()}


@pytest.mark.parametrize("segments,steps,then", [
    (1, ["run"], [0, 3.0]),                                # never on
    (1, ["run", 3.0, "run", 0, "run"], [3.0, 0]),          # one segment refuses the aid
    (4, ["run", "run"], [5.5, 0]),                         # never on
    (4, [3.0, "run", 0], [5.5, 0]),                        # on, then off
    (4, [3.0, "run", 5.5, "run", 0], [3.0, 0]),
    (4, ["run", 0, "run", 3.0, "run"], [0, 7.2]),          # off, then on
    (4, [3.0, "run", 7.2, "run"], [3.0, 0]),               # on again with another period
    (4, ["lock", "run", 3.0, "run", "verify", "run", 0, "run"], [5.5, 0]),
    (4, [5.5, "raw", "run", "rate", "run", 0, "put", "run"], [0, 3.0]),
    (31, ["lock", "run", 12.5, "run", 0], [40.0, 0]),       # a partial per chip: look-back
    (31, [40.0, "run", "verify", "run"], [0, 12.5]),
], ids=["1-never", "1-refused", "never", "on-off", "3-5.5-off", "off-on", "on-on", "lock-on-off",
        "raw-rate-put", "31-lock-on-off", "31-on-verify"])
def test_own_blob_restores_after_any_aid_history(segments, steps, then):
    """Mend: a loop whose symbol-period aid had been on and was off again
    refused its own blob. Its own blob restores, into itself and into a twin
    built alike (aid set as the blob's), and all three go on bit for bit
    through further blocks and further switches of the aid."""
    switches = [s for s in steps if not isinstance(s, str)]
    period = switches[-1] if switches and switches[-1] > 0 and segments > 1 else 0
    for seed in range(3):
        orig = _aid_history(segments, steps, seed)
        same = _aid_history(segments, steps, seed)
        blob = same.get_state()
        assert blob == orig.get_state()
        same.set_state(blob)
        twin = track.Dll(AID_CODE, 4, segments=segments)
        if period > 0:
            twin.set_symbol_period(period)
        twin.set_state(blob)
        loops = (orig, same, twin)
        assert [d.get_state() for d in loops] == [blob] * 3
        tail = ["run"] + [s for p in then for s in (p, "run")]
        rng = np.random.default_rng(100 + seed)
        for step in tail:
            if step == "run":
                x = (rng.standard_normal(700) + 1j * rng.standard_normal(700)).astype(np.complex64)
                x += 0.6 * spread(AID_CODE, 4, 700, start=8.1)
                outs = [d.steps(x).tobytes() for d in loops]
                assert outs[1] == outs[2] == outs[0]
            elif step > 0 and segments < 2:
                for d in loops:
                    with pytest.raises(ValueError):
                        d.set_symbol_period(step)
            else:
                for d in loops:
                    d.set_symbol_period(step)
            views = [_readable(d) for d in loops]
            assert views[1] == views[2] == views[0]
        assert same.get_state() == twin.get_state() == orig.get_state()


def _patched(blob, offset, fmt, value):
    b = bytearray(blob)
    struct.pack_into(fmt, b, offset, value)
    return bytes(b)


@pytest.mark.parametrize("segments,aid,offset,fmt,value", [
    (4, 0.0, 368, "<Q", 4),                 # seg_index == segments
    (4, 7.2, 600, "<Q", 8),                 # best_hyp == n_hyp
    (4, 7.2, 576, "<Q", 32),                # symbol_window beyond the ring
    (4, 7.2, 568, "<d", 9.5),               # symbol period that does not give n_hyp
    (4, 0.0, 592, "<Q", 32),                # aid sizes in a loop without the aid
    (1, 0.0, 344, "<Q", 2),                 # segments of another loop, same size
    (1, 0.0, 96, "<Q", 63),                 # code_len of another loop
    (1, 0.0, 104, "<Q", 3),                 # sps of another loop
    (1, 0.0, 456, "<d", 31.0),              # noise tap beyond the code
    (1, 0.0, 456, "<d", float("nan")),
    (1, 0.0, 456, "<d", 7.5),               # the noise tap sits a whole number of chips off
    (1, 0.0, 152, "<d", float("inf")),      # spacing
    (1, 0.0, 464, "<d", 1e300),             # noise guard
    (4, 7.2, 608, "<Q", 1 << 62),           # partial count past exact doubles: the search hung
    (4, 7.2, 616, "<Q", 1 << 40),           # last window ending after the partials seen
    (1, 0.0, 452, "<f", -1.0),              # noise replica energy of the look in progress
    (4, 0.0, 476, "<f", float("nan")),      # prompt replica energy
    (4, 7.2, 84, "<I", 7),                  # aid window claimed longer than its 6 partials
    (4, 0.0, 84, "<I", 1),                  # aid window claimed without the aid
    (4, 0.0, 584, "<Q", 3),                 # hypotheses without the aid
    (4, 0.0, 576, "<Q", 2),                 # an aid window without the aid
    (4, 7.2, -8, "<f", -1.0),               # replica energy of a partial in the rings
    (4, 7.2, -4, "<f", float("inf")),
])
def test_restored_indices_and_sizes_are_checked(segments, aid, offset, fmt, value):
    """Mend: a blob whose indices or sizes do not fit this loop is refused,
    and the loop is left as it was."""
    d = track.Dll(make_code(31), sps=2, segments=segments)
    if aid:
        d.set_symbol_period(aid)
    d.steps(np.ones(300, np.complex64))
    blob = d.get_state()
    with pytest.raises(ValueError, match=re.escape("set_state rejected the blob")):
        d.set_state(_patched(blob, offset % len(blob), fmt, value))
    assert d.get_state() == blob


def test_a_claimed_window_must_start_at_a_partial_seen():
    d = track.Dll(make_code(31), sps=2, segments=4)
    d.set_symbol_period(7.2)
    blob = d.get_state()                      # nothing seen yet
    d.set_state(_patched(blob, 84, "<I", 6))   # a window starting with the next partial
    with pytest.raises(ValueError, match=re.escape("set_state rejected the blob")):
        d.set_state(_patched(blob, 84, "<I", 5))


def _as_version_13(blob, aid_ring):
    """The blob as the layout before the aid kept its partials' replica
    energies: version 13, without them, the claimed window's word padding."""
    b = bytearray(blob[:len(blob) - 8 * aid_ring])
    struct.pack_into("<HBBQ", b, 4, 13, 1, 0, len(b))
    struct.pack_into("<I", b, 84, 0)
    return bytes(b)


@pytest.mark.parametrize("segments,aid,ring", [(1, 0.0, 0), (4, 0.0, 0), (4, 9.0, 64)])
def test_version_13_blobs_still_load(segments, aid, ring):
    """A blob of the previous version loads: without the aid it is the same
    record; with it the partials in the rings count at full energy and no
    window is claimed. Anything else of version 13 is refused as before."""
    code = make_code(31)
    x = spread(code, 2, 62 * 12, start=0.3, rate=1.0002)
    d = track.Dll(code, sps=2, segments=segments)
    if aid:
        d.set_symbol_period(aid)
    d.steps(x[:500])
    old = _as_version_13(d.get_state(), ring)
    e = track.Dll(code, sps=2, segments=segments)
    if aid:
        e.set_symbol_period(aid)
    e.set_state(old)
    got = e.get_state()
    assert got[:4] == b"DLL " and struct.unpack_from("<H", got, 4)[0] == 14
    if aid:
        full = np.frombuffer(got[len(got) - 8 * ring:], np.float32)
        assert np.all(full == np.float32(62 * 1.0 / segments * 1.0))   # seg_samples
        assert struct.unpack_from("<I", got, 84)[0] == 0
    assert _as_version_13(got, ring)[16:] == old[16:]
    np.testing.assert_array_equal(e.steps(x[500:]), d.steps(x[500:]))
    with pytest.raises(ValueError):
        e.set_state(old[:-8])
    bad = bytearray(old)
    struct.pack_into("<H", bad, 4, 12)
    with pytest.raises(ValueError, match=re.escape("set_state rejected the blob")):
        e.set_state(bytes(bad))


def test_state_sizes():
    assert track.Dll(make_code(31)).state_bytes() == 704
    assert track.Dll(make_code(31), segments=5).state_bytes() == 704 + 48 * 5
    d = track.Dll(make_code(31), segments=5)
    d.set_symbol_period(3.0)
    blob = d.get_state()
    assert blob[:4] == b"DLL " and struct.unpack_from("<HBBQ", blob, 4) == (14, 1, 0, len(blob))
    assert len(blob) == 704 + 48 * 5 + 8 * (3 + 5 * 16)
    assert struct.unpack_from("<QQ", blob, 16 + 72) == (0, 31)   # code pointer zero, code_len


def test_properties_and_bn():
    d = track.Dll(make_code(31), bn=0.02, segments=2)
    assert d.bn == 0.02 and d.segments == 2 and d.locked is False
    d.bn = 0.05
    assert d.bn == 0.05
    assert math.isnan(d.take_error_mean())
    d.configure(0.01, 1.0)
    assert d.bn == 0.01


def test_lock_defaults_and_derived_averaging():
    """Every loop starts with 20 looks at pfa 1e-3: alpha 1/1024, 2 straight
    decisions to declare, 2 to drop; 100 looks derive alpha 2/6400."""
    d = track.Dll(make_code(31))
    blob = d.get_state()
    alpha, = struct.unpack_from("<d", blob, 16 + 472)
    n_looks, = struct.unpack_from("<Q", blob, 16 + 496)
    up, down, n_up, n_down = struct.unpack_from("<ddII", blob, 16 + 520)
    assert (n_looks, n_up, n_down) == (20, 2, 2)
    assert alpha == pytest.approx(0.0009765625, rel=1e-12)
    assert up == down == detection.det_threshold_noncoherent(0.001, 20)
    d.configure_lock(0.001, 100)
    alpha, = struct.unpack_from("<d", d.get_state(), 16 + 472)
    assert alpha == pytest.approx(0.0003125, rel=1e-12)


def test_telemetry_flushes_four_probes_per_epoch():
    from tessora.telemetry import Telemetry
    code = make_code(31)
    tlm = Telemetry(256)
    d = track.Dll(code, sps=2)
    d.set_telemetry(tlm, "dll")
    out = d.steps(np.tile(spread(code, 2, 62), 5))
    got = tlm.read_by_probe()
    assert set(got) == {"dll.e", "dll.rate", "dll.lock", "dll.locked"}
    assert all(len(v) == len(out) for _, v in got.values())
    assert got["dll.rate"][1][-1] == np.float32(d.code_rate)
    d.set_telemetry(None, "dll")
    d.steps(np.tile(spread(code, 2, 62), 2))
    assert len(tlm.read()) == 0


def test_rate_aid_is_in_the_output_bound():
    """A rate aid of 23 runs a 32-sample period in 4/3 samples from the next
    update on: four-sample blocks then end three epochs (12 partials) each."""
    code = make_code(16)
    x = np.tile(spread(code, 2, 32), 20)
    whole = track.Dll(code, sps=2, segments=4)
    split = track.Dll(code, sps=2, segments=4)
    for d in (whole, split):
        d.set_rate_aid(23.0)
    assert split.steps_max_out(4) == 16
    want = whole.steps(x)
    got = np.concatenate([split.steps(x[i:i + 4]) for i in range(0, len(x), 4)])
    np.testing.assert_array_equal(got, want)
    assert len(want) > len(x)
