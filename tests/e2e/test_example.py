"""End-to-end: the example program examples/detect_wav.py as a person runs it,
in a process of its own under this deliverable's interpreter: the sample, the
sample at another rate and channel count, live audio on a pipe, bad input.
"""
import os
import queue
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import wave

from test_e2e import CHUNK_SECONDS, ENGINE_DIR, EXAMPLES, MODEL_FILES, TempFiles, deliverable, make_sample

PROGRAM = os.path.join(EXAMPLES, "detect_wav.py")
PROGRAM_NAME = os.path.basename(PROGRAM)
DETECTION = re.compile(r"^hotword (\d+) at (\d+\.\d\d) s$")
WAIT_SECONDS = 120

_tmp = sample = mono_path = mono_found = None


def setUpModule():
    global _tmp, sample, mono_path, mono_found
    _tmp = tempfile.mkdtemp(prefix="example-%s-" % deliverable.MODULE)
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


def command(source, *options):
    return [sys.executable, "-B", PROGRAM, "--deliverable", deliverable.MODULE,
            "--module-so", deliverable.LIBRARY, "--engine-dir", ENGINE_DIR,
            "--package-dir", os.path.join(_tmp, "package")] + list(options) + [source]


def run_program(source, *options, **popen):
    child = subprocess.Popen(command(source, *options), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             universal_newlines=True, env=PROGRAM_ENV, **popen)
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

    def test_other_rates_and_channels_are_converted(self):
        for rate, channels, described in ((44100, 2, "44100 Hz, 2 channels"), (8000, 1, "8000 Hz, 1 channel")):
            with self.subTest(rate=rate, channels=channels):
                path = write_sample("converted.wav", rate, channels)
                code, out, err = run_program(path)
                self.assertEqual((code, err), (0, "%s: converting %s from %s to 16000 Hz, 1 channel\n"
                                                  % (PROGRAM_NAME, path, described)))
                self.assert_within_one_chunk(parse_detections(out), mono_found)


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


def wav_bytes(format_tag, channels, rate, bits, data=b""):
    """A WAV file of any header, including ones that no writer would make."""
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", format_tag, channels, rate, rate * block, block, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def eight_bit_wav(path):
    with wave.open(path, "wb") as wav:
        wav.setnchannels(1)
        wav.setsampwidth(1)
        wav.setframerate(16000)
        wav.writeframes(b"\x80" * 1600)


class BadInputTest(TempFiles, unittest.TestCase):
    """Each bad input: exit status 2, nothing on stdout, one line on stderr
    that names the problem, never a traceback."""

    def cases(self):
        """(name, source, options, stdin, what the line must say)."""
        missing = os.path.join(self.dir, "missing.wav")
        empty = self.write("empty.wav", b"")
        short = self.write("short.wav", b"hello\n")
        text = self.write("notes.wav", b"this is a text file, not audio at all\n" * 4)
        floats = self.write("float.wav", wav_bytes(3, 1, 16000, 32, b"\x00" * 64))
        no_channels = self.write("nochannels.wav", wav_bytes(1, 0, 16000, 16))
        no_rate = self.write("norate.wav", wav_bytes(1, 1, 0, 16))
        eight_bit = os.path.join(self.dir, "eight.wav")
        eight_bit_wav(eight_bit)
        running = "%d.%d" % sys.version_info[:2]
        other = next(row for row in deliverable.DELIVERABLES.values() if row.python != running)
        terminal, other_end = os.openpty()
        self.addCleanup(os.close, terminal)
        self.addCleanup(os.close, other_end)
        cases = [
            ("missing", missing, (), None, "cannot read %s: No such file or directory" % missing),
            ("a folder", self.dir, (), None, "cannot read %s: Is a directory" % self.dir),
            ("empty", empty, (), None, "%s is not a WAV file: it is empty" % empty),
            ("too short", short, (), None, "%s is not a WAV file: it is too short" % short),
            ("not a WAV", text, (), None, "%s is not a WAV file this program can read: file does not start "
                                          "with RIFF id" % text),
            ("floating point", floats, (), None, "%s is not a WAV file this program can read: unknown format: 3"
                                                 % floats),
            ("0 channels", no_channels, (), None, "%s is not a WAV file this program can read: " % no_channels),
            ("0 Hz", no_rate, (), None, "%s is not a WAV file this program can read: its header gives a rate "
                                        "of 0 Hz" % no_rate),
            ("8-bit", eight_bit, (), None, "%s has 8-bit samples; the detector takes 16-bit PCM" % eight_bit),
            ("terminal on stdin", "-", (), terminal, "standard input is a terminal"),
            ("missing resource", mono_path, ("--resource", missing), None,
             "cannot set up the detector: [Errno 2] cannot open resource file"),
            ("bad sensitivity", mono_path, ("--sensitivity", "0.5"), None,
             "cannot set up the detector: SetSensitivity: expected 2 comma-separated value(s)"),
            ("another deliverable's Python", mono_path, ("--deliverable", other.module), None,
             "%s is for Python %s; run this program under python%s, not Python %s"
             % (other.module, other.python, other.python, running)),
            ("module not built", mono_path, ("--module-so", missing), None, "%s is missing; build first" % missing),
        ]
        if os.geteuid() != 0:  # root reads any file
            unreadable = self.write("unreadable.wav", b"")
            shutil.copyfile(mono_path, unreadable)
            os.chmod(unreadable, 0)
            cases.append(("unreadable", unreadable, (), None, "cannot read %s: Permission denied" % unreadable))
        return cases

    def test_one_line_and_status_2(self):
        for name, source, options, stdin, said in self.cases():
            with self.subTest(name):
                code, out, err = run_program(source, *options,
                                             stdin=subprocess.DEVNULL if stdin is None else stdin)
                self.assertEqual((code, out), (2, ""), err)
                self.assertNotIn("Traceback", err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("%s: error: %s" % (PROGRAM_NAME, said)), err)


if __name__ == "__main__":
    unittest.main()
