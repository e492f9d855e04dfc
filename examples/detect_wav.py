"""Runs a hotword detector over WAV files or live audio and prints each detection.

Feeds the audio in 100 ms chunks through `Detect` of the chosen deliverable,
which must be run under that deliverable's own Python version:

    python3.11 detect_wav.py --deliverable pellory sample.wav
    python3.8  detect_wav.py --deliverable corvane one.wav two.wav
    python3.11 detect_wav.py --deliverable pellory-py3.11 sample.wav
    python3.11 detect_wav.py --mic                  (through arecord)
    arecord -q -t raw -f S16_LE -r 16000 -c 1 | python3.11 detect_wav.py -

A module name picks its row of build/deliverables.txt for the running
Python; a key (<module>-py<X.Y>) names one row.

WAV files (RIFF, or RF64 and BW64 for 4 GiB and more) hold PCM of 8 to 32
bits or float of 32 or 64 bits, at any rate and channel count; whatever
differs from what the detector takes is converted: channels mixed down to
their mean, the rate changed through an anti-alias filter, samples brought
to 16 bits. "-" reads standard input: a WAV stream when it starts with a
RIFF or RF64 header, else raw 16-bit little-endian PCM at the detector's
rate and channel count. Each detection is printed as soon as its chunk has
been heard.

Each run lays out the package that the deliverable is imported from in a
folder of its own under --package-dir, from our module (--module-so) and its
engine (--engine-dir), and removes it at the end, so that any number of runs
work side by side. Bad input gives one line on stderr and exit status 2.
"""
import argparse
import collections
import errno
import operator
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "build"))

import package_layout  # noqa: E402
import resample  # noqa: E402
import tables  # noqa: E402
import wav_reader  # noqa: E402
from make_sample import format_detection, little_endian  # noqa: E402

CHUNK_SECONDS = 0.1
DELIVERABLES = tables.deliverables()
# --deliverable takes a module or a key.
NAMES = list(collections.OrderedDict.fromkeys(
    [row.module for row in DELIVERABLES.values()] + list(DELIVERABLES)))
STDIN = "-"
MIC_DEFAULT = "default"
MODEL_NAMES = ("rising.model", "chirp.model")
# The one place that states the project's version.
BUILD_DEFINITION = os.path.join(ROOT, "build", "CMakeLists.txt")
EXIT_OUTPUT_FAILED = 1
EXIT_BAD_INPUT = 2
EXIT_INTERRUPTED = 130


class BadInput(Exception):
    """Input the program cannot use; its text is the one line the user sees."""


class OutputFailed(Exception):
    """Standard output cannot be written (e.g. a full disk)."""


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog='Exit status: 0 when every input was read, 1 when the output cannot be written, '
               '2 when an input or a setting is bad, 130 on Ctrl-C.')
    parser.add_argument("wav", nargs="*", metavar="WAV",
                        help='WAV files, or "-" for standard input (a WAV stream, or raw 16-bit '
                             'little-endian PCM at the detector\'s rate)')
    parser.add_argument("--mic", nargs="?", const=MIC_DEFAULT, metavar="DEVICE",
                        help="listen on an ALSA capture device through arecord instead of reading "
                             "files (DEVICE default: %s)" % MIC_DEFAULT)
    parser.add_argument("--deliverable", choices=NAMES, default="pellory",
                        help="a module, or a key <module>-py<X.Y> (default: %(default)s)")
    parser.add_argument("--module-so", metavar="PATH",
                        help="our module's library (default: out/host/<key>/<module>.so)")
    parser.add_argument("--engine-dir", metavar="DIR",
                        help="folder of the native engine (default: out/engine/<key>)")
    parser.add_argument("--package-dir", metavar="DIR", default=tempfile.gettempdir(),
                        help="where each run lays out its own package and removes it at the end "
                             "(default: %(default)s)")
    parser.add_argument("--resource", metavar="PATH", default=os.path.join(HERE, "demo.res"),
                        help="the detector's resource file (default: %(default)s)")
    parser.add_argument("--models", metavar="PATHS",
                        default=",".join(os.path.join(HERE, name) for name in MODEL_NAMES),
                        help="comma-separated model files, one hotword each (default: %(default)s)")
    parser.add_argument("--sensitivity", metavar="VALUES",
                        help='one value in [0, 1] for every hotword ("0.5"), or one per hotword '
                             '("0.5,0.6") (default: each model\'s own)')
    parser.add_argument("--gain", type=float, help="audio gain (default: the engine's, 1)")
    parser.add_argument("--frontend", action="store_true", help="switch the noise gate on (default: off)")
    parser.add_argument("--list", action="store_true",
                        help="print the hotwords of the models, with index and model file, and exit")
    parser.add_argument("--version", action="store_true", help="print the project version and exit")
    return parser.parse_args(argv)


