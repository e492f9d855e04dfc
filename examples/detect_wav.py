"""Runs a hotword detector over a WAV file or live audio and prints each detection.

Feeds the audio in 100 ms chunks through `Detect` of the chosen deliverable,
which must be run under that deliverable's own Python version:

    python3.11 detect_wav.py --deliverable pellory sample.wav
    python3.8  detect_wav.py --deliverable corvane sample.wav
    python3.11 detect_wav.py --deliverable pellory-py3.11 sample.wav

A module name picks its row of build/deliverables.txt for the running
Python; a key (<module>-py<X.Y>) names one row.
    arecord -q -t raw -f S16_LE -r 16000 -c 1 | python3.11 detect_wav.py -

A WAV file at another rate or with more channels is mixed down and resampled
to what the detector takes. "-" reads raw 16-bit little-endian PCM at the
detector's rate and channel count from standard input; each detection is
printed as soon as its chunk has been heard.

The package that the deliverable is imported from is laid out under
--package-dir from our module (--module-so) and its engine (--engine-dir).
Bad input ends the program with one line on stderr and exit status 2.
"""
import argparse
import array
import collections
import os
import sys
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "build"))

import package_layout  # noqa: E402
import tables  # noqa: E402
from make_sample import format_detection, little_endian  # noqa: E402

CHUNK_SECONDS = 0.1
DELIVERABLES = tables.deliverables()
# --deliverable takes a module or a key.
NAMES = list(collections.OrderedDict.fromkeys(
    [row.module for row in DELIVERABLES.values()] + list(DELIVERABLES)))
STDIN = "-"
EXIT_BAD_INPUT = 2
EXIT_INTERRUPTED = 130


class BadInput(Exception):
    """Input the program cannot use; its text is the one line the user sees."""


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("wav", help='WAV file, or "-" for raw 16-bit little-endian PCM on standard input')
    parser.add_argument("--deliverable", choices=NAMES, default="pellory",
                        help="a module, or a key <module>-py<X.Y> (default pellory)")
    parser.add_argument("--module-so", help="our module (default out/host/<key>/<module>.so)")
    parser.add_argument("--engine-dir", help="engine folder (default out/engine/<key>)")
    parser.add_argument("--package-dir", help="where to lay out the package (default out/demo/<key>)")
    parser.add_argument("--resource", default=os.path.join(HERE, "demo.res"))
    parser.add_argument("--models", default=",".join(
        os.path.join(HERE, name) for name in ("rising.model", "chirp.model")))
    parser.add_argument("--sensitivity", help='one value per hotword, e.g. "0.5,0.6"')
    parser.add_argument("--gain", type=float, help="audio gain")
    parser.add_argument("--frontend", action="store_true", help="switch the noise gate on")
    return parser.parse_args(argv)


def resolve_deliverable(args):
    """The row that --deliverable names for the running Python, and the
    default paths of its outputs."""
    running = tables.running_python()
    try:
        row = tables.deliverable_for(args.deliverable, running)
    except tables.NoRow as error:
        others = error.rows
    else:
        others = [] if row.python == running else [row]
    if others:
        wanted = [other.python for other in others]
        raise BadInput("%s is for Python %s; run this program under %s, not Python %s"
                       % (args.deliverable, " or ".join(wanted),
                          " or ".join("python" + python for python in wanted), running))
    args.module = row.module
    args.module_so = args.module_so or tables.library(row)
    args.engine_dir = args.engine_dir or tables.engine_dir(row)
    args.package_dir = args.package_dir or tables.demo_dir(row)


def open_detector(args):
    resolve_deliverable(args)
    if not os.path.isfile(args.module_so):
        raise BadInput("%s is missing; build first" % args.module_so)
    try:
        package_layout.lay_out(args.package_dir, args.module, args.module_so, args.engine_dir)
        module = package_layout.import_deliverable(args.package_dir, args.module)
    except (ImportError, OSError, RuntimeError) as error:
        raise BadInput("cannot load %s: %s" % (args.module, error))
    try:
        detector = module.Detect(args.resource, args.models)
        if args.sensitivity is not None:
            detector.SetSensitivity(args.sensitivity)
        if args.gain is not None:
            detector.SetAudioGain(args.gain)
        detector.ApplyFrontend(args.frontend)
    except (OSError, ValueError, TypeError) as error:
        raise BadInput("cannot set up the detector: %s" % (error,))
    return detector


class AudioFormat(object):
    def __init__(self, rate, channels, sample_bytes):
        self.rate = rate
        self.channels = channels
        self.sample_bytes = sample_bytes

    @property
    def frame_bytes(self):
        return self.channels * self.sample_bytes

    def describe(self):
        return "%d Hz, %d channel%s" % (self.rate, self.channels, "" if self.channels == 1 else "s")


