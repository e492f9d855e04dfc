"""Runs inside one deliverable's own interpreter and measures its calls.

The package given by --package holds the deliverable, its native engine
module and SWIG's proxy file; every call is measured four ways: through
our `Detect` ("ours"), straight on the engine function ("direct"), through
the benchmark's own minimal proxy type of floor.c ("floor") and through
SWIG's proxy class ("swig").

Modes:
  time    best-of-repeats nanoseconds per call, printed as JSON
  count   loops of N and 2N calls bracketed by callgrind dumps (run under
          `valgrind --tool=callgrind`; run.py reads the dumps)
  memory  peak traced bytes of many calls, with the tuple free lists
          drained so that every new tuple reaches the allocator

Written for every target interpreter, 3.6 included.
"""

import argparse
import gc
import importlib
import itertools
import json
import random
import struct
import sys
import time

# (method, argument name); the arguments are locals of the measured loop.
METHODS = (
    ('Reset', ''),
    ('RunDetection', 'data'),
    ('SetSensitivity', 'sens'),
    ('SetHighSensitivity', 'high'),
    ('GetSensitivity', ''),
    ('SetAudioGain', 'gain'),
    ('UpdateModel', ''),
    ('NumHotwords', ''),
    ('ApplyFrontend', 'flag'),
    ('SampleRate', ''),
    ('NumChannels', ''),
    ('BitsPerSample', ''),
)

# Binding failures: compared with SWIG's proxy only, since the engine
# never sees them and the floor checks no more than a count.
FAILURES = (
    ('Reset(1)', 'Reset(1)'),
    ('SetSensitivity()', 'SetSensitivity()'),
    ('SetAudioGain(gain=)', 'SetAudioGain(gain=1.0)'),
)

# Successful keyword calls: (method, argument, parameter). Neither the engine
# functions nor the floor take keywords, so the direct call passes the
# argument positionally and there is no floor.
KEYWORD_CALLS = (
    ('SetSensitivity', 'sens', 'sensitivity_str'),
)

CONSTRUCTION = '__init__'
LOOP = 'loop'
PARAMETERS = 'd, s, f, new, cls, r, m, data, sens, high, gain, flag'

TIMED_LOOP = """
def loop(_it, _clock, {params}):
    _t0 = _clock()
    for _ in _it:
{body}
    return _clock() - _t0
"""

TRACED_LOOP = """
def loop(_it, _clear, _traced, {params}):
    _clear()
    for _ in _it:
{body}
    return _traced()[1]
"""


class Case(object):
    def __init__(self, name, variant, statement, failure=False):
        self.name = name
        self.variant = variant
        self.statement = statement
        self.failure = failure

    def body(self):
        pad = ' ' * 8
        if not self.failure:
            return pad + self.statement
        return '\n'.join((pad + 'try:', pad + '    ' + self.statement,
                          pad + 'except TypeError:', pad + '    pass'))


def keyword_case(method, parameter):
    return '{}({}=)'.format(method, parameter)


def all_cases(native):
    cases = [
        Case(CONSTRUCTION, 'ours', 'Detect(r, m)'),
        # Both proxies allocate the object and free it: so does this.
        Case(CONSTRUCTION, 'direct', '{0}.KestrikDetect_swiginit(new(cls), {0}.new_KestrikDetect(r, m))'
             .format(native)),
        Case(CONSTRUCTION, 'floor', 'Floor(r, m)'),
        Case(CONSTRUCTION, 'swig', 'KestrikDetect(r, m)'),
    ]
    for method, arg in METHODS:
        cases.append(Case(method, 'ours', 'd.{}({})'.format(method, arg)))
        cases.append(Case(method, 'direct', '{}.KestrikDetect_{}(d{})'.format(
            native, method, ', ' + arg if arg else '')))
        cases.append(Case(method, 'floor', 'f.{}({})'.format(method, arg)))
        cases.append(Case(method, 'swig', 's.{}({})'.format(method, arg)))
    for method, arg, parameter in KEYWORD_CALLS:
        name = keyword_case(method, parameter)
        cases.append(Case(name, 'ours', 'd.{}({}={})'.format(method, parameter, arg)))
        cases.append(Case(name, 'direct', '{}.KestrikDetect_{}(d, {})'.format(native, method, arg)))
        cases.append(Case(name, 'swig', 's.{}({}={})'.format(method, parameter, arg)))
    for name, call in FAILURES:
        cases.append(Case('TypeError ' + name, 'ours', 'd.' + call, failure=True))
        cases.append(Case('TypeError ' + name, 'swig', 's.' + call, failure=True))
    return cases