def project_version():
    with open(BUILD_DEFINITION) as build:
        found = re.search(r"\bproject\s*\([^)]*\bVERSION\s+([0-9.]+)", build.read())
    if not found:
        raise BadInput("%s names no project version" % BUILD_DEFINITION)
    return found.group(1)


def model_files(args):
    return args.models.split(",")


def hotword_name(path):
    """A model's `name` entry, else its file name without extension."""
    try:
        with open(path) as model:
            for line in model:
                words = line.split("#", 1)[0].split()
                if words[:1] == ["name"] and len(words) > 1:
                    return words[1]
    except OSError as error:
        raise BadInput("cannot read model file %s: %s" % (path, error.strerror or error))
    return os.path.splitext(os.path.basename(path))[0]


def hotword_lines(args):
    return ["hotword %d: %s (%s)" % (index, hotword_name(path), path)
            for index, path in enumerate(model_files(args), 1)]


# --- the detector -------------------------------------------------------------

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
                       % (others[0].module, " or ".join(wanted),
                          " or ".join("python" + python for python in wanted), running))
    args.module = row.module
    args.module_so = args.module_so or tables.library(row)
    args.engine_dir = args.engine_dir or tables.engine_dir(row)


def sensitivities(value, hotwords):
    """One value stands for every hotword."""
    return value if "," in value else ",".join([value.strip()] * hotwords)


def open_detector(args, package_parent):
    """The detector, imported from a package laid out under `package_parent`."""
    resolve_deliverable(args)
    if not os.path.isfile(args.module_so):
        raise BadInput("%s is missing; build first" % args.module_so)
    try:
        package_layout.lay_out(package_parent, args.module, args.module_so, args.engine_dir)
        module = package_layout.import_deliverable(package_parent, args.module)
    except (ImportError, OSError, RuntimeError) as error:
        raise BadInput("cannot load %s: %s" % (args.module, error))
    try:
        detector = module.Detect(args.resource, args.models)
        if args.sensitivity is not None:
            detector.SetSensitivity(sensitivities(args.sensitivity, detector.NumHotwords()))
        if args.gain is not None:
            detector.SetAudioGain(args.gain)
        detector.ApplyFrontend(args.frontend)
    except (OSError, ValueError, TypeError) as error:
        raise BadInput("cannot set up the detector: %s" % (error,))
    return detector


def detector_format(detector):
    return wav_reader.Format(detector.SampleRate(), detector.NumChannels(), detector.BitsPerSample() // 8,
                             is_float=False)


# --- conversion to what the detector takes ------------------------------------

def mixed(values, channels):
    """Interleaved frames -> the sum of each frame's channels."""
    total = values[0::channels]
    for channel in range(1, channels):
        total = list(map(operator.add, total, values[channel::channels]))
    return total


def pcm16(values):
    """Numbers on the 16-bit scale -> little-endian 16-bit PCM, rounded and clipped."""
    return little_endian([32767 if v >= 32767 else -32768 if v <= -32768 else int(round(v)) for v in values])


class Converter(object):
    """Frames of one Format -> 16-bit PCM of the detector's rate, one channel:
    the channels' mean, through the anti-alias filter where the rate changes."""

    def __init__(self, found, wanted):
        self.found = found
        self.gain = found.scale / float(found.channels)
        self.resampler = None
        if found.rate != wanted.rate:
            # The filter's taps carry the gain.
            self.resampler = resample.Resampler(found.rate, wanted.rate, self.gain)

    def feed(self, data, last=False):
        mono = mixed(wav_reader.samples(data, self.found), self.found.channels)
        if self.resampler:
            return pcm16(self.resampler.feed(mono, last))
        gain = self.gain
        return pcm16([v * gain for v in mono] if gain != 1 else mono)


