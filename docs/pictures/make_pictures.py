"""Draws the pictures under docs/pictures/ from the library's own runs and
prints the figures it measured for each.

Regenerate them all (builds the package into build/dev first; needs
matplotlib, which `scripts/setup --docs` installs into .venv):

    scripts/pictures

or, with tessora importable already (an installed package, say):

    python docs/pictures/make_pictures.py [NAME...]

NAME picks some of the pictures: ddc_response, ddc_passband, receiver_lock,
ber, dll_pull_in. Seeds are fixed, so a run on the same build redraws the same
pixels; the whole set takes a minute or two.
"""

import functools
import math
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402
from scipy import signal, special  # noqa: E402

from tessora import coding, ddc, track  # noqa: E402
from tessora.telemetry import Telemetry  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WIDTH = 8.0          # inches at 100 dpi: 800 pixels, a README's width
plt.rcParams.update({"font.size": 10, "axes.grid": True, "grid.alpha": 0.35,
                     "axes.titlesize": 10.5, "legend.fontsize": 8.5,
                     "legend.framealpha": 0.9})


def save(fig, name):
    """Writes the figure as an optimised 256-colour PNG without a timestamp
    or version in its metadata, so the same run gives the same bytes."""
    path = os.path.join(HERE, name + ".png")
    fig.savefig(path, dpi=100, metadata={"Software": None})
    plt.close(fig)
    with Image.open(path) as im:
        im.convert("RGB").quantize(colors=256, method=Image.Quantize.FASTOCTREE,
                                   dither=Image.Dither.NONE).save(path, optimize=True)
    print(f"  wrote {os.path.relpath(path)} ({os.path.getsize(path) // 1024} KB)")


def db(x):
    return 20 * np.log10(np.maximum(x, 1e-12))


# ----------------------------------------------------------------------------
# Down-converter: a tone sweep through DDC


@functools.cache
def plain_ddc(rate):
    return ddc.DDC(norm_freq=0.0, rate=rate)


def ddc_gain(rate, fo, n_out=512, skip=128):
    """Gain of DDC(norm_freq=0, rate) for a unit complex tone at fo cycles per
    output sample (fo * rate per input sample): the amplitude of the output
    tone, measured where the tone lands (fo folded into [-0.5, 0.5)) after
    the start-up transient. One object per rate, reset between tones (a reset
    object gives what a new one gives, and building a resampler takes time)."""
    n_in = int((n_out + skip) / rate) + 64
    x = np.exp(2j * np.pi * fo * rate * np.arange(n_in)).astype(np.complex64)
    d = plain_ddc(rate)
    d.reset()
    y = d.execute(x)[skip:skip + n_out].astype(np.complex128)
    k = np.arange(skip, skip + len(y))
    lands = fo - np.round(fo)
    return abs(np.vdot(np.exp(2j * np.pi * lands * k), y)) / len(y)


def cic_decimation(rate):
    """The CIC decimation DDC plans below rate 1/8: the power of two from 8 to
    2048 that leaves the residual rate R * rate closest to 1 (a tie takes the
    smaller)."""
    e = math.log2(1 / rate)
    if abs(e - round(e)) < 1e-9:
        return min(2 ** round(e), 2048)
    lo, hi = min(2 ** math.floor(e), 2048), min(2 ** (math.floor(e) + 1), 2048)
    return lo if abs(math.log2(lo * rate)) <= abs(math.log2(hi * rate)) else hi


def cic_droop_db(rate, fo):
    """The droop DDC's docstring states: (sin(pi fo r R) / (R sin(pi fo r)))^4."""
    r, big_r = rate, cic_decimation(rate)
    fo = np.maximum(fo, 1e-9)
    return 80 * np.log10(np.abs(np.sin(np.pi * fo * r * big_r) / (big_r * np.sin(np.pi * fo * r))))


@functools.cache
def worst_alias(rate, step=0.0025, edge=0.4):
    """The largest gain over tones from the whole input band whose alias lands
    within +-edge of the output rate (fo at least 1 - edge away from 0)."""
    fos = np.arange(1 - edge, 0.5 / rate, step)
    fos = fos[np.abs(fos - np.round(fos)) <= edge]
    gains = np.array([ddc_gain(rate, fo) for fo in fos])
    i = int(np.argmax(gains))
    return db(gains[i]), fos[i]