def detector_format(detector):
    return AudioFormat(detector.SampleRate(), detector.NumChannels(), detector.BitsPerSample() // 8)


# --- 16-bit PCM arithmetic ----------------------------------------------------

def samples_of(data):
    samples = array.array("h")
    samples.frombytes(data)
    if sys.byteorder == "big":
        samples.byteswap()
    return samples


def mix_down(samples, channels):
    """Interleaved frames -> their mean, one sample per frame."""
    if channels == 1:
        return samples
    frames = zip(*[iter(samples)] * channels)
    return [sum(frame) // channels for frame in frames]


class Resampler(object):
    """Linear interpolation from one rate to another, fed a piece at a time.

    Output sample k lies at input position k * from_rate / to_rate, kept as
    integers so that no error builds up over a long stream."""

    def __init__(self, from_rate, to_rate):
        self.from_rate = from_rate
        self.to_rate = to_rate
        self.produced = 0
        self.held = []      # input samples from index self.base on
        self.base = 0

    def feed(self, samples, last=False):
        held, base = self.held, self.base
        held.extend(samples)
        end = base + len(held)
        out = []
        while True:
            index, fraction = divmod(self.produced * self.from_rate, self.to_rate)
            if index + 1 < end:
                left = held[index - base]
                out.append(left + (held[index + 1 - base] - left) * fraction // self.to_rate)
            elif last and index < end:
                out.append(held[index - base])
            else:
                break
            self.produced += 1
        consumed = min(self.produced * self.from_rate // self.to_rate, end) - base
        del held[:consumed]
        self.base = base + consumed
        return out


# --- audio sources: each yields byte strings in the detector's format ---------

def open_wav(path):
    """The opened WAV, or BadInput naming what is wrong with the file."""
    try:
        empty = os.path.getsize(path) == 0
        wav = wave.open(path, "rb")
    except OSError as error:
        raise BadInput("cannot read %s: %s" % (path, error.strerror or error))
    except EOFError:
        raise BadInput("%s is not a WAV file: %s" % (path, "it is empty" if empty else "it is too short"))
    except wave.Error as error:
        raise BadInput("%s is not a WAV file this program can read: %s" % (path, error))
    # 3.6's wave divides by the header's channel count where later ones refuse it.
    except ZeroDivisionError:
        raise BadInput("%s is not a WAV file this program can read: its header gives 0 channels" % path)
    if wav.getframerate() < 1:
        raise BadInput("%s is not a WAV file this program can read: its header gives a rate of %d Hz"
                       % (path, wav.getframerate()))
    return wav


def wav_format(wav):
    return AudioFormat(wav.getframerate(), wav.getnchannels(), wav.getsampwidth())


def check_convertible(path, found, wanted):
    if found.sample_bytes != wanted.sample_bytes:
        raise BadInput("%s has %d-bit samples; the detector takes %d-bit PCM"
                       % (path, 8 * found.sample_bytes, 8 * wanted.sample_bytes))
    if found.channels != wanted.channels and wanted.channels != 1:
        raise BadInput("%s has %d channels; the detector takes %d"
                       % (path, found.channels, wanted.channels))


def wav_audio(path, wav, wanted):
    """The WAV's audio, converted to the wanted format where it differs."""
    found = wav_format(wav)
    check_convertible(path, found, wanted)
    chunk_frames = max(1, int(found.rate * CHUNK_SECONDS))
    if (found.rate, found.channels) == (wanted.rate, wanted.channels):
        return iter(lambda: wav.readframes(chunk_frames), b"")
    sys.stderr.write("%s: converting %s from %s to %s\n"
                     % (program_name(), path, found.describe(), wanted.describe()))
    return converted(wav, chunk_frames, found, wanted)


def converted(wav, chunk_frames, found, wanted):
    resampler = Resampler(found.rate, wanted.rate)
    while True:
        data = wav.readframes(chunk_frames)
        mono = mix_down(samples_of(data), found.channels)
        out = resampler.feed(mono, last=not data)
        if out:
            yield little_endian(out)
        if not data:
            return


def stream_audio(stream, wanted):
    """Raw PCM from a pipe, in whole chunks as they arrive."""
    chunk_bytes = int(wanted.rate * CHUNK_SECONDS) * wanted.frame_bytes
    while True:
        data = stream.read(chunk_bytes)
        whole = len(data) - len(data) % wanted.frame_bytes
        if whole != len(data):
            sys.stderr.write("%s: ignoring %d byte(s) of a partial sample at the end\n"
                             % (program_name(), len(data) - whole))
        if whole:
            yield data[:whole]
        if len(data) < chunk_bytes:
            return


def in_chunks(pieces, size):
    """Pieces of any length -> byte strings of exactly `size`, the last one shorter."""
    pending = b""
    for piece in pieces:
        pending += piece
        while len(pending) >= size:
            yield pending[:size]
            pending = pending[size:]
    if pending:
        yield pending


def detections(detector, audio, wanted):
    """(hotword, seconds at the end of its chunk) as each chunk is heard."""
    chunk_bytes = int(wanted.rate * CHUNK_SECONDS) * wanted.frame_bytes
    frames = 0
    for chunk in in_chunks(audio, chunk_bytes):
        frames += len(chunk) // wanted.frame_bytes
        result = detector.RunDetection(chunk)
        if result > 0:
            yield result, frames / float(wanted.rate)


def program_name():
    return os.path.basename(sys.argv[0])


def run(args):
    live = args.wav == STDIN
    if live:
        stdin = sys.stdin.buffer
        if stdin.isatty():
            raise BadInput("standard input is a terminal; pipe raw 16-bit PCM into it, e.g. from arecord")
    else:
        wav = open_wav(args.wav)
    detector = open_detector(args)
    wanted = detector_format(detector)
    audio = stream_audio(stdin, wanted) if live else wav_audio(args.wav, wav, wanted)
    for hotword, seconds in detections(detector, audio, wanted):
        print(format_detection(hotword, seconds), flush=True)


def main(argv=None):
    args = parse_args(argv)
    try:
        run(args)
    except BadInput as problem:
        sys.stderr.write("%s: error: %s\n" % (program_name(), problem))
        return EXIT_BAD_INPUT
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away: nothing more can be said, not even at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
