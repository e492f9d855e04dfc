"""End-to-end: one deliverable, under its own interpreter, in front of the
SWIG-built demo engine, detecting hotwords in the example sample.

The deliverable comes from tests/support/deliverable.py (DETECT_MODULE,
DETECT_LIBRARY, ...); DETECT_ENGINE_DIR names its engine folder, by default
out/engine/<key>, which holds exactly one _<native>.so.
"""
import gc
import importlib
import os
import re
import shutil
import sys
import tempfile
import traceback
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
EXAMPLES = os.path.join(ROOT, "examples")
sys.path[:0] = [EXAMPLES, os.path.dirname(HERE)]

import make_sample  # noqa: E402
import package_layout  # noqa: E402
from support import deliverable, tb  # noqa: E402

DELIVERABLE = deliverable.MODULE
ENGINE_DIR = os.environ.get("DETECT_ENGINE_DIR", deliverable.tables.engine_dir(deliverable.ROW))

RESOURCE = os.path.join(EXAMPLES, "demo.res")
MODEL_FILES = [os.path.join(EXAMPLES, name) for name in ("rising.model", "chirp.model")]
MODELS = ",".join(MODEL_FILES)
CHUNK_SAMPLES = 1600  # 100 ms
CHUNK_SECONDS = CHUNK_SAMPLES / float(make_sample.SAMPLE_RATE)

BODY_LINES = {
    "__init__": 9, "Reset": 12, "RunDetection": 15, "SetSensitivity": 18,
    "SetHighSensitivity": 21, "GetSensitivity": 24, "SetAudioGain": 27, "UpdateModel": 30,
    "NumHotwords": 33, "ApplyFrontend": 36, "SampleRate": 39, "NumChannels": 42, "BitsPerSample": 45,
}

module = engine = Detect = sample = None
_tmp = None


def setUpModule():
    global module, engine, Detect, sample, _tmp
    _tmp = tempfile.mkdtemp(prefix="e2e-%s-" % DELIVERABLE)
    package_layout.lay_out(_tmp, DELIVERABLE, deliverable.LIBRARY, ENGINE_DIR)
    module = package_layout.import_deliverable(_tmp, DELIVERABLE)
    engine = importlib.import_module(package_layout.PACKAGE + "." + package_layout.native_name(ENGINE_DIR))
    Detect = module.Detect
    sample = make_sample.default_sample(MODEL_FILES)


def tearDownModule():
    if _tmp:
        shutil.rmtree(_tmp)


def chunks(pcm):
    step = 2 * CHUNK_SAMPLES
    return [pcm[i:i + step] for i in range(0, len(pcm), step)]


def run_chunks(detector, pcm):
    """The engine's result for each 100 ms chunk."""
    return [detector.RunDetection(chunk) for chunk in chunks(pcm)]


def detections(results):
    """(hotword, time at the end of its chunk) for each positive result."""
    return [(r, (i + 1) * CHUNK_SECONDS) for i, r in enumerate(results) if r > 0]


def chunks_within(spans, count):
    """Indices of the chunks that lie wholly inside one of the spans."""
    return [i for i in range(count)
            if any(start <= i * CHUNK_SECONDS and (i + 1) * CHUNK_SECONDS <= end + 1e-9
                   for start, end in spans)]


def tone_pcm(tones, amplitude=12000.0, noise_rms=make_sample.NOISE_RMS, before=0.3, after=0.3):
    """A tone sequence between stretches of noise (seconds before and after)."""
    script = (("noise", before), ("hotword", 1), ("noise", after))
    return make_sample.render(script, {1: tones}, {1: amplitude}, 3, noise_rms).pcm()


def read(path):
    with open(path) as source:
        return source.read()


def new_detector(models=MODELS):
    return Detect(RESOURCE, models)


