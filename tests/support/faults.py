"""Allocations made to fail on purpose, by `_testcapi.set_nomemory`.

A sweep tries one fault point k after another, each in a fresh process,
until the fault lies beyond the operation under test; `Armed` runs the
operation with the fault armed around it alone and tells whether the
operation met it.
"""

import sys


class Armed(object):
    """Runs one operation with the allocation fault armed around it alone:
    every allocation from the k-th on fails, or (`single`) the k-th alone."""

    def __init__(self, k, single):
        import _testcapi
        self.arm = _testcapi.set_nomemory
        self.disarm = _testcapi.remove_mem_hooks
        self.start, self.stop = k, (k + 1 if single else 0)
        self.single = single

    def run(self, operation):
        """(returned, result or exception, untouched)."""
        # Names are bound before arming so that the armed stretch allocates
        # nothing of its own besides the probes.
        returned, outcome, probe = False, None, bytearray
        single, past_fault = self.single, range(self.start + 100)
        # The operation is a C-level callable and this frame has its frame
        # object already: an exception on its way out needs no frame object
        # made under the fault.
        sys._getframe()
        self.arm(self.start, self.stop)
        try:
            outcome = operation()
            returned = True
        except BaseException as error:
            outcome = error
        # Probes tell whether the operation met the fault.  From k on every
        # allocation fails, so a probe that succeeds shows that it did not;
        # with the k-th alone failing, probes past it fail only if the
        # operation left it to them.
        try:
            probe(16)
            if single:
                for _ in past_fault:
                    probe(16)
            probe_failed = False
        except MemoryError:
            probe_failed = True
        self.disarm()
        return returned, outcome, probe_failed if single else not probe_failed


def batches(pool, run, size, limit):
    """Outcomes of `run(k)` for k = 0, 1, ... below `limit`, `size` at a
    time in parallel on `pool`: each batch as a list of (k, outcome).  The
    caller ends the sweep by leaving the loop."""
    start = 0
    while start < limit:
        batch = range(start, min(start + size, limit))
        yield list(zip(batch, pool.map(run, batch)))
        start = batch[-1] + 1
