"""Sample-rate conversion with an anti-alias filter, for the example program.

A Kaiser-windowed sinc low-pass, evaluated as a polyphase filter: output
sample n lies at input position n * down / up (the rates' ratio in lowest
terms, kept as integers so that no error builds up over a long stream), and
the fractional part of that position picks one of the filter's phases, a
precomputed row of taps. The filter passes up to PASS_SHARE of the lower
Nyquist frequency and stops STOP_DB down from that Nyquist frequency on, so
downsampling 48 kHz to 16 kHz keeps 0..6 kHz and folds nothing from above
8 kHz back into the band. It is centred on each output position, so it
shifts nothing in time.

Standard library only; runs on Python 3.6 and later.
"""
import math
import operator

STOP_DB = 60.0
PASS_SHARE = 0.75
# Beyond this many phases the fractional position is rounded to the nearest
# of them: a 1/1024-sample timing error, far below what the detector hears,
# instead of a table of tens of thousands of rows for an odd rate.
MAX_PHASES = 1024


def _bessel_i0(x):
    """The modified Bessel function of the first kind, order 0 (its series)."""
    total = term = 1.0
    k = 0
    while term > 1e-12 * total:
        k += 1
        term *= (x / (2.0 * k)) ** 2
        total += term
    return total


def _kaiser_beta(db):
    return 0.1102 * (db - 8.7) if db > 50 else 0.5842 * (db - 21) ** 0.4 + 0.07886 * (db - 21)


def filter_design(from_rate, to_rate):
    """(half the taps per output, cutoff in cycles per input sample)."""
    nyquist = min(from_rate, to_rate) / 2.0
    transition = (1.0 - PASS_SHARE) * nyquist
    width = 2.0 * math.pi * transition / from_rate
    taps = (STOP_DB - 7.95) / (2.285 * width)  # Kaiser's estimate of the length
    return int(math.ceil(taps / 2.0)), (nyquist - transition / 2.0) / from_rate


def _phase_taps(fraction, half, cutoff, beta, gain):
    """Taps for an output `fraction` of a sample past input i, applied to
    inputs i - half + 1 .. i + half, summing to `gain`."""
    taps = []
    for k in range(2 * half):
        offset = fraction + half - 1 - k
        x = 2.0 * cutoff * offset
        sinc = 1.0 if x == 0 else math.sin(math.pi * x) / (math.pi * x)
        r = offset / half
        window = _bessel_i0(beta * math.sqrt(1.0 - r * r)) if r * r < 1.0 else 0.0
        taps.append(sinc * window)
    scale = gain / sum(taps)
    return [tap * scale for tap in taps]


class Resampler(object):
    """Converts a stream of numbers from one rate to another, a piece at a
    time; `gain` scales the output (e.g. 1/channels for a mix of channels)."""

    def __init__(self, from_rate, to_rate, gain=1.0):
        divisor = math.gcd(from_rate, to_rate)
        self.up, self.down = to_rate // divisor, from_rate // divisor
        self.half, cutoff = filter_design(from_rate, to_rate)
        self.phases = min(self.up, MAX_PHASES)
        beta = _kaiser_beta(STOP_DB)
        self.table = [_phase_taps(p / float(self.phases), self.half, cutoff, beta, gain)
                      for p in range(self.phases)]
        # The input from absolute index self.base on; silence before the start.
        self.held = [0.0] * (self.half - 1)
        self.base = 1 - self.half
        self.produced = 0
        self.fed = 0

    def feed(self, samples, last=False):
        """The output that the input so far determines; with `last`, all the
        rest, the input being taken as silence after its end."""
        held = self.held
        held.extend(samples)
        self.fed += len(samples)
        if last:
            held.extend([0.0] * self.half)
        end = self.base + len(held)
        up, down, half, phases, table = self.up, self.down, self.half, self.phases, self.table
        taps = 2 * half
        mul = operator.mul
        out = []
        n = self.produced
        while True:
            index, remainder = divmod(n * down, up)
            if index + half >= end or (last and index >= self.fed):
                break
            start = index - half + 1 - self.base
            out.append(sum(map(mul, table[remainder * phases // up], held[start:start + taps])))
            n += 1
        self.produced = n
        keep_from = n * down // up - half + 1
        del held[:keep_from - self.base]
        self.base = keep_from
        return out
