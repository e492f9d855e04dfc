"""The benchmark's instruction acceptance lines, on this deliverable.

Runs bench/run.py's count measure (callgrind, no-op engine) for the calls
that it holds to a limit of their direct call: d.Reset(), a call of one
argument and a keyword call. Instruction counts do not depend on the
machine's load, so a change that only makes a call slower, which no other
test sees, fails here with the benchmark's own line.

DETECT_BENCH_CALLS: calls in the shorter counted loop (run.py's --calls).
DETECT_BENCH_WORK: where run.py lays out its packages, a folder per
deliverable beneath it.
"""
import os
import subprocess
import sys
import unittest

from support import deliverable

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUN = os.path.join(ROOT, "bench", "run.py")
sys.path.insert(0, os.path.dirname(RUN))

import run  # noqa: E402  (the benchmark: its limits and lines)

# Unset, run.py's own default.
CALLS = os.environ.get("DETECT_BENCH_CALLS")
WORK = os.path.join(os.environ.get("DETECT_BENCH_WORK", os.path.join(run.WORK, "tests")), deliverable.KEY)


class InstructionLimits(unittest.TestCase):
    def test_calls_within_their_limits_of_the_direct_call(self):
        limits = run.direct_limits(deliverable.KEY)
        command = [sys.executable, RUN, "--deliverables", deliverable.KEY, "--engines", "noop",
                   "--measures", "count", "--only", ",".join(limits),
                   "--python", "{}={}".format(deliverable.version_string(), sys.executable),
                   "--work", WORK] + (["--calls", CALLS] if CALLS else [])
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   universal_newlines=True)
        stdout, stderr = process.communicate()
        verdicts = [line for line in stdout.splitlines() if line.startswith("- ")]
        failed = [line for line in verdicts if line.startswith("- FAIL")]
        self.assertEqual(process.returncode, 0, "bench/run.py {} failed:\n{}\n{}".format(
            " ".join(command[2:]), "\n".join(failed), stderr))
        # A call that the run did not measure would have no line at all.
        for case in limits:
            with self.subTest(call=run.shown(case)):
                prefix = "- PASS acceptance: {} {} ".format(deliverable.KEY, run.shown(case))
                self.assertTrue(any(line.startswith(prefix) for line in verdicts),
                                "no acceptance line for {}:\n{}".format(run.shown(case), "\n".join(verdicts)))


if __name__ == "__main__":
    unittest.main()