def check_convertible(name, found, wanted):
    if found.channels != wanted.channels and wanted.channels != 1:
        raise BadInput("%s has %d channels; the detector takes %d" % (name, found.channels, wanted.channels))


def converted(pieces, name, found, wanted):
    """The audio in the detector's format, converting where it differs."""
    if (found.rate, found.channels, found.is_pcm16) == (wanted.rate, wanted.channels, True):
        for piece in pieces:
            yield piece
        return
    check_convertible(name, found, wanted)
    note("converting %s from %s to %s" % (name, found.describe(), wanted.describe()))
    converter = Converter(found, wanted)
    for piece in pieces:
        out = converter.feed(piece)
        if out:
            yield out
    yield converter.feed(b"", last=True)


# --- audio sources: each is a wav_reader.Data and its Format ------------------

def piece_frames(found):
    return max(1, int(found.rate * CHUNK_SECONDS))


def wav_data(stream, name, riff=None):
    try:
        found, size = wav_reader.read_header(stream, riff)
    except wav_reader.NotWav as problem:
        raise BadInput("%s is not a WAV file: %s" % (name, problem))
    except wav_reader.Unsupported as problem:
        raise BadInput("%s holds %s, which this program does not read; convert it to PCM first, "
                       "e.g. sox %s -e signed-integer -b 16 converted.wav" % (name, problem, name))
    except wav_reader.Unreadable as problem:
        raise BadInput("%s is not a WAV file this program can read: %s" % (name, problem))
    return wav_reader.Data(stream, found, size, piece_frames(found))


def open_file(path):
    try:
        return open(path, "rb")
    except OSError as error:
        raise BadInput("cannot read %s: %s" % (path, error.strerror or error))


def stdin_data(stream, wanted):
    """A WAV stream when standard input starts with a WAV header, else raw PCM."""
    start = stream.read(4)
    if start in wav_reader.HEADER_IDS:
        return wav_data(stream, "standard input", start)
    return wav_reader.Data(Prefixed(start, stream), wanted, None, piece_frames(wanted))


class Prefixed(object):
    """A stream with some bytes already read put back in front."""

    def __init__(self, first, stream):
        self.first = first
        self.stream = stream

    def read(self, size):
        first, self.first = self.first[:size], self.first[size:]
        return first + self.stream.read(size - len(first)) if len(first) < size else first


class Microphone(object):
    """Raw PCM from arecord, as it records; its failure is a BadInput."""

    def __init__(self, device, wanted):
        self.device = device
        command = ["arecord", "-q", "-D", device, "-t", "raw", "-f", "S%d_LE" % (8 * wanted.sample_bytes),
                   "-r", str(wanted.rate), "-c", str(wanted.channels)]
        try:
            self.child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE)
        except OSError as error:
            if error.errno == errno.ENOENT:
                raise BadInput("cannot listen on %s: arecord is not installed (it comes with alsa-utils)"
                               % device)
            raise BadInput("cannot listen on %s: cannot run arecord: %s" % (device, error.strerror))
        self.complaints = []
        drain = threading.Thread(target=self.read_complaints)
        drain.daemon = True
        drain.start()
        self.drain = drain
        note("listening on %s" % device)
        self.data = wav_reader.Data(self.child.stdout, wanted, None, piece_frames(wanted))

    def read_complaints(self):
        for line in iter(self.child.stderr.readline, b""):
            self.complaints.append(line.decode("utf-8", "replace").strip())

    def __iter__(self):
        for piece in self.data:
            yield piece
        status = self.child.wait()
        self.drain.join()
        if status != 0:
            said = [line for line in self.complaints if line]
            raise BadInput("arecord on %s ended with status %d: %s"
                           % (self.device, status, said[-1] if said else "it said nothing"))

    def close(self):
        if self.child.poll() is None:
            self.child.terminate()
        self.child.wait()
        self.child.stdout.close()


