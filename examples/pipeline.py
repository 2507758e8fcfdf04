"""Example pipeline over tessora's modules:

1. a burst whose level jumps 30 dB, recorded as a SigMF capture, read back
   from the file and levelled by the AGC, with telemetry;
2. a carrier in noise brought down to baseband and decimated;
3. a coded BPSK link: Reed-Solomon and convolutional coding, a sync marker,
   noise, marker search, SNR estimate, Viterbi and Reed-Solomon decoding;
4. a QPSK link: root-raised-cosine pulses with carrier, timing and clock
   offsets in noise, received blind into bits and compared with what was sent.

With a NATS endpoint (python examples/pipeline.py nats://127.0.0.1:4222/demo)
the levelled IQ is also published, with headroom so that nothing clips, as
int16 frames on iq.demo.CI16, ended by an end-of-stream frame on iq.demo.EOS
(docs/stream-frames.md decodes them).
"""

import os
import sys
import tempfile
from math import erfc, sqrt

import numpy as np

from tessora import agc, coding, ddc, detection, iqreader, iqwriter, snr, track
from tessora.telemetry import Telemetry


def capture(n=1 << 16, seed=1):
    """A tone whose level jumps by 30 dB halfway, in white noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    tone = np.exp(2j * np.pi * 0.05 * t)
    level = np.where(t < n // 2, 0.01, 0.3)
    noise = (rng.standard_normal(n) + 1j * rng.standard_normal(n)) * 0.001
    return (level * tone + noise).astype(np.complex64)


def record_and_read_back(x, directory, fs=1e6, fc=433.92e6):
    """Writes x as a SigMF recording (cf32, so nothing is lost) and reads the
    recording back: the processing runs on what the file holds."""
    path = os.path.join(directory, "burst.sigmf-data")
    with iqwriter.Writer(path, fs, "sigmf", "cf32", fc=fc) as w:
        w.write(x)
    with iqreader.Reader(path) as r:
        y = r.read(r.num_samples)
        print(f"capture {os.path.basename(path)}: {r.file_type} {r.sample_type}, "
              f"{r.num_samples} samples at {r.fs / 1e6:g} MHz, fc {r.fc / 1e6:g} MHz "
              f"({r.fc_source})")
    return y


def main(endpoint=None):
    with tempfile.TemporaryDirectory() as d:
        x = record_and_read_back(capture(), d)
    tlm = Telemetry(1 << 14)
    with agc.AGC(ref_db=0.0, loop_bw=0.002, alpha=0.05) as g:
        g.set_telemetry(tlm, "rx.agc", decim=16)
        y = g.steps(x)
        print(f"input power  first half {10 * np.log10(np.mean(np.abs(x[:32768]) ** 2)):7.2f} dB, "
              f"second half {10 * np.log10(np.mean(np.abs(x[32768:]) ** 2)):7.2f} dB")
        print(f"output power first half {10 * np.log10(np.mean(np.abs(y[16384:32768]) ** 2)):7.2f} dB, "
              f"second half {10 * np.log10(np.mean(np.abs(y[49152:]) ** 2)):7.2f} dB")
        print(f"final AGC gain {g.gain_db:.2f} dB")
    series = tlm.read_by_probe()
    stamps, gains = series["rx.agc.gain_db"]
    print(f"telemetry: {len(gains)} gain records, from {gains[0]:.2f} dB to {gains[-1]:.2f} dB")
    if endpoint:
        publish(endpoint, y)

    down_convert()
    coded_link()
    qpsk_link()


def publish(endpoint, iq, fs=1e6, fc=0.0, block=4096, headroom_db=33.0):
    """The levelled IQ as int16 frames, then end of stream. The AGC holds the
    tone at full-scale power, an amplitude of 1.0, which already counts as
    clipped in int16 (its largest value stands for 1 - 2^-15), and at the
    30 dB step its output overshoots by about 30 dB until the loop catches up:
    sent headroom_db lower, nothing clips."""
    from tessora import iqsink
    scale = np.float32(10 ** (-headroom_db / 20))
    with iqsink.StreamSink(endpoint, "ci16") as sink:
        sink.track_clipping()
        for k in range(0, len(iq), block):
            rc = sink.send(iq[k:k + block] * scale, fs, fc)
            if rc != 0:
                print(f"publishing stopped: status {rc}")
                break
        sink.send_eos()
        sink.drain(2000)
        print(f"published {len(iq)} samples to {endpoint} with {headroom_db:g} dB of headroom: "
              f"peak {sink.peak_dbfs:.2f} dBFS, clip fraction {sink.clip_fraction:g}")


def down_convert(n=1 << 18, carrier=0.1234, tune=0.12, rate=0.25, seed=2):
    """A carrier in noise, mixed by -tune and decimated by 1/rate: the spectrum
    peak lands at (carrier - tune) / rate cycles per output sample."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    noise = (rng.standard_normal(n) + 1j * rng.standard_normal(n)) * 0.05
    x = (0.5 * np.exp(2j * np.pi * carrier * t) + noise).astype(np.complex64)
    with ddc.DDC(norm_freq=-tune, rate=rate) as d:
        y = d.execute(x)
    spectrum = np.abs(np.fft.fft(y * np.hanning(len(y)))) ** 2
    freqs = np.fft.fftfreq(len(y))
    peak = freqs[np.argmax(spectrum)]
    print(f"down-converted {len(x)} samples to {len(y)} (rate {rate}); spectrum peak at "
          f"{peak:+.4f} cycles/sample, expected {(carrier - tune) / rate:+.4f}")