RESPONSE_RATES = [(0.25, "rate 1/4: two halfbands", "C0"),
                  (0.1, "rate 0.1: CIC(8) + resampler(0.8)", "C2"),
                  (0.125, "rate 1/8: CIC(8) alone", "C3")]


def ddc_response():
    print("ddc_response: DDC gain against tone frequency, whole input band")
    fig, ax = plt.subplots(figsize=(WIDTH, 5.4), layout="constrained")
    ax.axvspan(0, 0.4, color="0.85", lw=0, label="passband: 0.4 of the output rate")
    ax.axvline(0.5, color="0.4", ls=":", lw=1, label="half the output rate")
    for rate, label, colour in RESPONSE_RATES:
        fos = np.arange(0, min(2.5, 0.5 / rate) + 1e-9, 0.0025)
        gain = db(np.array([ddc_gain(rate, fo) for fo in fos]))
        alias, _ = worst_alias(rate)
        ax.plot(fos, gain, color=colour, lw=1.2, label=label)
        ax.hlines(alias, 0.6, fos[-1], color=colour, ls="--", lw=0.9,
                  label=f"  worst alias into the passband: {alias:.0f} dB")
    for rate in (0.25, 1 / 3, 0.1, 0.125, 1 / 16):
        (alias, at), (near, _) = worst_alias(rate), worst_alias(rate, edge=0.2)
        print(f"  rate {rate:.4g}: worst alias into +-0.4 of the output rate {alias:.1f} dB "
              f"(tone at {at:.3f} output rates), into +-0.2 {near:.1f} dB; "
              f"gain at 0.45 {db(ddc_gain(rate, 0.45)):.2f} dB")
    ax.set_xlim(0, 2.5)
    ax.set_ylim(-130, 8)
    ax.set_xlabel("tone frequency (cycles per output sample; beyond 0.5 it aliases)")
    ax.set_ylabel("gain (dB)")
    ax.set_title("DDC(norm_freq=0, rate): measured gain of a complex tone, "
                 "by the frequency it enters at")
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.13), ncol=2, fontsize=8.5)
    save(fig, "ddc_response")


def ddc_passband():
    print("ddc_passband: ripple and droop against the stated figures")
    fig, (left, right) = plt.subplots(1, 2, figsize=(WIDTH, 4.0))
    fos = np.arange(0, 0.4 + 1e-9, 0.002)
    for rate, label, colour in [(0.5, "rate 1/2: halfband", "C1"),
                                (0.25, "rate 1/4: two halfbands", "C0"),
                                (1 / 3, "rate 1/3: resampler", "C4")]:
        gain = db(np.array([ddc_gain(rate, fo) for fo in fos]))
        at45 = db(ddc_gain(rate, 0.45))
        left.plot(fos, gain, color=colour, lw=1.2, label=f"{label} ({at45:.2f} dB at 0.45)")
        print(f"  rate {rate:.4g}: gain from {gain.min():+.4f} to {gain.max():+.4f} dB up to 0.4, "
              f"{at45:.2f} dB at 0.45")
    left.axhspan(-0.011, 0.011, color="0.85", lw=0,
                 label="stated: within 0.011 dB (resampler 0.01)")
    left.set(xlim=(0, 0.4), ylim=(-0.03, 0.02), title="above rate 1/8: passband ripple")

    fos = np.arange(0, 0.5 + 1e-9, 0.0025)
    cic_rates = [(0.1, "0.1", "C2", -1.45), (0.125, "1/8", "C3", -2.3),
                 (1 / 12, "1/12", "C5", -4.2), (0.01, "0.01", "C9", None)]
    for rate, label, colour, stated in cic_rates:
        gain = db(np.array([ddc_gain(rate, fo) for fo in fos]))
        big_r = cic_decimation(rate)
        then = "alone" if abs(big_r * rate - 1) < 1e-6 else f"+ resampler({big_r * rate:.3g})"
        right.plot(fos, gain, color=colour, lw=1.3, label=f"rate {label}: CIC({big_r}) {then}")
        right.plot(fos, cic_droop_db(rate, fos), color=colour, lw=1, ls="--")
        if stated is not None:
            right.plot([0.2], [stated], "o", mfc="none", color=colour, ms=6)
        at = {fo: db(ddc_gain(rate, fo)) for fo in (0.2, 0.3, 0.4)}
        print(f"  rate {rate:.4g} (CIC {big_r}, residual rate {big_r * rate:.4g}): "
              + ", ".join(f"{v:.2f} dB at {fo} (formula {cic_droop_db(rate, np.array(fo)):.2f})"
                          for fo, v in at.items()))
    right.plot([], [], "k--", lw=1, label="stated droop formula")
    right.plot([], [], "ko", mfc="none", label="stated value at 0.2")
    right.set(xlim=(0, 0.5), ylim=(-25, 1), title="rate 1/8 and below: CIC droop")
    for ax in (left, right):
        ax.set(xlabel="tone frequency (cycles per output sample)", ylabel="gain (dB)")
        ax.legend(loc="lower left", fontsize=7.5)
    fig.suptitle("DDC passband, measured (solid) against the docstring's figures", fontsize=10.5)
    fig.tight_layout()
    save(fig, "ddc_passband")