def compile_loop(template, body, namespace):
    code = template.format(params=PARAMETERS, body=body)
    scope = dict(namespace)
    exec(compile(code, '<bench>', 'exec'), scope)
    return scope['loop']


def quiet_noise(seconds, seed=7):
    """Low-level seeded noise at 16 kHz, 16-bit mono."""
    rng = random.Random(seed)
    count = int(16000 * seconds)
    return struct.pack('<%dh' % count, *[rng.randint(-300, 300) for _ in range(count)])


def floor_class(engine):
    """A class of floor.c's method objects over the engine's functions, with
    the argument counts of our methods (self included; RunDetection takes
    any number after self)."""
    floor = importlib.import_module('_benchfloor')
    namespace = {CONSTRUCTION: floor.construct(engine.new_KestrikDetect, engine.KestrikDetect_swiginit, 3)}
    for method, arg in METHODS:
        least = 2 if arg else 1
        most = -1 if method == 'RunDetection' else least
        namespace[method] = floor.method(getattr(engine, 'KestrikDetect_' + method), least, most)
    return type('Floor', (), namespace)


class Fixture(object):
    """The objects every loop receives, and the globals its statement sees."""

    def __init__(self, args):
        package = args.package
        self.ours = importlib.import_module(package + '.' + args.module)
        self.engine = importlib.import_module(package + '.' + args.native)
        self.swig = importlib.import_module(package + '.' + args.proxy)
        floor = floor_class(self.engine)
        self.namespace = {
            args.native: self.engine,
            'Detect': self.ours.Detect,
            'Floor': floor,
            'KestrikDetect': self.swig.KestrikDetect,
        }
        r, m = args.resource, args.model
        d = self.ours.Detect(r, m)
        s = self.swig.KestrikDetect(r, m)
        f = floor(r, m)
        hotwords = s.NumHotwords() if args.engine == 'swig' else 1
        sens = ','.join(['0.5'] * hotwords)
        # The direct construction makes its object as the interpreter makes
        # one for a class: a plain instance of SWIG's proxy class.
        self.values = (d, s, f, object.__new__, self.swig.KestrikDetect, r, m, quiet_noise(0.1), sens, sens,
                       1.0, False)


def check_floor(fixture, engine):
    """Fails the run unless the floor forwards as our proxy does: self first
    to the engine function, its result back, wrong counts refused. Only the
    `id` and SWIG engines' results show it; the no-op engine's are None."""
    d, s, f = fixture.values[:3]
    floor = type(f)
    faults = []
    if engine == 'id':
        faults += [m for m, arg in METHODS if getattr(fixture.engine, 'KestrikDetect_' + m) is id
                   and getattr(f, m)() != id(f)]
    elif engine == 'swig':
        faults += [m for m in ('NumHotwords', 'SampleRate', 'NumChannels', 'BitsPerSample')
                   if getattr(f, m)() != getattr(s, m)()]
    for call in (lambda: f.Reset(1), lambda: f.SetSensitivity(), lambda: f.SetAudioGain(audio_gain=1.0),
                 lambda: floor(1)):
        try:
            call()
            faults.append('a wrong count accepted')
        except TypeError:
            pass
    if faults:
        raise SystemExit('the floor does not forward as it should: ' + ', '.join(faults))


def warm(loop, extra, values, calls):
    """Runs the statement `calls` times, then calls the loop until every
    code object involved has run often enough for the interpreter's
    caches (3.8 to 3.10 enable theirs after 1024 runs of a code object)."""
    for i in range(1100):
        loop(itertools.repeat(None, 1 if i < calls else 0), *(extra + values))


def seconds_per_call(loop, extra, values, probe=5):
    spent = loop(itertools.repeat(None, probe), *(extra + values))
    return max(spent, 1e-9) / probe


def time_cases(cases, fixture, args):
    clock = time.perf_counter
    results = []
    for case in [Case(LOOP, '-', 'pass')] + cases:
        loop = compile_loop(TIMED_LOOP, case.body(), fixture.namespace)
        extra = (clock,)
        warm(loop, extra, fixture.values, int(args.budget / seconds_per_call(loop, extra, fixture.values)))
        n = 16
        while loop(itertools.repeat(None, n), *(extra + fixture.values)) < args.min_time and n < 1 << 26:
            n *= 2
        best = min(loop(itertools.repeat(None, n), *(extra + fixture.values)) for _ in range(args.repeat))
        results.append({'case': case.name, 'variant': case.variant, 'value': best / n * 1e9})
    return results