MARKER = np.unpackbits(np.frombuffer(bytes.fromhex("1ACFFC1D"), np.uint8))  # CCSDS ASM


def coded_link(n_words=4, ebn0_db=3.0, seed=3):
    """RS(255,223) words, convolutionally encoded (k = 7, rate 1/2), after a
    sync marker, sent as BPSK through noise, found again and decoded."""
    rng = np.random.default_rng(seed)
    rs = coding.ReedSolomon(32)
    data = rng.integers(0, 256, (n_words, 223), dtype=np.uint8)
    words = np.concatenate([rs.encode(d) for d in data])
    # the zero tail flushes the encoder and the decoder's traceback
    info = np.concatenate([MARKER, np.unpackbits(words), np.zeros(64, np.uint8)])
    with coding.ConvEncoder([0o171, 0o133], k=7) as enc:
        chips = enc.encode(info)
    es_n0 = 10 ** (ebn0_db / 10) / 2                                # rate 1/2
    sigma = np.sqrt(1 / (2 * es_n0))
    offset = 1000                                                  # unknown start
    symbols = np.concatenate([rng.choice([-1.0, 1.0], offset), 1.0 - 2.0 * chips])
    rx = (symbols + sigma * (rng.standard_normal(len(symbols))
                             + 1j * rng.standard_normal(len(symbols)))).astype(np.complex64)

    est = snr.snr_m2m4_db(rx)
    print(f"coded link at Eb/N0 {ebn0_db} dB: Es/N0 {10 * np.log10(es_n0):.2f} dB, "
          f"M2M4 estimate {est:.2f} dB")

    soft = (2 * rx.real / sigma ** 2).astype(np.float32)            # LLR, positive = bit 0
    with coding.Viterbi([0o171, 0o133], k=7) as vit:
        bits = vit.decode(soft)
        depth_lag = len(soft) // 2 - len(bits)
    with detection.SyncFinder(MARKER) as finder:
        hit = finder.find(bits, max_errors=2)
    if not hit.found:
        print("sync marker not found")
        return
    start = hit.offset + len(MARKER)
    print(f"sync marker found at decoded bit {hit.offset} with {hit.errors} bit errors "
          f"(sent after {offset // 2} bits of other traffic; decoder lag {depth_lag} bits)")
    rx_words = np.packbits(bits[start:start + 8 * 255 * n_words]).reshape(n_words, 255)
    channel_errors = int(np.count_nonzero(rx_words != words.reshape(n_words, 255)))
    fixed = [rs.decode(w) for w in rx_words]        # corrects in place
    ok = all(np.array_equal(w[:223], d) for w, d in zip(rx_words, data))
    print(f"Viterbi output: {channel_errors} byte errors in {n_words} RS words; Reed-Solomon "
          f"corrected {fixed} and the data is {'intact' if ok else 'damaged'}")