# --- detection and output -----------------------------------------------------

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
    chunk_bytes = piece_frames(wanted) * wanted.frame_bytes
    frames = 0
    for chunk in in_chunks(audio, chunk_bytes):
        frames += len(chunk) // wanted.frame_bytes
        result = detector.RunDetection(chunk)
        if result > 0:
            yield result, frames / float(wanted.rate)


def program_name():
    return os.path.basename(sys.argv[0])


def note(text):
    say("%s: %s\n" % (program_name(), text))


def say(line):
    # Python before 3.9 buffers a stderr that is not a terminal.
    sys.stderr.write(line)
    sys.stderr.flush()


def emit(line):
    try:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as error:
        raise OutputFailed("cannot write the output: %s" % (error.strerror or error))


def what_was_dropped(name, data):
    """The one line on a recording that ended early or in a partial frame, or None."""
    partial = "ignoring %d byte(s) of a partial frame at the end" % data.partial
    if data.short_by:
        text = ("%s ends %d byte(s) before the end its header gives, after %.2f s of audio"
                % (name, data.short_by, data.seconds))
        return text + ("; " + partial if data.partial else "")
    return "%s: %s" % (name, partial) if data.partial else None


def detect(detector, name, data, wanted, prefix, pieces=None):
    """Prints the detections in `data`, a wav_reader.Data, read through
    `pieces` where given."""
    audio = converted(data if pieces is None else pieces, name, data.found, wanted)
    for hotword, seconds in detections(detector, audio, wanted):
        emit(prefix + format_detection(hotword, seconds))
    dropped = what_was_dropped(name, data)
    if dropped:
        note(dropped)


def detect_file(detector, path, wanted, prefix):
    with open_file(path) as stream:
        detect(detector, path, wav_data(stream, path), wanted, prefix)


def check_inputs(args):
    if args.mic is not None and args.wav:
        raise BadInput("--mic listens instead of reading files; give either --mic or files")
    if args.mic is None and not args.wav:
        raise BadInput('nothing to listen to: give WAV files, "-" for standard input, or --mic')
    if STDIN in args.wav and sys.stdin.isatty():
        raise BadInput("standard input is a terminal; pipe audio into it, e.g. from arecord, or use --mic")


def run(args, package_parent):
    """Detects in every input; returns the exit status."""
    check_inputs(args)
    detector = open_detector(args, package_parent)
    wanted = detector_format(detector)
    if args.mic is not None:
        microphone = Microphone(args.mic, wanted)
        try:
            detect(detector, "the microphone", microphone.data, wanted, "", microphone)
        finally:
            microphone.close()
        return 0
    status = 0
    several = len(args.wav) > 1
    for index, source in enumerate(args.wav):
        if index:
            detector.Reset()
        prefix = source + ": " if several else ""
        try:
            if source == STDIN:
                stdin = sys.stdin.buffer
                detect(detector, "standard input", stdin_data(stdin, wanted), wanted, prefix)
            else:
                detect_file(detector, source, wanted, prefix)
        except BadInput as problem:
            if not several:
                raise
            report(problem)
            status = EXIT_BAD_INPUT
    return status


def report(problem):
    say("%s: error: %s\n" % (program_name(), problem))


def silence_stdout():
    """Nothing more can be written, not even at exit."""
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def main(argv=None):
    args = parse_args(argv)
    package_parent = None
    try:
        if args.version:
            emit(project_version())
            return 0
        if args.list:
            for line in hotword_lines(args):
                emit(line)
            return 0
        try:
            os.makedirs(args.package_dir, exist_ok=True)
            package_parent = tempfile.mkdtemp(prefix="detect-wav-", dir=args.package_dir)
        except OSError as error:
            raise BadInput("cannot lay out the package in %s: %s" % (args.package_dir, error.strerror or error))
        return run(args, package_parent)
    except BadInput as problem:
        report(problem)
        return EXIT_BAD_INPUT
    except OutputFailed as problem:
        report(problem)
        silence_stdout()
        return EXIT_OUTPUT_FAILED
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        silence_stdout()
        return EXIT_OUTPUT_FAILED
    finally:
        # The libraries stay mapped after their files are gone.
        if package_parent:
            shutil.rmtree(package_parent, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
