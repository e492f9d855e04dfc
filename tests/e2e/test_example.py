"""End-to-end: the example program examples/detect_wav.py as a person runs it,
in a process of its own under this deliverable's interpreter: one table of
inputs (files of every rate, channel count and encoding, cut-off recordings,
standard input, a microphone, options, several files, bad input, parallel
runs and another user) with what each must give; live audio on a pipe; the
anti-alias filter measured on tones.
"""
import math
import os
import pwd
import queue
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

from test_e2e import CHUNK_SECONDS, ENGINE_DIR, EXAMPLES, MODEL_FILES, ROOT, TempFiles, deliverable, make_sample

import detect_wav  # noqa: E402  (test_e2e puts examples/ on the path)

PROGRAM = os.path.join(EXAMPLES, "detect_wav.py")
PROGRAM_NAME = os.path.basename(PROGRAM)
DETECTION = re.compile(r"^hotword (\d+) at (\d+\.\d\d) s$")
PREFIXED_DETECTION = re.compile(r"^(?:(.+): )?hotword (\d+) at (\d+\.\d\d) s$")
WAIT_SECONDS = 120
# The rates and channel counts of the sample that the table converts,
# "<rate>x<channels>,...".
CONVERTED = [tuple(int(part) for part in item.split("x")) for item in os.environ.get(
    "DETECT_EXAMPLE_CONVERTED", "8000x1,11025x1,22050x2,32000x1,44100x2,48000x1,48000x2,96000x1").split(",")]

_tmp = sample = mono_path = mono_found = None


def setUpModule():
    global _tmp, sample, mono_path, mono_found
    _tmp = tempfile.mkdtemp(prefix="example-%s-" % deliverable.MODULE)
    os.chmod(_tmp, 0o755)  # the sample is read by another user too
    sample = make_sample.default_sample(MODEL_FILES)
    mono_path = os.path.join(_tmp, "mono.wav")
    make_sample.write_wav(mono_path, [sample])
    code, out, err = run_program(mono_path)
    if code != 0 or err:
        raise AssertionError("the sample run failed (%s):\n%s" % (code, err))
    mono_found = parse_detections(out)


def tearDownModule():
    if _tmp:
        shutil.rmtree(_tmp)


def write_sample(name, rate, channels):
    path = os.path.join(_tmp, name)
    make_sample.write_wav(path, make_sample.default_channels(MODEL_FILES, rate=rate, channels=channels))
    return path


# A person's shell: output to a pipe is block-buffered unless the program flushes.
PROGRAM_ENV = dict((name, value) for name, value in os.environ.items() if name != "PYTHONUNBUFFERED")


def command(source, *options, package=True):
    """The program's command line; `package`: lay the package under the
    test's folder, not the default one."""
    return ([sys.executable, "-B", PROGRAM, "--deliverable", deliverable.MODULE,
             "--module-so", deliverable.LIBRARY, "--engine-dir", ENGINE_DIR]
            + (["--package-dir", os.path.join(_tmp, "package")] if package else [])
            + list(options) + ([source] if source is not None else []))


def read_bytes(path):
    with open(path, "rb") as source:
        return source.read()


def eight_bit_wav(path):
    with wave.open(path, "wb") as wav:
        wav.setnchannels(1)
        wav.setsampwidth(1)
        wav.setframerate(16000)
        wav.writeframes(b"\x80" * 1600)


def run_program(source, *options, **popen):
    return run_command(command(source, *options), env=PROGRAM_ENV, **popen)


def run_command(argv, **popen):
    """(exit status, stdout, stderr) of argv, killed after WAIT_SECONDS."""
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                             **popen)
    try:
        out, err = child.communicate(timeout=WAIT_SECONDS)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return child.returncode, out, err


def parse_detections(out):
    """The program's stdout as [(hotword, seconds)]; every line must be a detection."""
    found = []
    for line in out.splitlines():
        match = DETECTION.match(line)
        if not match:
            raise AssertionError("not a detection line: %r" % line)
        found.append((int(match.group(1)), float(match.group(2))))
    return found


class SampleTest(unittest.TestCase):

    def assert_within_one_chunk(self, found, expected):
        self.assertEqual([h for h, _ in found], [h for h, _ in expected])
        for (hotword, seconds), (_, want) in zip(found, expected):
            self.assertLessEqual(abs(seconds - want), CHUNK_SECONDS + 1e-9,
                                 "hotword %d at %.2f s, expected %.2f s" % (hotword, seconds, want))

    def test_sample_gives_its_hotwords(self):
        self.assert_within_one_chunk(mono_found, sample.detections)


# Feeds its stdout from a file in pieces of a given size: the bytes up to the
# cut once it reads a line from its stdin, the rest at the next line.
FEEDER = r'''
import sys
data = open(sys.argv[1], "rb").read()
cut, piece = int(sys.argv[2]), int(sys.argv[3])
out = sys.stdout.buffer
for start, end in ((0, cut), (cut, len(data))):
    sys.stdin.readline()
    for at in range(start, end, piece):
        out.write(data[at:min(at + piece, end)])
        out.flush()
'''