def rrc(t, beta):
    """Root-raised-cosine pulse at t symbols (t never hits its singular points here)."""
    t = np.where(np.abs(t) < 1e-9, 1e-9, t)
    return ((np.sin(np.pi * t * (1 - beta)) + 4 * beta * t * np.cos(np.pi * t * (1 + beta)))
            / (np.pi * t * (1 - (4 * beta * t) ** 2)))


def qpsk_link(n_sym=20000, sps=8, beta=0.35, span=8, carrier=3e-4, tau=0.4, ppm=50,
              esn0_db=10.0, seed=4):
    """Gray-coded QPSK with RRC pulses, sampled off the symbol instants by tau
    samples on a clock off by ppm, on a carrier offset, in noise at Es/N0; a
    blind MpskReceiver turns it into bits. The carrier loop locks with a
    quarter-turn ambiguity, resolved here against the sent symbols."""
    rng = np.random.default_rng(seed)
    k = rng.integers(0, 4, n_sym)                        # phase index: pi/4 + k pi/2
    a = np.exp(1j * (np.pi / 4 + np.pi / 2 * k))
    n = int((n_sym - 2 * span - 1) * sps / (1 + ppm * 1e-6))
    t = (np.arange(n) * (1 + ppm * 1e-6) - tau) / sps + span + 1   # sample times, in symbols
    k0 = np.floor(t).astype(int)
    x = sum(a[k0 + d] * rrc(t - k0 - d, beta) for d in range(-span, span + 1)) / np.sqrt(sps)
    sigma = np.sqrt(10 ** (-esn0_db / 10) / 2)
    x = x + sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    x = (x * np.exp(2j * np.pi * carrier * np.arange(n))).astype(np.complex64)

    with track.MpskReceiver(m=4, sps=sps, pulse="rrc", rrc_beta=beta, rrc_span=span) as rx:
        bits = rx.bits(x)
        print(f"QPSK link at Es/N0 {esn0_db} dB, carrier {carrier} cycles/sample, timing "
              f"{tau} samples, clock {ppm:+} ppm: {len(bits) // 2} symbols, carrier lock at "
              f"symbol {rx.lock_time}, tracked carrier {rx.norm_freq:.6f}, "
              f"{rx.timing_rate:.4f} samples/symbol")
    got = bits[:len(bits) // 2 * 2].reshape(-1, 2)
    g = got[:, 0] | (got[:, 1] << 1)                     # Gray code, least significant first
    idx = g ^ (g >> 1)
    skip = 2000                                          # acquisition
    seg = np.exp(0.5j * np.pi * idx[skip:skip + 1000])
    ref = np.exp(0.5j * np.pi * k)
    lag, c = max(((lag, np.vdot(ref[skip + lag:skip + lag + 1000], seg)) for lag in range(64)),
                 key=lambda p: abs(p[1]))
    rot = int(np.round(np.angle(c) / (np.pi / 2))) % 4
    m = min(len(idx), len(k) - lag) - skip
    sent = k[skip + lag:skip + lag + m]
    recv = (idx[skip:skip + m] - rot) % 4
    to_bits = lambda i: np.stack([(i ^ (i >> 1)) & 1, ((i ^ (i >> 1)) >> 1) & 1], 1)
    errors = int(np.count_nonzero(to_bits(recv) != to_bits(sent)))
    ebn0 = 10 ** (esn0_db / 10) / 2
    print(f"bit error rate {errors / (2 * m):.2e} ({errors} in {2 * m} bits after {skip} "
          f"symbols of acquisition); theory {0.5 * erfc(sqrt(ebn0)):.2e}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else None)
