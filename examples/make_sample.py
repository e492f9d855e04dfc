"""Makes a sample WAV for the demo detector and the detections it should give.

The sample is 16-bit PCM, by default 16 kHz mono: near-silence, seeded noise
and one tone sequence per hotword at known times. The tones are read from the
model files, so the sample always matches the models the detector loads.
Other rates and channel counts make input that the detector program has to
convert; every channel carries the same tones over noise of its own.

    python3 make_sample.py --models rising.model,chirp.model \
        --wav sample.wav --expected sample.expected
    python3 make_sample.py --rate 44100 --channels 2 --wav stereo.wav
"""
import argparse
import array
import math
import os
import random
import sys
import wave

SAMPLE_RATE = 16000
NOISE_RMS = 300.0
SILENCE_RMS = 2.0

# What the default sample holds, in order: ("silence"|"noise", seconds) or ("hotword", index).
DEFAULT_SCRIPT = (
    ("silence", 1.0), ("noise", 0.5), ("hotword", 1), ("noise", 0.9),
    ("hotword", 2), ("noise", 1.0), ("silence", 0.5), ("noise", 0.5),
    ("hotword", 1), ("noise", 0.9),
)
# Hotword 1 is loud; hotword 2 is near the default threshold (8000 * 0.5), so
# sensitivity and gain both decide whether it is found.
DEFAULT_AMPLITUDES = {1: 12000.0, 2: 6000.0}


class Sample(object):
    """Rendered audio and what it holds: detections as (hotword, end time in s),
    spans as (start, end) in s."""

    def __init__(self, rate=SAMPLE_RATE):
        self.rate = rate
        self.samples = array.array("h")
        self.detections = []
        self.noise_spans = []
        self.silence_spans = []

    @property
    def seconds(self):
        return len(self.samples) / float(self.rate)

    def pcm(self):
        """The audio as little-endian bytes."""
        return little_endian(self.samples)


def little_endian(samples):
    """16-bit samples as little-endian bytes."""
    data = array.array("h", samples)
    if sys.byteorder == "big":
        data.byteswap()
    return data.tobytes()


def read_tones(model_path):
    """The (frequency Hz, duration ms) steps of a model file."""
    tones = []
    with open(model_path) as model:
        for line in model:
            words = line.split("#", 1)[0].split()
            if words and words[0] == "tone":
                tones.append((float(words[1]), int(words[2])))
    return tones


def _clip(value):
    return max(-32768, min(32767, int(round(value))))


def render(script, tones_by_hotword, amplitudes, seed=7, noise_rms=NOISE_RMS, rate=SAMPLE_RATE):
    """Renders a script; tones_by_hotword and amplitudes are keyed by 1-based index.
    A hotword plays over the background noise."""
    rng = random.Random(seed)
    sample = Sample(rate)
    out = sample.samples
    for kind, value in script:
        start = sample.seconds
        if kind == "silence":
            out.extend(_clip(rng.gauss(0.0, SILENCE_RMS)) for _ in range(int(value * rate)))
            sample.silence_spans.append((start, sample.seconds))
        elif kind == "noise":
            out.extend(_clip(rng.gauss(0.0, noise_rms)) for _ in range(int(value * rate)))
            sample.noise_spans.append((start, sample.seconds))
        elif kind == "hotword":
            amplitude = amplitudes[value]
            for frequency, duration_ms in tones_by_hotword[value]:
                step = 2.0 * math.pi * frequency / rate
                out.extend(_clip(amplitude * math.sin(step * i) + rng.gauss(0.0, noise_rms))
                           for i in range(duration_ms * rate // 1000))
            sample.detections.append((value, sample.seconds))
        else:
            raise ValueError("unknown script entry %r" % (kind,))
    return sample


def default_sample(model_paths, seed=7, rate=SAMPLE_RATE):
    tones = dict((i + 1, read_tones(path)) for i, path in enumerate(model_paths))
    return render(DEFAULT_SCRIPT, tones, DEFAULT_AMPLITUDES, seed, rate=rate)


def default_channels(model_paths, seed=7, rate=SAMPLE_RATE, channels=1):
    """The default sample once per channel, each with noise of its own seed."""
    return [default_sample(model_paths, seed + channel, rate) for channel in range(channels)]


def format_detection(hotword, seconds):
    return "hotword %d at %.2f s" % (hotword, seconds)


def write_wav(path, channels):
    """Writes the Samples of one rate as the channels of a 16-bit WAV."""
    interleaved = array.array("h")
    for frame in zip(*(channel.samples for channel in channels)):
        interleaved.extend(frame)
    with wave.open(path, "wb") as wav:
        wav.setnchannels(len(channels))
        wav.setsampwidth(2)
        wav.setframerate(channels[0].rate)
        wav.writeframes(little_endian(interleaved))


def main(argv=None):
    here = os.path.dirname(os.path.abspath(__file__))
    default_models = ",".join(os.path.join(here, name) for name in ("rising.model", "chirp.model"))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--models", default=default_models, help="comma-separated model files")
    parser.add_argument("--wav", required=True, help="WAV file to write")
    parser.add_argument("--expected", help="file to write the expected detections to")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--rate", type=int, default=SAMPLE_RATE, help="sample rate in Hz")
    parser.add_argument("--channels", type=int, default=1)
    args = parser.parse_args(argv)

    channels = default_channels(args.models.split(","), args.seed, args.rate, args.channels)
    write_wav(args.wav, channels)
    sample = channels[0]
    lines = [format_detection(hotword, end) for hotword, end in sample.detections]
    if args.expected:
        with open(args.expected, "w") as expected:
            expected.write("".join(line + "\n" for line in lines))
    print("wrote %s (%.2f s); expected:" % (args.wav, sample.seconds))
    for line in lines:
        print("  " + line)


if __name__ == "__main__":
    main()