# ----------------------------------------------------------------------------
# Receiver: MpskReceiver locking onto QPSK


def moving_average(x, n=25):
    return np.convolve(x, np.ones(n) / n, mode="same")


def receiver_lock():
    print("receiver_lock: MpskReceiver(4, 8) acquiring QPSK, from its telemetry")
    rng = np.random.default_rng(4)
    sps, n_sym, esn0_db = 8, 3000, 15.0
    carrier, tau, ppm = 5e-4, 0.4, 100        # cycles/sample, symbols, clock offset
    k = rng.integers(0, 4, n_sym)
    a = np.exp(1j * (np.pi / 4 + np.pi / 2 * k))
    n = int((n_sym - 2) * sps / (1 + ppm * 1e-6))
    t = (np.arange(n) * (1 + ppm * 1e-6)) / sps + tau       # sample instants, in symbols
    x = a[np.floor(t).astype(int)]                           # rectangular pulses
    sigma = math.sqrt(sps / 10 ** (esn0_db / 10) / 2)
    x = x + sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    x = (x * np.exp(1j * (2 * np.pi * carrier * np.arange(n) + 1.0))).astype(np.complex64)

    tlm = Telemetry(1 << 16)
    with track.MpskReceiver(4, sps) as rx:
        rx.set_telemetry(tlm, "rx", 1)
        symbols = rx.steps(x)
        lock_time = rx.lock_time
    probes = tlm.read_by_probe()
    # the detector gives (2/M) sin(M phi) for a phase error phi
    phase_err = np.degrees(np.arcsin(np.clip(2 * probes["rx.car.e"][1], -1, 1)) / 4)
    freq = probes["rx.car.freq"][1]
    timing_err = probes["rx.sync.e"][1]
    timing_lock = int(np.argmax(probes["rx.sync.locked"][1] > 0))
    settled = lock_time + 200
    after = symbols[settled:]
    near = np.abs(freq - carrier) < 0.05 * carrier
    print(f"  carrier lock at symbol {lock_time}, timing lock at symbol {timing_lock}; "
          f"carrier estimate {freq[lock_time]:.3g} cycles/sample at lock, within 5 % of "
          f"{carrier:g} from symbol {int(np.argmax(near))}, {freq[-1]:.4g} at the end; "
          f"timing rate {np.mean(probes['rx.sync.rate'][1][settled:]):.5f} samples/symbol "
          f"on average from symbol {settled} (true {sps / (1 + ppm * 1e-6):.5f})")
    smooth = np.abs(moving_average(phase_err))
    print(f"  phase error {np.sqrt(np.mean(phase_err[settled:] ** 2)):.1f} deg rms per symbol "
          f"from symbol {settled} on; its 25-symbol average within "
          f"{smooth[lock_time:settled].max():.1f} deg between lock and symbol {settled}, "
          f"{smooth[settled:].max():.1f} deg after")

    fig = plt.figure(figsize=(WIDTH, 8.0), layout="constrained")
    grid = fig.add_gridspec(4, 2, height_ratios=[2.9, 1.1, 1.1, 1.1])
    panels = [(symbols[:lock_time], f"before lock: symbols 0 to {lock_time}"),
              (after, f"after lock: symbols {settled} on")]
    for col, (seg, title) in enumerate(panels):
        ax = fig.add_subplot(grid[0, col])
        ax.plot(seg.real, seg.imag, ".", ms=2, alpha=0.5, color="C0")
        ax.set_aspect("equal")
        ax.set_xlim(-1.6, 1.6)
        ax.set_ylim(-1.6, 1.6)
        ax.set_xlabel("in-phase")
        ax.set_ylabel("quadrature")
        ax.set_title(title)
    idx = np.arange(len(freq))
    traces = [(freq * 1e3, "carrier estimate\n(10$^{-3}$ cycles/sample)"),
              (phase_err, "phase error\n(degrees)"),
              (timing_err, "timing error\n(Gardner, normalised)")]
    axes = []
    for row, (y, label) in enumerate(traces):
        ax = fig.add_subplot(grid[1 + row, :], sharex=axes[0] if axes else None)
        if row == 0:
            ax.plot(idx, y, lw=1, color="C0")
            ax.axhline(carrier * 1e3, color="k", ls="--", lw=0.9, label="true carrier offset")
        else:
            ax.plot(idx, y, lw=0.4, color="C0", alpha=0.45, label="per symbol")
            ax.plot(idx, moving_average(y), lw=1.1, color="C1", label="25-symbol average")
        ax.axvline(lock_time, color="C3", lw=1.2)
        ax.set_ylabel(label, fontsize=9)
        axes.append(ax)
    axes[0].text(lock_time + 25, carrier * 1e3 * 0.3, f"carrier lock (symbol {lock_time})",
                 color="C3", fontsize=8.5)
    axes[2].axvline(timing_lock, color="C2", lw=1.2)
    axes[2].text(timing_lock + 25, -0.65, f"timing lock (symbol {timing_lock})", color="C2",
                 fontsize=8.5)
    axes[0].legend(loc="lower right")
    axes[1].legend(loc="lower right", ncol=2)
    axes[1].set_ylim(-25, 25)
    axes[2].set_ylim(-0.8, 0.8)
    axes[2].set_xlabel("symbol")
    axes[2].set_xlim(0, len(idx))
    for ax in axes[:2]:
        ax.tick_params(labelbottom=False)
    fig.suptitle(f"MpskReceiver(4, 8) locking onto QPSK at Es/N0 {esn0_db:g} dB\n"
                 f"carrier off by {carrier:g} cycles/sample, clock by +{ppm} ppm, "
                 f"timing by {tau} symbol", fontsize=10.5)
    save(fig, "receiver_lock")


