"""Runs a hotword detector over a WAV file and prints each detection.

Reads the WAV in 100 ms chunks through `Detect` of the chosen deliverable,
which must be run under that deliverable's own Python version:

    python3.11 detect_wav.py --deliverable pellory sample.wav
    python3.8  detect_wav.py --deliverable corvane sample.wav

The package that the deliverable is imported from is laid out under
--package-dir from our module (--module-so) and its engine (--engine-dir).
"""
import argparse
import os
import sys
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "build"))

import package_layout  # noqa: E402
import tables  # noqa: E402
from make_sample import format_detection  # noqa: E402

CHUNK_SECONDS = 0.1
DELIVERABLES = tuple(tables.deliverables())


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("wav", help="16 kHz mono 16-bit WAV file")
    parser.add_argument("--deliverable", choices=DELIVERABLES, default="pellory")
    parser.add_argument("--module-so", help="our module (default out/host/<deliverable>.so)")
    parser.add_argument("--engine-dir", help="engine folder (default out/engine/<deliverable>)")
    parser.add_argument("--package-dir", help="where to lay out the package (default out/demo/<deliverable>)")
    parser.add_argument("--resource", default=os.path.join(HERE, "demo.res"))
    parser.add_argument("--models", default=",".join(
        os.path.join(HERE, name) for name in ("rising.model", "chirp.model")))
    parser.add_argument("--sensitivity", help='one value per hotword, e.g. "0.5,0.6"')
    parser.add_argument("--gain", type=float, help="audio gain")
    parser.add_argument("--frontend", action="store_true", help="switch the noise gate on")
    args = parser.parse_args(argv)
    out = os.path.join(ROOT, "out")
    args.module_so = args.module_so or os.path.join(out, "host", args.deliverable + ".so")
    args.engine_dir = args.engine_dir or os.path.join(out, "engine", args.deliverable)
    args.package_dir = args.package_dir or os.path.join(out, "demo", args.deliverable)
    return args


def open_detector(args):
    package_layout.lay_out(args.package_dir, args.deliverable, args.module_so, args.engine_dir)
    module = package_layout.import_deliverable(args.package_dir, args.deliverable)
    detector = module.Detect(args.resource, args.models)
    if args.sensitivity is not None:
        detector.SetSensitivity(args.sensitivity)
    if args.gain is not None:
        detector.SetAudioGain(args.gain)
    detector.ApplyFrontend(args.frontend)
    return detector


def detections(detector, wav):
    """Yields (hotword, time in s at the end of its chunk)."""
    wanted = (detector.NumChannels(), detector.BitsPerSample() // 8, detector.SampleRate())
    found = (wav.getnchannels(), wav.getsampwidth(), wav.getframerate())
    if found != wanted:
        raise SystemExit("the detector takes %d channel(s), %d-byte samples at %d Hz; the WAV has %d, %d, %d"
                         % (wanted + found))
    chunk = int(wav.getframerate() * CHUNK_SECONDS)
    position = 0
    while True:
        data = wav.readframes(chunk)
        if not data:
            return
        position += len(data) // wav.getsampwidth()
        result = detector.RunDetection(data)
        if result > 0:
            yield result, position / float(wav.getframerate())


def main(argv=None):
    args = parse_args(argv)
    detector = open_detector(args)
    with wave.open(args.wav, "rb") as wav:
        for hotword, seconds in detections(detector, wav):
            print(format_detection(hotword, seconds))


if __name__ == "__main__":
    main()