def count_cases(cases, fixture, args):
    probe = importlib.import_module('_benchprobe')
    if not probe.under_valgrind():
        sys.exit('count mode must run under valgrind --tool=callgrind')
    clock = time.perf_counter
    for case in [Case(LOOP, '-', 'pass')] + cases:
        loop = compile_loop(TIMED_LOOP, case.body(), fixture.namespace)
        extra = (clock,)
        warm(loop, extra, fixture.values, int(args.budget / seconds_per_call(loop, extra, fixture.values)))
        per_call = seconds_per_call(loop, extra, fixture.values, probe=20)
        n = max(args.min_calls, min(args.calls, int(args.budget / per_call)))
        marks = ['{}|{}|{}'.format(case.name, case.variant, k) for k in (n, 2 * n)]
        probe.mark('start')
        loop(itertools.repeat(None, n), *(extra + fixture.values))
        probe.mark(marks[0])
        loop(itertools.repeat(None, 2 * n), *(extra + fixture.values))
        probe.mark(marks[1])
    return []


def drain_tuple_free_lists():
    """Keeps alive more small tuples than the free lists can hold, so that
    the next tuple of each of these sizes comes from the allocator.  Only
    tuple displays and METH_O calls here: a call that takes an argument
    tuple would put that tuple back on a list."""
    hold = []
    keep = hold.append
    x = None
    for _ in itertools.repeat(None, 2100):
        keep((x,))
        keep((x, x))
        keep((x, x, x))
        keep((x, x, x, x))
        keep((x, x, x, x, x))
    return hold


def traced_cases(cases, fixture, args):
    import tracemalloc
    controls = [Case('control: bytearray(8)', '-', 'bytearray(8)'),
                Case('control: (d,)', '-', '(d,)')]
    results = []
    tracemalloc.start()
    methods = dict(METHODS)
    for case in controls + [c for c in cases if c.name in methods]:
        loop = compile_loop(TRACED_LOOP, case.body(), fixture.namespace)
        extra = (tracemalloc.clear_traces, tracemalloc.get_traced_memory)
        warm(loop, extra, fixture.values, 1100)
        # Built first: making them frees tuples, which would refill the lists.
        arguments = (itertools.repeat(None, args.calls),) + extra + fixture.values
        hold = drain_tuple_free_lists()
        peak = loop(*arguments)
        del hold
        results.append({'case': case.name, 'variant': case.variant, 'value': peak})
    tracemalloc.stop()
    return results


MODES = {'time': time_cases, 'count': count_cases, 'memory': traced_cases}


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--package', required=True)
    parser.add_argument('--module', required=True)
    parser.add_argument('--native', required=True)
    parser.add_argument('--proxy', required=True, help='module name of SWIG\'s proxy file in the package')
    parser.add_argument('--engine', choices=('noop', 'id', 'swig'), required=True)
    parser.add_argument('--resource', default='')
    parser.add_argument('--model', default='')
    parser.add_argument('--mode', choices=sorted(MODES), required=True)
    parser.add_argument('--only', default='', help='comma-separated case names (default: all)')
    parser.add_argument('--calls', type=int, default=2000,
                        help='count: most calls in the shorter loop; memory: calls traced')
    parser.add_argument('--min-calls', type=int, default=20, help='count: fewest calls in the shorter loop')
    parser.add_argument('--budget', type=float, default=0.3,
                        help='seconds one warm-up or counted loop may take at most')
    parser.add_argument('--repeat', type=int, default=5, help='time: repeats, best taken')
    parser.add_argument('--min-time', type=float, default=0.02, help='time: seconds each repeat lasts at least')
    return parser.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    fixture = Fixture(args)
    check_floor(fixture, args.engine)
    cases = all_cases(args.native)
    if args.engine == 'id':
        # The other calls are the no-op engine's, measured there.
        cases = [c for c in cases if getattr(fixture.engine, 'KestrikDetect_' + c.name, None) is id]
    if args.only:
        wanted = set(args.only.split(','))
        cases = [c for c in cases if c.name in wanted]
    gc.disable()
    results = MODES[args.mode](cases, fixture, args)
    json.dump(results, sys.stdout)
    sys.stdout.write('\n')


if __name__ == '__main__':
    main(sys.argv[1:])