# ----------------------------------------------------------------------------
# Bit error rate of uncoded and coded BPSK through the receiver

SPS, BETA, SPAN = 8, 0.35, 8
POLY, K = [0o171, 0o133], 7


def rrc_pulse():
    t = np.arange(-SPAN * SPS, SPAN * SPS + 1) / SPS
    t = np.where(np.abs(t) < 1e-9, 1e-9, t)
    h = ((np.sin(np.pi * t * (1 - BETA)) + 4 * BETA * t * np.cos(np.pi * t * (1 + BETA)))
         / (np.pi * t * (1 - (4 * BETA * t) ** 2)))
    return h / np.sqrt(np.sum(h ** 2))


def through_receiver(chips, es_n0_db, rng, pulse, skip=20000, window=1000, search=40, **rx_args):
    """BPSK of 0/1 chips with rectangular ("iandd") or root-raised-cosine
    ("rrc") pulses at 8 samples per symbol, off by 2e-4 cycles/sample in
    carrier and 3 samples in timing, in noise at Es/N0, received blind by
    MpskReceiver(2, 8, pulse, **rx_args). Returns the receiver's soft symbols
    (real parts) laid back on the chips' grid, the span [first, last) of
    chips they cover from the skip-th received symbol on (acquisition), NaN
    for a chip in it that the receiver gave no symbol for, and the timing
    slips seen.

    The delay and the sign (the carrier's 180 degree ambiguity) are found
    window by window against the sent chips, as a sync marker would find
    them, so that a symbol the timing loop slips costs only its window."""
    s = 1.0 - 2.0 * chips
    if pulse == "rrc":
        x = signal.upfirdn(rrc_pulse(), s, SPS)[:len(s) * SPS] * math.sqrt(SPS)   # Es = SPS
        rx_args.update(rrc_beta=BETA, rrc_span=SPAN)
    else:
        x = np.repeat(s, SPS)
    x = np.roll(x, 3)
    sigma = math.sqrt(SPS / 10 ** (es_n0_db / 10) / 2)
    x = x + sigma * (rng.standard_normal(len(x)) + 1j * rng.standard_normal(len(x)))
    x = (x * np.exp(1j * (2 * np.pi * 2e-4 * np.arange(len(x)) + 0.7))).astype(np.complex64)
    with track.MpskReceiver(2, SPS, pulse=pulse, **rx_args) as rx:
        y = rx.steps(x).real
    soft = np.full(len(chips), np.nan, np.float32)
    lag, first, slips = None, None, 0
    for w in range(skip, len(y) - window + 1, window):
        hard = np.sign(y[w:w + window])
        if lag is None:
            lo, hi = max(0, w - 2000), min(len(s), w + window + 2000)
        else:
            lo, hi = max(0, w + lag - search), min(len(s), w + lag + window + search)
        c = np.correlate(s[lo:hi], hard, "valid")
        j = int(np.argmax(np.abs(c)))
        slips += lag is not None and lo + j - w != lag
        lag = lo + j - w
        first = w + lag if first is None else first
        soft[w + lag:w + lag + window] = np.sign(c[j]) * y[w:w + window]
    return soft, first, w + lag + window, slips