class TempFiles(object):
    """Mixin: self.write(name, text or bytes) makes a file that lives for one test."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="e2e-files-")
        self.addCleanup(shutil.rmtree, self.dir)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "wb" if isinstance(text, bytes) else "w") as out:
            out.write(text)
        return path


class ConstructionTest(unittest.TestCase):

    def test_construction_attaches_swig_handle(self):
        before = engine.live_detectors()
        detector = new_detector()
        self.assertEqual(engine.live_detectors(), before + 1)
        self.assertIn("this", vars(detector))
        self.assertEqual(type(detector.this).__name__, "SwigPyObject")
        self.assertNotEqual(int(detector.this), 0)
        # Engine functions find the handle through the proxy object itself.
        self.assertEqual(engine.KestrikDetect_NumHotwords(detector), 2)

    def test_engine_is_the_one_the_deliverable_imports(self):
        self.assertEqual(package_layout.native_name(ENGINE_DIR), deliverable.NATIVE)
        self.assertIs(getattr(module, deliverable.NATIVE), engine)

    def test_class_carries_the_engine_destructor(self):
        self.assertIs(Detect.__swig_destroy__, engine.delete_KestrikDetect)


class MethodsReachEngineTest(TempFiles, unittest.TestCase):

    def setUp(self):
        TempFiles.setUp(self)
        self.detector = new_detector()

    def test_queries(self):
        cases = (
            ("NumHotwords", 2), ("SampleRate", 16000), ("NumChannels", 1),
            ("BitsPerSample", 16), ("GetSensitivity", "0.5,0.5"),
        )
        for method, expected in cases:
            with self.subTest(method=method):
                self.assertEqual(getattr(self.detector, method)(), expected)

    def test_sensitivity_round_trip(self):
        self.detector.SetSensitivity(" 0.25 ,0.75")
        self.assertEqual(self.detector.GetSensitivity(), "0.25,0.75")

    def test_reset_forgets_a_half_heard_sequence(self):
        tones = make_sample.read_tones(MODEL_FILES[0])
        head = tone_pcm(tones[:2], after=0)
        tail = tone_pcm(tones[2:], before=0)
        for reset, expected in ((False, [1]), (True, [])):
            with self.subTest(reset=reset):
                detector = new_detector()
                run_chunks(detector, head)
                if reset:
                    self.assertIsNone(detector.Reset())
                self.assertEqual([h for h, _ in detections(run_chunks(detector, tail))], expected)

    def test_update_model_reloads_the_files(self):
        rising, chirp = (make_sample.read_tones(path) for path in MODEL_FILES)
        model = self.write("word.model", read(MODEL_FILES[0]))
        detector = new_detector(model)
        chirp_audio = tone_pcm(chirp)
        self.assertEqual(detections(run_chunks(detector, chirp_audio)), [])

        self.write("word.model", read(MODEL_FILES[1]))
        self.assertIsNone(detector.UpdateModel())
        self.assertEqual([h for h, _ in detections(run_chunks(detector, chirp_audio))], [1])
        self.assertEqual(detections(run_chunks(detector, tone_pcm(rising))), [])

    def test_failed_update_keeps_the_loaded_model(self):
        model = self.write("word.model", read(MODEL_FILES[0]))
        detector = new_detector(model)
        self.write("word.model", "tone 700\n")
        with self.assertRaises(ValueError) as caught:
            detector.UpdateModel()
        self.assertIn(model + ":1:", str(caught.exception))
        rising = make_sample.read_tones(MODEL_FILES[0])
        self.assertEqual([h for h, _ in detections(run_chunks(detector, tone_pcm(rising)))], [1])


class SampleDetectionTest(unittest.TestCase):

    def test_hotwords_found_at_their_times_and_nothing_else(self):
        results = run_chunks(new_detector(), sample.pcm())
        found = detections(results)
        self.assertEqual([h for h, _ in found], [h for h, _ in sample.detections])
        for (hotword, seconds), (_, end) in zip(found, sample.detections):
            self.assertLessEqual(abs(seconds - end), CHUNK_SECONDS + 1e-9,
                                 "hotword %d at %.2f s, expected %.2f s" % (hotword, seconds, end))

    def test_noise_and_silence_chunks(self):
        results = run_chunks(new_detector(), sample.pcm())
        noise = chunks_within(sample.noise_spans, len(results))
        silence = chunks_within(sample.silence_spans, len(results))
        self.assertTrue(noise and silence)
        self.assertEqual(set(results[i] for i in noise), {0})
        self.assertEqual(set(results[i] for i in silence), {-2})


class SettersChangeDetectionTest(unittest.TestCase):
    """Each setter, applied to a fresh detector, changes what the sample gives."""

    def found_in_sample(self, *settings):
        detector = new_detector()
        for method, argument in settings:
            getattr(detector, method)(argument)
        return [hotword for hotword, _ in detections(run_chunks(detector, sample.pcm()))]

    def test_sensitivity_and_gain(self):
        cases = (
            ("defaults", (), [1, 2, 1]),
            ("low sensitivity misses the weak hotword", (("SetSensitivity", "0.5,0.2"),), [1, 1]),
            ("gain lifts it again", (("SetSensitivity", "0.5,0.2"), ("SetAudioGain", 1.5)), [1, 2, 1]),
            ("gain 0 mutes everything", (("SetAudioGain", 0.0),), []),
        )
        for name, settings, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.found_in_sample(*settings), expected)

    def test_noise_gate_silences_noise(self):
        for gate, expected in ((False, {0}), (True, {-2})):
            with self.subTest(gate=gate):
                detector = new_detector()
                detector.ApplyFrontend(gate)
                results = run_chunks(detector, sample.pcm())
                noise = chunks_within(sample.noise_spans, len(results))
                self.assertEqual(set(results[i] for i in noise), expected)
                self.assertEqual([h for h, _ in detections(results)], [1, 2, 1])

    def test_high_sensitivity_decides_a_hotword_in_loud_noise(self):
        rising = make_sample.read_tones(MODEL_FILES[0])
        loud = tone_pcm(rising, amplitude=8000.0, noise_rms=4000.0)
        for high, expected in (("0.5,0.5", [1]), ("0.2,0.5", [])):
            with self.subTest(high=high):
                detector = new_detector()
                detector.SetHighSensitivity(high)
                self.assertEqual([h for h, _ in detections(run_chunks(detector, loud))], expected)


class LifetimeTest(unittest.TestCase):

    def setUp(self):
        gc.collect()
        self.addCleanup(gc.enable)
        gc.disable()

    def test_del_of_last_reference_destroys_the_detector(self):
        detector = new_detector()
        alive = engine.live_detectors()
        del detector
        self.assertEqual(engine.live_detectors(), alive - 1)

    def test_detector_in_a_cycle_dies_with_gc(self):
        detector = new_detector()
        detector.cycle = detector
        alive = engine.live_detectors()
        del detector
        self.assertEqual(engine.live_detectors(), alive)
        gc.collect()
        self.assertEqual(engine.live_detectors(), alive - 1)

    def test_failed_construction_leaves_no_detector(self):
        alive = engine.live_detectors()
        with self.assertRaises(OSError):
            Detect(os.path.join(EXAMPLES, "missing.res"), MODELS)
        self.assertEqual(engine.live_detectors(), alive)


class ErrorsReachCallerTest(TempFiles, unittest.TestCase):
    """Engine and SWIG exceptions reach the caller unchanged: the same type and
    arguments as a direct engine call, with the module's entry at the method's
    body line as the last one printed."""

    def raised_by(self, call):
        # Caught by hand: assertRaises drops the traceback under test.
        try:
            call()
        except Exception as error:
            return error
        self.fail("no exception raised")

    def assert_same_as_engine(self, call, direct):
        got, want = self.raised_by(call), self.raised_by(direct)
        self.assertIs(type(got), type(want))
        self.assertEqual((got.args, str(got)), (want.args, str(want)))
        return got

    def assert_module_entry_last(self, error, method):
        printed = "".join(traceback.format_exception(type(error), error, error.__traceback__))
        frames = re.findall(r'^  File "([^"]*)", line (\d+), in (\S+)$', printed, re.M)
        file_name, line, function = frames[-1]
        self.assertEqual((file_name, int(line), function), tb.method_entry(method, BODY_LINES[method]), printed)
        self.assertEqual(os.path.basename(frames[-2][0]), os.path.basename(__file__), printed)

    def test_method_errors(self):
        detector = new_detector()
        cases = (
            ("SetAudioGain", ("loud",), TypeError),   # SWIG's own conversion error
            ("ApplyFrontend", (1,), TypeError),
            ("RunDetection", ("text",), TypeError),
            ("RunDetection", (), TypeError),
            ("RunDetection", (b"\x00\x01\x02",), ValueError),
            ("SetSensitivity", ("0.5",), ValueError),
            ("SetSensitivity", ("0.5,1.5",), ValueError),
            ("SetHighSensitivity", ("x,0.5",), ValueError),
            ("SetAudioGain", (-1.0,), ValueError),
        )
        for method, args, kind in cases:
            with self.subTest(method=method, args=args):
                error = self.assert_same_as_engine(
                    lambda: getattr(detector, method)(*args),
                    lambda: getattr(engine, "KestrikDetect_" + method)(detector, *args))
                self.assertIsInstance(error, kind)
                self.assert_module_entry_last(error, method)

    def test_wrong_self_through_the_class(self):
        error = self.assert_same_as_engine(lambda: Detect.Reset(5), lambda: engine.KestrikDetect_Reset(5))
        self.assertIn("KestrikDetect", str(error))
        self.assert_module_entry_last(error, "Reset")

    def test_update_model_of_a_vanished_file(self):
        model = self.write("word.model", read(MODEL_FILES[0]))
        detector = new_detector(model)
        os.remove(model)
        error = self.assert_same_as_engine(detector.UpdateModel, lambda: engine.KestrikDetect_UpdateModel(detector))
        self.assertIsInstance(error, FileNotFoundError)
        self.assertEqual(error.filename, model)
        self.assert_module_entry_last(error, "UpdateModel")

    def test_construction_errors_name_the_file(self):
        bad_resource = self.write("bad.res", read(RESOURCE).replace("frame_ms 20", "frame_ms twenty"))
        no_tones = self.write("empty.model", "name nothing\n")
        missing = os.path.join(self.dir, "missing.model")
        cases = (
            ("missing resource", os.path.join(self.dir, "missing.res"), MODELS, FileNotFoundError, "missing.res"),
            ("malformed resource", bad_resource, MODELS, ValueError, bad_resource + ":2:"),
            ("missing model", RESOURCE, MODEL_FILES[0] + "," + missing, FileNotFoundError, missing),
            ("model without tones", RESOURCE, no_tones, ValueError, no_tones),
            ("no model at all", RESOURCE, "", ValueError, "no model file"),
            ("not a string", 5, MODELS, TypeError, "new_KestrikDetect"),
        )
        for name, resource, models, kind, mentioned in cases:
            with self.subTest(name):
                error = self.assert_same_as_engine(lambda: Detect(resource, models),
                                                   lambda: engine.new_KestrikDetect(resource, models))
                self.assertIsInstance(error, kind)
                self.assertIn(mentioned, str(error))
                self.assert_module_entry_last(error, "__init__")


if __name__ == "__main__":
    unittest.main()