class LiveTest(unittest.TestCase):
    """Raw PCM on a pipe from another process, the way arecord delivers it."""

    CUT_SECONDS = 2.5   # after the first hotword, on a chunk boundary
    PIECE_BYTES = 777   # writes that end inside samples and inside chunks

    def start(self, args, **popen):
        child = subprocess.Popen(args, **popen)
        self.addCleanup(self.stop, child)
        return child

    @staticmethod
    def stop(child):
        if child.poll() is None:
            child.kill()
        child.wait()
        for stream in (child.stdin, child.stdout, child.stderr):
            if stream:
                stream.close()

    @staticmethod
    def read_lines(stream, lines, limit):
        """Each line of the stream into the queue as it comes, then None;
        after `limit` lines, if given, it closes the stream as `head` does."""
        for count, line in enumerate(iter(stream.readline, ""), 1):
            lines.put(line)
            if count == limit:
                stream.close()
                break
        lines.put(None)

    def start_live(self, limit=None):
        """The program reading what a feeder process writes; nothing fed yet.
        Returns the feeder, the program and the queue of its output lines."""
        pcm_path = os.path.join(_tmp, "live.pcm")
        with open(pcm_path, "wb") as pcm:
            pcm.write(sample.pcm())
        cut = int(self.CUT_SECONDS * make_sample.SAMPLE_RATE) * 2
        feeder = self.start([sys.executable, "-c", FEEDER, pcm_path, str(cut), str(self.PIECE_BYTES)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        program = self.start(command("-"), stdin=feeder.stdout, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, universal_newlines=True, env=PROGRAM_ENV)
        feeder.stdout.close()
        lines = queue.Queue()
        reader = threading.Thread(target=self.read_lines, args=(program.stdout, lines, limit))
        reader.daemon = True
        reader.start()
        return feeder, program, lines

    def feed_up_to_the_cut(self, feeder, program, lines):
        """Feeds the audio before the cut; returns the lines printed while
        the rest is still to come."""
        feeder.stdin.write(b"go\n")
        feeder.stdin.flush()
        early = []
        for _ in self.heard_early():
            try:
                early.append(lines.get(timeout=WAIT_SECONDS))
            except queue.Empty:
                self.fail("no detection printed while the audio after %.1f s is still to come" % self.CUT_SECONDS)
        self.assertIsNone(program.poll(), "the program ended before its input did")
        return early

    def heard_early(self):
        early = [(h, s) for h, s in mono_found if s <= self.CUT_SECONDS]
        self.assertTrue(early, "the sample has no hotword before the cut")
        return early

    @staticmethod
    def feed_the_rest(feeder):
        feeder.stdin.write(b"go\n")
        feeder.stdin.close()

    def test_detections_are_printed_as_they_are_heard(self):
        feeder, program, lines = self.start_live()
        early = self.feed_up_to_the_cut(feeder, program, lines)
        self.assertEqual(parse_detections("".join(early)), self.heard_early())
        self.feed_the_rest(feeder)
        rest = []
        for line in iter(lambda: lines.get(timeout=WAIT_SECONDS), None):
            rest.append(line)
        self.assertEqual(program.wait(timeout=WAIT_SECONDS), 0, program.stderr.read())
        self.assertEqual(program.stderr.read(), "")
        self.assertEqual(parse_detections("".join(early + rest)), mono_found)

    def test_interrupt_ends_it_quietly(self):
        feeder, program, lines = self.start_live()
        self.feed_up_to_the_cut(feeder, program, lines)
        program.send_signal(signal.SIGINT)
        self.assertEqual(program.wait(timeout=WAIT_SECONDS), 130)
        self.assertEqual(program.stderr.read(), "")

    def test_a_reader_that_goes_away_ends_it_quietly(self):
        feeder, program, lines = self.start_live(limit=len(self.heard_early()))
        self.feed_up_to_the_cut(feeder, program, lines)
        self.feed_the_rest(feeder)
        self.assertEqual(program.wait(timeout=WAIT_SECONDS), 1)
        self.assertEqual(program.stderr.read(), "")


# --- inputs of the table ------------------------------------------------------

def wav_bytes(format_tag, channels, rate, bits, data=b"", data_size=None, subformat=None, tail=b"",
              before_data=b""):
    """A WAV file of any header, including ones that no writer would make:
    `subformat` makes it WAVE_FORMAT_EXTENSIBLE, `data_size` may differ from
    the data, `before_data` and `tail` are chunks around the data chunk."""
    block = channels * ((bits + 7) // 8)
    fmt = struct.pack("<HHIIHH", format_tag, channels, rate, rate * block, block, bits)
    if subformat is not None:
        fmt += struct.pack("<HHI", 22, bits, 0) + struct.pack("<I", subformat) + EXTENSIBLE_GUID_TAIL
    size = len(data) if data_size is None else data_size
    pad = b"\x00" * (len(data) % 2)
    body = (b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + before_data
            + b"data" + struct.pack("<I", size) + data + pad)
    return b"RIFF" + struct.pack("<I", len(body) + len(tail)) + body + tail


EXTENSIBLE = 0xFFFE
EXTENSIBLE_GUID_TAIL = b"\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
HEADER_BYTES = len(wav_bytes(1, 1, 16000, 16))
IN_DS64 = 0xFFFFFFFF


def rf64_bytes(riff, header_id=b"RF64", oversize=(), ds64=None):
    """A whole RIFF WAV file as a writer of files over 4 GiB stores it: the
    RIFF size, the data size and those of the chunks in `oversize` say
    0xFFFFFFFF, and a ds64 chunk first gives them (`ds64`: its body instead)."""
    chunks, table = [], []
    at = 12
    while at < len(riff):
        chunk, size = struct.unpack_from("<4sI", riff, at)
        body = riff[at + 8:at + 8 + size + size % 2]
        at += 8 + len(body)
        if chunk == b"fmt ":
            block = struct.unpack_from("<H", body, 12)[0]
        if chunk == b"data":
            data_size = size
        elif chunk in oversize:
            table.append(struct.pack("<4sQ", chunk, size))
        moved = chunk == b"data" or chunk in oversize
        chunks.append(chunk + struct.pack("<I", IN_DS64 if moved else size) + body)
    if ds64 is None:
        # The RIFF's size grown by the ds64 chunk: its id and size, 28 bytes, the table.
        riff_size = struct.unpack_from("<I", riff, 4)[0] + 8 + 28 + 12 * len(table)
        ds64 = struct.pack("<QQQI", riff_size, data_size, data_size // block, len(table)) + b"".join(table)
    return (header_id + struct.pack("<I", IN_DS64) + b"WAVE" + b"ds64" + struct.pack("<I", len(ds64)) + ds64
            + b"".join(chunks))


def interleaved(channels):
    """The 16-bit samples of Samples of one rate, frame by frame."""
    return [value for frame in zip(*(channel.samples for channel in channels)) for value in frame]


# Each encoding as a writer would store a 16-bit sample v, with low bits set
# where the format has them so that a reader taking the wrong bytes is heard.
ENCODINGS = {
    "8-bit PCM": (1, 8, lambda v: struct.pack("<B", (v >> 8) + 128)),
    "24-bit PCM": (1, 24, lambda v: struct.pack("<i", (v << 8) | 0x55)[:3]),
    "32-bit PCM": (1, 32, lambda v: struct.pack("<i", (v << 16) | 0x5555)),
    "32-bit float": (3, 32, lambda v: struct.pack("<f", v / 32768.0)),
    "64-bit float": (3, 64, lambda v: struct.pack("<d", v / 32768.0)),
}


def encoded_wav(encoding, rate=make_sample.SAMPLE_RATE, channels=1, extensible=False, **header):
    tag, bits, encode = ENCODINGS[encoding]
    values = interleaved(make_sample.default_channels(MODEL_FILES, rate=rate, channels=channels))
    data = b"".join(encode(value) for value in values)
    if extensible:
        return wav_bytes(EXTENSIBLE, channels, rate, bits, data, subformat=tag, **header)
    return wav_bytes(tag, channels, rate, bits, data, **header)


def alias_wav():
    """48 kHz: the chirp's tones moved above 8 kHz, where downsampling to
    16 kHz without a filter folds them back onto the chirp (16000 - f)."""
    folded = [(16000 - frequency, ms) for frequency, ms in make_sample.read_tones(MODEL_FILES[1])]
    script = (("noise", 0.5), ("hotword", 1), ("noise", 0.5))
    rendered = make_sample.render(script, {1: folded}, {1: 12000.0}, 5, rate=48000)
    return wav_bytes(1, 1, 48000, 16, rendered.pcm())


def pcm_of(path):
    """A WAV file's data chunk, as written by wav_bytes or the wave module."""
    with open(path, "rb") as wav:
        return wav.read()[HEADER_BYTES:]


def mono_header(data_size):
    return wav_bytes(1, 1, 16000, 16, data_size=data_size)


ARECORD = r'''#!{python}
"""Stands in for arecord: plays a raw PCM file at real-time pace, or fails
as arecord does without a sound card."""
import os, sys, time
wanted = ["-q", "-D", os.environ["STANDIN_DEVICE"], "-t", "raw", "-f", "S16_LE", "-r", "16000", "-c", "1"]
if sys.argv[1:] != wanted:
    sys.stderr.write("arecord: unexpected arguments %r\n" % (sys.argv[1:],))
    sys.exit(64)
if os.environ.get("STANDIN_FAIL"):
    sys.stderr.write("ALSA lib pcm.c:2664:(snd_pcm_open_noupdate) Unknown PCM %s\n" % wanted[2])
    sys.stderr.write(os.environ["STANDIN_FAIL"] + "\n")
    sys.exit(1)
with open(os.environ["STANDIN_PID"], "w") as pid:
    pid.write(str(os.getpid()))
data = open(os.environ["STANDIN_PCM"], "rb").read()
piece = 3200
for at in range(0, len(data), piece):
    sys.stdout.buffer.write(data[at:at + piece])
    sys.stdout.buffer.flush()
    time.sleep(0.1)
'''


def standin_arecord(folder):
    os.makedirs(folder)
    path = os.path.join(folder, "arecord")
    with open(path, "w") as script:
        script.write(ARECORD.format(python=sys.executable))
    os.chmod(path, 0o755)
    return folder


# --- a run as another user ----------------------------------------------------

class OtherUser(object):
    """A user made for one test, who can read the build but not write it;
    `command(argv)` runs argv as that user."""

    def __init__(self, test):
        if os.geteuid() != 0:
            test.skipTest("only root can make a user to run as")
        # Others must enter every folder down to the program and read it.
        closed = [path for path in ancestors(PROGRAM)
                  if not os.stat(path).st_mode & (0o004 if path == PROGRAM else 0o001)]
        if closed:
            test.skipTest("the build lies under %s, which no other user may read" % closed[0])
        self.name = "dwav%d" % os.getpid()
        for _ in range(20):  # status 10: another useradd holds /etc/passwd
            made = subprocess.call(["useradd", "--no-create-home", "--shell", "/bin/false", self.name],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if made != 10:
                break
            time.sleep(0.2)
        if made != 0:
            test.skipTest("useradd failed with status %d" % made)
        test.addCleanup(subprocess.call, ["userdel", self.name], stderr=subprocess.DEVNULL)
        entry = pwd.getpwnam(self.name)
        self.setpriv = ["setpriv", "--reuid", str(entry.pw_uid), "--regid", str(entry.pw_gid), "--clear-groups"]
        self.namespace = self.shown_interpreter(test)

    @staticmethod
    def shown_interpreter(test):
        """Where the interpreter lies in a folder that only root may enter
        (a home of mode 0700): a command prefix that shows it at the same
        path, in a mount namespace of the run's own."""
        closed = [folder for folder in ancestors(sys.base_prefix) if not os.stat(folder).st_mode & 0o001]
        if not closed:
            return []
        script = ('set -e; stash=$(mktemp -d); mount --bind "$1" "$stash"; '
                  'mount -t tmpfs -o mode=0755 tmpfs "$2"; mkdir -p "$1"; mount --bind "$stash" "$1"; '
                  'umount "$stash"; rmdir "$stash"; shift 2; exec "$@"')
        wrapper = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                   sys.base_prefix, closed[0]]
        if subprocess.call(wrapper + ["true"], stderr=subprocess.DEVNULL) != 0:
            test.skipTest("the interpreter lies under %s, which no other user may enter, and this process "
                          "cannot make a mount namespace to show it" % closed[0])
        return wrapper

    def command(self, argv):
        return self.namespace + self.setpriv + argv


def ancestors(path):
    """The folders from the root down to `path`, the root excluded."""
    parts = os.path.abspath(path).split(os.sep)[1:]
    return [os.sep + os.path.join(*parts[:end]) for end in range(1, len(parts) + 1)]


# --- the table ----------------------------------------------------------------

class Case(object):
    """One run of the program (or `runs` at once): its arguments, what it
    reads on stdin (None: nothing, bytes, or "terminal"), and what it must
    give: exit status, the starts of its stderr lines in order (after the
    program's name) and its stdout: detections as (hotword, seconds) or
    (file, hotword, seconds), compared within one chunk when `near`, or
    lines of text, or when `mentions` is given, the texts it must contain."""

    def __init__(self, name, args, status=0, err=(), out=(), mentions=(), stdin=None, near=False,
                 env=None, to_full_disk=False, runs=1, other_user=False, package=True):
        self.__dict__.update(locals())
        del self.__dict__["self"]


def program_version():
    with open(os.path.join(ROOT, "build", "CMakeLists.txt")) as build:
        return re.search(r"project\(\w+ VERSION (\S+)", build.read()).group(1)


class TableTest(TempFiles, unittest.TestCase):
    """Every case of the example program as a person meets it."""

    def sample_at(self, name, rate, channels):
        path = os.path.join(self.dir, name)
        make_sample.write_wav(path, make_sample.default_channels(MODEL_FILES, rate=rate, channels=channels))
        return path

    def cases(self):
        found = mono_found
        before = lambda seconds: [(h, s) for h, s in found if s <= seconds]  # noqa: E731
        converting = "converting %s from %s to 16000 Hz, 1 channel"
        missing = os.path.join(self.dir, "missing.wav")
        mono_pcm = sample.pcm()
        cut_at = 4 * make_sample.SAMPLE_RATE * 2   # 4.00 s, after the second hotword
        stereo = self.sample_at("stereo.wav", 44100, 2)
        stereo_pcm = pcm_of(stereo)
        stereo_cut = 4 * 44100 * 4
        eight_bit = os.path.join(self.dir, "eight.wav")
        eight_bit_wav(eight_bit)
        running = "%d.%d" % sys.version_info[:2]
        other = next(row for row in deliverable.DELIVERABLES.values() if row.python != running)
        mic_env = {"PATH": standin_arecord(os.path.join(self.dir, "bin")), "STANDIN_PCM": self.write("mic.pcm", mono_pcm),
                   "STANDIN_PID": os.path.join(self.dir, "arecord.pid")}
        nothing_on_path = {"PATH": os.path.join(self.dir, "empty")}
        os.makedirs(nothing_on_path["PATH"])

        cases = [
            Case("the sample", [mono_path], out=found),
            Case("six runs at once", [mono_path], out=found, runs=6),
            Case("a user who cannot write the build", [mono_path], out=found, other_user=True, package=False),
        ]
        for rate, channels in CONVERTED:
            path = self.sample_at("rate%d-%d.wav" % (rate, channels), rate, channels)
            described = "%d Hz, %d channel%s" % (rate, channels, "" if channels == 1 else "s")
            cases.append(Case("%d Hz, %d channels" % (rate, channels), [path], near=True,
                              err=[converting % (path, described)], out=found))
        aliased = self.write("alias.wav", alias_wav())
        cases.append(Case("tones above 8 kHz are filtered, not folded", [aliased],
                          err=[converting % (aliased, "48000 Hz, 1 channel")], out=[]))
        for encoding, channels, extensible in (
                ("8-bit PCM", 1, False), ("24-bit PCM", 1, False), ("32-bit PCM", 1, False),
                ("32-bit float", 1, False), ("64-bit float", 1, False),
                ("24-bit PCM", 3, True), ("32-bit float", 2, True), ("16-bit PCM", 1, True)):
            if encoding == "16-bit PCM":
                path = self.write("extensible16.wav", wav_bytes(EXTENSIBLE, 1, 16000, 16, mono_pcm, subformat=1))
                cases.append(Case("extensible 16-bit PCM", [path], out=found))
                continue
            path = self.write("%s-%d-%s.wav" % (encoding.replace(" ", ""), channels, extensible),
                             encoded_wav(encoding, channels=channels, extensible=extensible))
            described = "16000 Hz, %d channel%s, %s" % (channels, "" if channels == 1 else "s", encoding)
            cases.append(Case("%s, %d channel(s)%s" % (encoding, channels, ", extensible" if extensible else ""),
                              [path], err=[converting % (path, described)], out=found, near=True))

        header_plus_1 = self.write("header1.wav", mono_header(len(mono_pcm)) + mono_pcm[:1])
        cut_plus_1 = self.write("cut1.wav", mono_header(len(mono_pcm)) + mono_pcm[:cut_at + 1])
        cut_even = self.write("cut.wav", mono_header(len(mono_pcm)) + mono_pcm[:cut_at])
        stereo_plus_1 = self.write("stereocut1.wav", wav_bytes(1, 2, 44100, 16, data_size=len(stereo_pcm))
                                  + stereo_pcm[:stereo_cut + 1])
        oversized = self.write("oversized.wav", mono_header(len(mono_pcm) + 3200) + mono_pcm)
        odd = self.write("odd.wav", wav_bytes(1, 1, 16000, 16, mono_pcm + b"\x07", tail=b"LIST\x00\x00\x00\x00"))
        half_frame = self.write("halfframe.wav", wav_bytes(1, 2, 16000, 16, stereo_pcm[:4000 * 4 + 2]))
        short = "%s ends %d byte(s) before the end its header gives, after %s s of audio"
        partial = "ignoring %d byte(s) of a partial frame at the end"
        cases += [
            Case("header + 1 byte", [header_plus_1], out=[],
                 err=[short % (header_plus_1, len(mono_pcm) - 1, "0.00") + "; " + partial % 1]),
            Case("cut 1 byte into a sample", [cut_plus_1], out=before(4.0),
                 err=[short % (cut_plus_1, len(mono_pcm) - cut_at - 1, "4.00") + "; " + partial % 1]),
            Case("cut at a sample boundary", [cut_even], out=before(4.0),
                 err=[short % (cut_even, len(mono_pcm) - cut_at, "4.00")]),
            Case("44.1 kHz stereo cut 1 byte past a frame", [stereo_plus_1], near=True, out=before(4.0),
                 err=[converting % (stereo_plus_1, "44100 Hz, 2 channels"),
                      short % (stereo_plus_1, len(stereo_pcm) - stereo_cut - 1, "4.00") + "; " + partial % 1]),
            Case("data size larger than the file", [oversized], out=found,
                 err=[short % (oversized, 3200, "%.2f" % sample.seconds)]),
            Case("odd data size", [odd], out=found, err=["%s: %s" % (odd, partial % 1)]),
            Case("half a stereo frame at the end", [half_frame], out=[],
                 err=[converting % (half_frame, "16000 Hz, 2 channels"), "%s: %s" % (half_frame, partial % 2)]),
        ]

        for name, tag in (("A-law", 6), ("ADPCM", 2)):
            path = self.write("%s.wav" % name, wav_bytes(tag, 1, 16000, 8, b"\x00" * 64))
            cases.append(Case(name, [path], status=2, err=[
                "error: %s holds %s audio (format %d), which this program does not read; convert it to PCM "
                "first, e.g. sox %s -e signed-integer -b 16 converted.wav" % (path, name, tag, path)]))
        huge_chunk = self.write("hugechunk.wav", b"RIFF\xff\xff\xff\xffWAVE" + b"LIST\x00\xff\xff\xff" + b"x" * 100)
        huge_fmt = self.write("hugefmt.wav", b"RIFF\xff\xff\xff\xffWAVE" + b"fmt \x00\x00\x00\x80" + b"x" * 100)
        cases += [
            Case("a chunk of 4 GB in a small file", [huge_chunk], status=2,
                 err=["error: %s is not a WAV file: it is too short" % huge_chunk]),
            Case("a fmt chunk of 2 GB", [huge_fmt], status=2, err=[
                "error: %s is not a WAV file this program can read: its fmt chunk is 2147483648 bytes long"
                % huge_fmt]),
        ]
        extensible_alaw = self.write("xalaw.wav", wav_bytes(EXTENSIBLE, 1, 16000, 8, b"\x00" * 64, subformat=6))
        wide = self.write("wide.wav", wav_bytes(1, 1, 16000, 48, b"\x00" * 60))
        cases += [
            Case("extensible A-law", [extensible_alaw], status=2,
                 err=["error: %s holds A-law audio (format 6)" % extensible_alaw]),
            Case("48-bit PCM", [wide], status=2, err=[
                "error: %s is not a WAV file this program can read: its header gives 48-bit PCM samples" % wide]),
        ]

        mono_wav = read_bytes(mono_path)
        rf64 = self.write("rf64.wav", rf64_bytes(mono_wav))
        rf64_cut = self.write("rf64cut.wav", rf64_bytes(mono_wav)[:-(len(mono_pcm) - cut_at)])
        listed = wav_bytes(1, 1, 16000, 16, mono_pcm, before_data=b"LIST" + struct.pack("<I", 4) + b"INFO")
        rf64_24 = self.write("rf64-24.wav", rf64_bytes(encoded_wav("24-bit PCM", channels=3, extensible=True)))
        rf64_stereo = self.write("rf64stereo.wav", rf64_bytes(read_bytes(stereo)))
        cases += [
            Case("RF64", [rf64], out=found),
            Case("BW64", [self.write("bw64.wav", rf64_bytes(mono_wav, b"BW64"))], out=found),
            Case("RF64, fmt and LIST sizes in its ds64 table", [self.write(
                "rf64table.wav", rf64_bytes(listed, oversize=(b"fmt ", b"LIST")))], out=found),
            Case("RF64, 44.1 kHz stereo", [rf64_stereo], near=True, out=found,
                 err=[converting % (rf64_stereo, "44100 Hz, 2 channels")]),
            Case("RF64, 24-bit PCM, 3 channels, extensible", [rf64_24], near=True, out=found,
                 err=[converting % (rf64_24, "16000 Hz, 3 channels, 24-bit PCM")]),
            Case("RF64 cut at a sample boundary", [rf64_cut], out=before(4.0),
                 err=[short % (rf64_cut, len(mono_pcm) - cut_at, "4.00")]),
            Case("a 44.1 kHz stereo RF64 WAV on stdin", ["-"], stdin=read_bytes(rf64_stereo), near=True, out=found,
                 err=[converting % ("standard input", "44100 Hz, 2 channels")]),
        ]
        ds64_missing = self.write("nods64.wav", b"RF64" + struct.pack("<I", IN_DS64) + mono_wav[8:])
        ds64_short = self.write("shortds64.wav", rf64_bytes(mono_wav, ds64=b"\x00" * 20))
        ds64_table = self.write("tableds64.wav", rf64_bytes(mono_wav, ds64=struct.pack(
            "<QQQI", 0, len(mono_pcm), len(mono_pcm) // 2, 2) + struct.pack("<4sQ", b"LIST", 4)))
        ds64_cut = self.write("cutds64.wav", rf64_bytes(mono_wav)[:12 + 8 + 10])
        for name, path, said in (
                ("RF64 without a ds64 chunk", ds64_missing, "its RF64 header is not followed by a ds64 chunk"),
                ("a ds64 chunk of 20 bytes", ds64_short, "its ds64 chunk is 20 bytes long, not at least 28"),
                ("a ds64 table longer than its chunk", ds64_table,
                 "its ds64 chunk is 40 bytes long, too short for its table of 2 entries"),
                ("a file that ends in its ds64 chunk", ds64_cut, "its ds64 chunk ends after 10 of its 28 bytes")):
            cases.append(Case(name, [path], status=2,
                              err=["error: %s is not a WAV file this program can read: %s" % (path, said)]))

        stereo_stream = wav_bytes(1, 2, 44100, 16, stereo_pcm, data_size=0xFFFFFFFF)
        cases += [
            Case("raw PCM on stdin", ["-"], stdin=mono_pcm, out=found),
            Case("raw PCM on stdin, a byte over", ["-"], stdin=mono_pcm + b"\x01", out=found,
                 err=["standard input: " + partial % 1]),
            Case("a WAV on stdin", ["-"], stdin=read_bytes(mono_path), out=found),
            Case("a 44.1 kHz stereo WAV stream on stdin", ["-"], stdin=stereo_stream, near=True, out=found,
                 err=[converting % ("standard input", "44100 Hz, 2 channels")]),
            Case("a cut WAV on stdin", ["-"], stdin=read_bytes(cut_even), out=before(4.0),
                 err=[short % ("standard input", len(mono_pcm) - cut_at, "4.00")]),
            Case("a full disk", [mono_path], status=1, to_full_disk=True,
                 err=["error: cannot write the output: No space left on device"]),
        ]

        cases += [
            Case("--mic DEVICE", ["--mic", "hw:1"], env=dict(mic_env, STANDIN_DEVICE="hw:1"),
                 err=["listening on hw:1"], out=found),
            Case("--mic, arecord fails", ["--mic"], status=2,
                 env=dict(mic_env, STANDIN_DEVICE="default", STANDIN_FAIL="arecord: main:831: audio open error: "
                                                                          "No such file or directory"),
                 err=["listening on default", "error: arecord on default ended with status 1: arecord: main:831: "
                                              "audio open error: No such file or directory"]),
            Case("--mic without arecord", ["--mic"], status=2, env=nothing_on_path,
                 err=["error: cannot listen on default: arecord is not installed (it comes with alsa-utils)"]),
            Case("--mic with a file", ["--mic", "hw:1", mono_path], status=2,
                 err=["error: --mic listens instead of reading files"]),
            Case("no input", [], status=2, err=["error: nothing to listen to"]),
            Case("one sensitivity for every hotword", ["--sensitivity", "0.2", mono_path],
                 out=[(h, s) for h, s in found if h == 1]),
            Case("one sensitivity per hotword", ["--sensitivity", "0.2,0.2", mono_path],
                 out=[(h, s) for h, s in found if h == 1]),
            Case("--list", ["--list"], out=["hotword %d: %s (%s)" % (i, name, path) for i, (name, path)
                                            in enumerate(zip(("rising", "chirp"), MODEL_FILES), 1)]),
            Case("--list, a model missing", ["--list", "--models", missing], status=2,
                 err=["error: cannot read model file %s: No such file or directory" % missing]),
            Case("--version", ["--version"], out=[program_version()]),
            Case("--help", ["--help"], env={"COLUMNS": "1000"}, mentions=[
                "[--mic [DEVICE]]", "(DEVICE default: default)", "--deliverable", "(default: pellory)",
                "--sensitivity VALUES", "(default: each model's own)", "(default: %s)" % tempfile.gettempdir(),
                "(default: %s)" % os.path.join(EXAMPLES, "demo.res"), "(default: off)", "(default: the engine's, 1)",
                "(default: out/host/<key>/<module>.so)", "(default: out/engine/<key>)",
                "(default: %s)" % ",".join(MODEL_FILES), "Exit status: 0"]),
        ]

        several = [mono_path, stereo, missing, cut_even]
        cases.append(Case("several files, one missing", several, status=2, near=True,
                          err=[converting % (stereo, "44100 Hz, 2 channels"),
                               "error: cannot read %s: No such file or directory" % missing,
                               short % (cut_even, len(mono_pcm) - cut_at, "4.00")],
                          out=[(mono_path,) + d for d in found] + [(stereo,) + d for d in found]
                          + [(cut_even,) + d for d in before(4.0)]))

        empty = self.write("empty.wav", b"")
        too_short = self.write("short.wav", b"hello\n")
        text = self.write("notes.wav", b"this is a text file, not audio at all\n" * 4)
        no_channels = self.write("nochannels.wav", wav_bytes(1, 0, 16000, 16))
        no_rate = self.write("norate.wav", wav_bytes(1, 1, 0, 16))
        bad = [
            ("missing", missing, (), None, "cannot read %s: No such file or directory" % missing),
            ("a folder", self.dir, (), None, "cannot read %s: Is a directory" % self.dir),
            ("empty", empty, (), None, "%s is not a WAV file: it is empty" % empty),
            ("too short", too_short, (), None, "%s is not a WAV file: it is too short" % too_short),
            ("not a WAV", text, (), None, "%s is not a WAV file this program can read: file does not start "
                                          "with RIFF id" % text),
            ("0 channels", no_channels, (), None, "%s is not a WAV file this program can read: " % no_channels),
            ("0 Hz", no_rate, (), None, "%s is not a WAV file this program can read: its header gives a rate "
                                        "of 0 Hz" % no_rate),
            ("terminal on stdin", "-", (), "terminal", "standard input is a terminal"),
            ("missing resource", mono_path, ("--resource", missing), None,
             "cannot set up the detector: [Errno 2] cannot open resource file"),
            ("bad sensitivity", mono_path, ("--sensitivity", "0.5,0.5,0.5"), None,
             "cannot set up the detector: SetSensitivity: expected 2 comma-separated value(s)"),
            ("another deliverable's Python", mono_path, ("--deliverable", other.key), None,
             "%s is for Python %s; run this program under python%s, not Python %s"
             % (other.module, other.python, other.python, running)),
            ("module not built", mono_path, ("--module-so", missing), None, "%s is missing; build first" % missing),
        ]
        if os.geteuid() != 0:  # root reads any file
            unreadable = self.write("unreadable.wav", b"")
            shutil.copyfile(mono_path, unreadable)
            os.chmod(unreadable, 0)
            bad.append(("unreadable", unreadable, (), None, "cannot read %s: Permission denied" % unreadable))
        for name, source, options, stdin, said in bad:
            cases.append(Case(name, list(options) + [source], status=2, stdin=stdin, err=["error: " + said]))
        cases.append(Case("8-bit, as the wave module writes it", [eight_bit], out=[],
                          err=[converting % (eight_bit, "16000 Hz, 1 channel, 8-bit PCM")]))
        return cases

    def test_each_case(self):
        for case in self.cases():
            with self.subTest(case.name):
                self.check(case)

    def check(self, case):
        results = self.run_case(case)
        for code, out, err in results:
            self.assertEqual(code, case.status, err)
            self.assertNotIn("Traceback", err)
            lines = err.splitlines()
            self.assertEqual(len(lines), len(case.err), err)
            for line, start in zip(lines, case.err):
                self.assertTrue(line.startswith("%s: %s" % (PROGRAM_NAME, start)),
                                "%r does not start with %r" % (line, start))
            self.assert_output(out, case)

    def assert_output(self, out, case):
        if case.to_full_disk:
            return
        if case.mentions:
            for text in case.mentions:
                self.assertIn(text, " ".join(out.split()))
            return
        if case.out and isinstance(case.out[0], str):
            self.assertEqual(out.splitlines(), case.out)
            return
        found = []
        for line in out.splitlines():
            match = PREFIXED_DETECTION.match(line)
            self.assertTrue(match, "not a detection line: %r" % line)
            found.append((match.group(1) or "", int(match.group(2)), float(match.group(3))))
        expected = [d if len(d) == 3 else ("",) + d for d in case.out]
        self.assertEqual([d[:2] for d in found], [d[:2] for d in expected], out)
        tolerance = CHUNK_SECONDS + 1e-9 if case.near else 1e-9
        for got, want in zip(found, expected):
            self.assertLessEqual(abs(got[2] - want[2]), tolerance, "%s, expected %s" % (got, want))

    def run_case(self, case):
        options = case.args[:-1] if case.args else []
        argv = command(case.args[-1] if case.args else None, *options, package=case.package)
        if case.other_user:
            argv = OtherUser(self).command(argv)
        env = dict(PROGRAM_ENV, **(case.env or {}))
        stdin = subprocess.DEVNULL
        if case.stdin == "terminal":
            stdin, other_end = os.openpty()
            self.addCleanup(os.close, stdin)
            self.addCleanup(os.close, other_end)
        elif case.stdin is not None:
            stdin = subprocess.PIPE
        stdout = open("/dev/full", "w") if case.to_full_disk else subprocess.PIPE
        children = [subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, env=env)
                    for _ in range(case.runs)]
        results = []
        for child in children:
            try:
                out, err = child.communicate(case.stdin if isinstance(case.stdin, bytes) else None,
                                             timeout=WAIT_SECONDS)
            finally:
                if child.poll() is None:
                    child.kill()
                    child.wait()
            results.append((child.returncode, (out or b"").decode(), err.decode()))
        if stdout is not subprocess.PIPE:
            stdout.close()
        return results


class MicrophoneTest(TempFiles, unittest.TestCase):

    def test_interrupt_ends_it_and_arecord_quietly(self):
        pid_file = os.path.join(self.dir, "arecord.pid")
        env = dict(PROGRAM_ENV, PATH=standin_arecord(os.path.join(self.dir, "bin")), STANDIN_DEVICE="default",
                   STANDIN_PCM=self.write("mic.pcm", sample.pcm()), STANDIN_PID=pid_file)
        program = subprocess.Popen(command(None, "--mic"), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   universal_newlines=True, env=env)
        self.addCleanup(program.stderr.close)
        self.assertEqual(program.stderr.readline(), "%s: listening on default\n" % PROGRAM_NAME)
        deadline = time.time() + WAIT_SECONDS
        while not os.path.exists(pid_file) and time.time() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)  # the pid is written before the first piece is played
        program.send_signal(signal.SIGINT)
        self.assertEqual(program.wait(timeout=WAIT_SECONDS), 130)
        self.assertEqual(program.stderr.read(), "")
        with open(pid_file) as pid:
            standin = int(pid.read())
        self.assertRaises(OSError, os.kill, standin, 0)


class FilterTest(unittest.TestCase):
    """The conversion's anti-alias filter, on one second of a full-scale
    tone as a file of that rate holds it."""

    def level_db(self, frequency, rate):
        """The tone's level after conversion to 16 kHz, relative to before."""
        tone = [int(32767 * math.sin(2 * math.pi * frequency * i / rate)) for i in range(rate)]
        found = detect_wav.wav_reader.Format(rate, 1, 2, is_float=False)
        wanted = detect_wav.wav_reader.Format(make_sample.SAMPLE_RATE, 1, 2, is_float=False)
        converter = detect_wav.Converter(found, wanted)
        pcm = b"".join(converter.feed(make_sample.little_endian(tone[at:at + rate // 10]))
                       for at in range(0, rate, rate // 10)) + converter.feed(b"", last=True)
        out = struct.unpack("<%dh" % (len(pcm) // 2), pcm)
        self.assertEqual(len(out), make_sample.SAMPLE_RATE)
        edge = make_sample.SAMPLE_RATE // 20  # the filter's start and end
        rms = lambda values: math.sqrt(sum(v * v for v in values) / float(len(values)))  # noqa: E731
        return 20 * math.log10(max(rms(out[edge:-edge]), 1e-9) / rms(tone))

    def test_tones(self):
        # (frequency, rate, lowest and highest level in dB)
        for frequency, rate, lowest, highest in (
                (10000, 48000, None, -40), (10000, 44100, None, -40), (12000, 96000, None, -40),
                (9000, 32000, None, -40), (1000, 48000, -0.5, 0.5), (1900, 44100, -0.5, 0.5),
                (5000, 48000, -1, 0.5), (3000, 8000, -0.5, 0.5), (700, 11025, -0.5, 0.5)):
            with self.subTest(frequency=frequency, rate=rate):
                level = self.level_db(frequency, rate)
                self.assertLessEqual(level, highest)
                if lowest is not None:
                    self.assertGreaterEqual(level, lowest)


if __name__ == "__main__":
    unittest.main()