def union_bound_weights(poly, k, d_max=24):
    """Information weight beta_d of the code's error events of output weight d
    (d <= d_max): paths that leave state 0 and first return to it, counted
    over the trellis of the encoder's register."""
    n_states = 1 << (k - 1)
    weight_of = [[sum(bin((((b << (k - 1)) | st) & p)).count("1") % 2 for p in poly)
                  for b in (0, 1)] for st in range(n_states)]
    # paths[state][d] = number of paths; info[state][d] = their input weight
    paths = np.zeros((n_states, d_max + 1))
    info = np.zeros((n_states, d_max + 1))
    start = 1 << (k - 2)                       # after the first input 1
    w0 = weight_of[0][1]
    paths[start, w0], info[start, w0] = 1, 1
    beta = np.zeros(d_max + 1)
    while paths.any():
        new_paths, new_info = np.zeros_like(paths), np.zeros_like(info)
        for st in range(n_states):
            if not paths[st].any():
                continue
            for b in (0, 1):
                nxt = (st >> 1) | (b << (k - 2))
                w = weight_of[st][b]
                p = np.roll(paths[st], w)
                q = np.roll(info[st], w) + b * p
                p[:w], q[:w] = 0, 0             # past d_max: dropped
                if nxt == 0:
                    beta += q
                else:
                    new_paths[nxt] += p
                    new_info[nxt] += q
        paths, info = new_paths, new_info
    return beta


def q_function(x):
    return 0.5 * special.erfc(x / math.sqrt(2))


def uncoded_ber(eb_n0_db, rng, pulse, **rx_args):
    chips = rng.integers(0, 2, 300_000).astype(np.uint8)
    soft, first, last, slips = through_receiver(chips, eb_n0_db, rng, pulse, **rx_args)
    soft, chips = soft[first:last], chips[first:last]
    wrong = np.where(chips == 0, ~(soft >= 0), ~(soft < 0))      # a missing symbol counts
    return np.count_nonzero(wrong), len(chips), slips


def coded_ber(eb_n0_db, rng, pulse, **rx_args):
    bits = rng.integers(0, 2, 300_000).astype(np.uint8)
    with coding.ConvEncoder(POLY, k=K) as enc:
        chips = enc.encode(bits)
    es_n0_db = eb_n0_db + 10 * math.log10(0.5)                    # rate 1/2
    soft, first, last, slips = through_receiver(chips, es_n0_db, rng, pulse, **rx_args)
    first += first % 2                           # a chip pair begins a bit
    with coding.Viterbi(POLY, k=K) as vit:       # NaN: an erasure
        got = vit.decode(soft[first:last - last % 2])[100:]       # past the decoder's start
    sent = bits[first // 2 + 100:][:len(got)]
    return np.count_nonzero(got != sent), len(sent), slips


def eb_n0_at(target, eb_n0_db, bers):
    """Eb/N0 at which a measured curve crosses target, interpolated in log BER."""
    logs = np.log10(np.maximum(bers, 1e-12))
    return float(np.interp(-math.log10(target), -logs, eb_n0_db))


def ber():
    print("ber: uncoded and coded BPSK through MpskReceiver(2, 8), against theory")
    rng = np.random.default_rng(11)
    narrow = dict(bn_carrier=0.005, bn_timing=0.005)
    beta = union_bound_weights(POLY, K)
    print("  the code's information weights beta_d: "
          + ", ".join(f"d={d}: {int(b)}" for d, b in enumerate(beta) if b))

    def uncoded_theory(eb):
        return q_function(np.sqrt(2 * 10 ** (np.asarray(eb) / 10)))

    def union_bound(eb):
        return sum(b * q_function(np.sqrt(2 * d * 0.5 * 10 ** (np.asarray(eb) / 10)))
                   for d, b in enumerate(beta) if b)

    series = [("uncoded, RRC pulses, loops at bn 0.005", "o", "C0",
               np.arange(0.0, 9.5, 1.0), uncoded_ber, "rrc", narrow, uncoded_theory),
              ("uncoded, rectangular pulses, receiver defaults", "^", "C2",
               np.arange(0.0, 9.5, 1.0), uncoded_ber, "iandd", {}, uncoded_theory),
              ("coded, RRC pulses, loops at bn 0.005", "s", "C1",
               np.arange(1.0, 4.01, 0.5), coded_ber, "rrc", narrow, union_bound)]
    fig, ax = plt.subplots(figsize=(WIDTH, 5.6), layout="constrained")
    grid = np.linspace(0, 10, 201)
    ax.semilogy(grid, uncoded_theory(grid), color="C0", lw=1.1,
                label="uncoded, theory: Q(sqrt(2 Eb/N0))")
    ax.semilogy(grid, union_bound(grid), color="C1", lw=1.1, ls="--",
                label="coded, union bound for soft decisions")
    for label, marker, colour, points, measure, pulse, rx_args, theory in series:
        bers = []
        for eb in points:
            errors = n = slips = 0
            for _ in range(4):                         # until 100 errors, 4 blocks at most
                more = measure(eb, rng, pulse, **rx_args)
                errors, n, slips = errors + more[0], n + more[1], slips + more[2]
                if errors >= 100:
                    break
            bers.append(errors / n)
            print(f"  {label:46s} Eb/N0 {eb:4.1f} dB: {errors:6d} errors in {n} bits, "
                  f"BER {errors / n:.2e} (theory {theory(eb):.2e}), timing slips {slips}")
        bers = np.array(bers)
        for target in (1e-2, 1e-3, 1e-4):
            if bers.min() < target < bers.max():
                ideal = eb_n0_at(target, grid, theory(grid))
                print(f"    at BER {target:g}: {eb_n0_at(target, points, bers):.2f} dB, "
                      f"{eb_n0_at(target, points, bers) - ideal:+.2f} dB from theory")
        ax.semilogy(points, np.where(bers > 0, bers, np.nan), marker, color=colour, ms=6,
                    mfc="none" if marker == "^" else colour, label=label)
    ax.set_xlim(0, 10)
    ax.set_ylim(1e-6, 1)
    ax.set_xlabel("Eb/N0 (dB)")
    ax.set_ylabel("bit error rate")
    ax.set_title("BPSK received blind by MpskReceiver(2, 8), carrier off by 2e-4 cycles/sample;"
                 "\ncoded: ConvEncoder([0o171, 0o133], k=7) and Viterbi, soft decisions",
                 fontsize=10)
    ax.legend(loc="upper right", fontsize=8.5)
    save(fig, "ber")


# ----------------------------------------------------------------------------
# Code loop: Dll pulling in


def dll_run(code, sps, delay, periods):
    """Code phase error (chips) of Dll(code, sps), started at init_chip 0, on a
    clean signal whose chip 0 began `delay` samples into the input; read after
    every code period, with the period at which `locked` first rose."""
    length = len(code)
    n = length * sps
    wave = np.roll(np.repeat(1.0 - 2.0 * code, sps).astype(np.complex64), delay)
    errors, first_lock = [], -1
    with track.Dll(code, sps=sps) as loop:
        for p in range(periods):
            loop.steps(wave)
            truth = ((p + 1) * n - delay) / sps % length
            errors.append((loop.code_phase - truth + length / 2) % length - length / 2)
            if first_lock < 0 and loop.locked:
                first_lock = p
    return np.array(errors), first_lock


def settled(errors, tol):
    """First period from which the error stays within tol."""
    outside = np.nonzero(np.abs(errors) > tol)[0]
    return 0 if len(outside) == 0 else int(outside[-1]) + 1


def dll_pull_in():
    print("dll_pull_in: Dll code phase error against time, 1023 chips, default loop")
    rng = np.random.default_rng(3)
    code = rng.integers(0, 2, 1023).astype(np.uint8)
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(WIDTH, 7.0))
    sps = 4
    for i, chips in enumerate([1.5, 1.0, 0.5, -0.5, -1.0, -1.5]):
        errors, lock = dll_run(code, sps, int(round(chips * sps)), 400)
        colour = f"C{i}"
        top.plot(np.arange(1, len(errors) + 1), errors, color=colour, lw=1.2,
                 label=f"{chips:+.1f} chip")
        if lock >= 0:
            top.plot([lock + 1], [errors[lock]], "o", color=colour, mec="k", ms=6)
        print(f"  sps {sps}, started {chips:+.1f} chip off: locked at period {lock + 1}, "
              f"within 0.05 chip from period {settled(errors, 0.05)}, "
              f"within 0.01 from {settled(errors, 0.01)}; largest overshoot "
              f"{np.max(-np.sign(chips) * errors):.3f} chip")
    top.axhspan(-0.05, 0.05, color="0.85", lw=0)
    top.set_xlim(0, 400)
    top.set_xlabel("time (code periods)")
    top.set_ylabel("code phase error (chips)")
    top.set_title(f"started off by whole samples, {sps} samples per chip "
                  "(dots: locked turns True)")
    top.legend(loc="upper right", ncol=3, title="start")

    stated = {16: 0.06, 32: 0.11, 64: 0.18, 100: 0.23}
    for i, sps in enumerate(stated):
        errors, _ = dll_run(code, sps, 0, 800)
        colour = f"C{i}"
        bottom.plot(np.arange(1, len(errors) + 1), errors, color=colour, lw=1.2,
                    label=f"sps {sps}: largest lag {-errors.min():.2f} chip "
                          f"(stated {stated[sps]:.2f}, dotted)")
        bottom.axhline(-stated[sps], color=colour, ls=":", lw=1)
        step = sps * 1023 ** 2 / 2 ** 32          # chips per period that one clock step moves
        worst = int(np.argmin(errors))
        back = worst + int(np.argmax(np.abs(errors[worst:]) <= step)) + 1
        print(f"  sps {sps}, started aligned: largest lag {-errors.min():.3f} chip at period "
              f"{worst + 1} (stated {stated[sps]}); back within one clock step ({step:.4f} chip) "
              f"at period {back}, within 0.01 chip for good from period {settled(errors, 0.01)}")
    bottom.set_xlim(0, 800)
    bottom.set_xlabel("time (code periods)")
    bottom.set_ylabel("code phase error (chips)")
    bottom.set_title("started aligned, more samples per chip: the code lags until the loop "
                     "finds the rate")
    bottom.legend(loc="lower right")
    fig.suptitle("Dll(code, sps), bn 0.01, zeta 0.707, spacing 0.5, on a clean 1023-chip code",
                 fontsize=10.5)
    fig.tight_layout()
    save(fig, "dll_pull_in")


PICTURES = {"ddc_response": ddc_response, "ddc_passband": ddc_passband,
            "receiver_lock": receiver_lock, "ber": ber, "dll_pull_in": dll_pull_in}


def main(names):
    unknown = [n for n in names if n not in PICTURES]
    if unknown:
        sys.exit(f"unknown picture {', '.join(unknown)}; choose from {', '.join(PICTURES)}")
    for name in names or PICTURES:
        PICTURES[name]()


if __name__ == "__main__":
    main(sys.argv[1:])
