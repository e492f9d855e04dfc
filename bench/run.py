#!/usr/bin/env python3
"""Call overhead of Detect against the direct engine call and SWIG's proxy.

For every deliverable, under its own interpreter, and for three engines (the
SWIG-built demo engine, a no-op engine whose functions return None at once,
and the no-op engine with the built-in `id` as the function of every method
taking only self, the engine of the reference measurement), every call is
measured three ways: through our `Detect`, straight on the engine function,
and through SWIG's generated Python proxy class.

    python3 bench/run.py                        # everything (a few minutes)
    python3 bench/run.py --deliverables pellory --engines noop --only Reset

Figures: callgrind instructions per call and best-of-repeats nanoseconds per
call, each with the cost of an empty loop iteration taken off; memory traced
across many calls; the AArch64 deliverables' text + data.  Needs ./build.sh
to have run (out/host, out/engine, out/aarch64).
"""

import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import worker

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(ROOT, 'out')
WORK = os.path.join(OUT, 'bench')
EXAMPLES = os.path.join(ROOT, 'examples')
sys.path.insert(0, os.path.join(ROOT, 'build'))

import tables  # noqa: E402

DELIVERABLES = tables.deliverables()
ENGINES = ('noop', 'id', 'swig')
ENGINE_TITLES = {'noop': 'no-op', 'id': 'no-op, with the built-in `id` for the methods taking only self',
                 'swig': 'SWIG demo'}
# The no-op engine under its own name, for the `id` engine's module to import.
NOOP_BENEATH_ID = '_noop_engine'
MEASURES = ('count', 'time', 'memory', 'size')
VARIANTS = ('ours', 'direct', 'swig')
LOOP = worker.LOOP
CONSTRUCTION = worker.CONSTRUCTION
METHOD_ORDER = [method for method, _ in worker.METHODS]
RUN_DETECTION = 'RunDetection'
SIZE_LIMIT = 32 * 1024
RESET_LIMIT, RESET_TARGET = 1.5, 1.35
ADDED_TARGET = 0.40


# ---------------------------------------------------------------- setup

def pyenv_root():
    """The same default as the build's: $PYENV_ROOT, `pyenv root`, ~/.pyenv."""
    if os.environ.get('PYENV_ROOT'):
        return os.environ['PYENV_ROOT']
    try:
        root = subprocess.check_output(['pyenv', 'root'], universal_newlines=True,
                                       stderr=subprocess.DEVNULL).strip()
        if root:
            return root
    except (OSError, subprocess.CalledProcessError):
        pass
    return os.path.expanduser('~/.pyenv')


def find_python(version, overrides):
    """The build's interpreter for version X.Y: $PYTHON_X_Y_ROOT when set, else
    the release of build/interpreters.txt under the pyenv root."""
    if version in overrides:
        return overrides[version]
    root = os.environ.get('PYTHON_{}_ROOT'.format(version.replace('.', '_')))
    if not root:
        root = os.path.join(pyenv_root(), 'versions', tables.interpreters()[version])
    python = os.path.join(root, 'bin', 'python' + version)
    if not os.path.exists(python):
        sys.exit('no {}; give it with --python {}=PATH'.format(python, version))
    return python


def interpreter_paths(python):
    code = 'import json, sysconfig; print(json.dumps([sysconfig.get_paths()["include"], ' \
           'sysconfig.get_config_var("EXT_SUFFIX")]))'
    return json.loads(subprocess.check_output([python, '-c', code], universal_newlines=True))


def build_extension(python, source, name, dest_dir, defines=()):
    """Compiles one C file of bench/ into an extension module for `python`."""
    include, suffix = interpreter_paths(python)
    target = os.path.join(dest_dir, name + suffix)
    source = os.path.join(HERE, source)
    if os.path.exists(target) and os.path.getmtime(target) >= os.path.getmtime(source):
        return target
    os.makedirs(dest_dir, exist_ok=True)
    command = [os.environ.get('CC', 'cc'), '-O2', '-fPIC', '-shared', '-Wall', '-Wextra',
               '-I', include] + ['-D' + d for d in defines] + ['-o', target, source]
    subprocess.check_call(command)
    return target


class Setup(object):
    """One deliverable with one engine: its package laid out under out/bench."""

    def __init__(self, deliverable, engine, python):
        self.row = deliverable
        self.name, self.version = deliverable.module, deliverable.python
        self.native, self.profile = deliverable.native, deliverable.profile
        self.engine = engine
        self.python = python
        self.package = 'bench_{}_{}'.format(self.name, engine)
        self.packages_dir = os.path.join(WORK, 'packages')
        self.ext_dir = os.path.join(WORK, 'ext', self.version)

    def engine_dir(self):
        return tables.engine_dir(self.row)

    def lay_out(self):
        package_dir = os.path.join(self.packages_dir, self.package)
        if os.path.isdir(package_dir):
            shutil.rmtree(package_dir)
        os.makedirs(package_dir)
        open(os.path.join(package_dir, '__init__.py'), 'w').close()
        shutil.copy(self.required(tables.library(self.row)), package_dir)
        if self.engine == 'swig':
            engine = self.required(os.path.join(self.engine_dir(), self.native + '.so'))
            shutil.copy(engine, os.path.join(package_dir, self.native + '.so'))
        elif self.engine == 'noop':
            shutil.copy(self.noop_engine(self.native), os.path.join(package_dir, self.native + '.so'))
        else:
            shutil.copy(self.noop_engine(NOOP_BENEATH_ID), os.path.join(package_dir, NOOP_BENEATH_ID + '.so'))
            shutil.copy(os.path.join(HERE, 'id_engine.py'), os.path.join(package_dir, self.native + '.py'))
        proxy = self.required(os.path.join(self.engine_dir(), self.native.lstrip('_') + '.py'))
        shutil.copy(proxy, os.path.join(package_dir, 'swig_proxy.py'))
        build_extension(self.python, 'probe.c', '_benchprobe', self.ext_dir)

    def noop_engine(self, name):
        return build_extension(self.python, 'noop_engine.c', name, os.path.join(WORK, 'noop', self.name),
                               ['ENGINE_NAME=' + name])

    @staticmethod
    def required(path):
        if not os.path.exists(path):
            sys.exit('missing {}: run ./build.sh first'.format(os.path.relpath(path, ROOT)))
        return path

    def worker_command(self, mode, options):
        command = [self.python, os.path.join(HERE, 'worker.py'), '--mode', mode,
                   '--package', self.package, '--module', self.name, '--native', self.native,
                   '--proxy', 'swig_proxy', '--engine', self.engine,
                   '--resource', os.path.join(EXAMPLES, 'demo.res'),
                   '--model', ','.join(os.path.join(EXAMPLES, m) for m in ('rising.model', 'chirp.model'))]
        return command + options

    def environment(self):
        env = dict(os.environ)
        env['PYTHONPATH'] = os.pathsep.join((self.packages_dir, self.ext_dir))
        env['PYTHONHASHSEED'] = '0'
        env.pop('PYTHONSTARTUP', None)
        return env

    def run_worker(self, mode, options, prefix=()):
        process = subprocess.Popen(list(prefix) + self.worker_command(mode, options), env=self.environment(),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
        stdout, stderr = process.communicate()
        if process.returncode != 0:
            raise RuntimeError('{} {} {} failed:\n{}'.format(self.name, self.engine, mode, stderr))
        return json.loads(stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------- measuring

MARK_PREFIX = 'desc: Trigger: Client Request: '


def dump_totals(directory):
    """label -> instructions, from the dumps that the probe's marks wrote."""
    totals = {}
    for path in glob.glob(os.path.join(directory, 'cg.out.*')):
        label = total = None
        with open(path) as dump:
            for line in dump:
                if line.startswith(MARK_PREFIX):
                    label = line[len(MARK_PREFIX):].strip()
                elif line.startswith('summary:'):
                    total = int(line.split()[1])
                    break
        if label is not None and total is not None:
            totals[label] = total
    return totals


def per_call_counts(totals):
    """(case, variant) -> instructions per call, from loops of N and 2N."""
    loops = {}
    for label, total in totals.items():
        if label.count('|') != 2:
            continue
        case, variant, calls = label.rsplit('|', 2)
        loops.setdefault((case, variant), {})[int(calls)] = total
    result = {}
    for key, runs in loops.items():
        if len(runs) == 2:
            short, long_ = sorted(runs)
            result[key] = (runs[long_] - runs[short]) / float(long_ - short)
    return result


def count(setup, options, keep_dumps):
    if not keep_dumps:
        with tempfile.TemporaryDirectory(prefix='callgrind-', dir=WORK) as directory:
            return count_in(directory, setup, options)
    directory = os.path.join(WORK, 'callgrind', '{}-{}'.format(setup.name, setup.engine))
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    figures = count_in(directory, setup, options)
    print('callgrind dumps of {} {} in {} (callgrind_annotate <file>; labels: grep Trigger {}/cg.out.*)'.format(
        setup.name, setup.engine, os.path.relpath(directory, ROOT), os.path.relpath(directory, ROOT)))
    return figures


def count_in(directory, setup, options):
    valgrind = ['valgrind', '--tool=callgrind', '--callgrind-out-file=' + os.path.join(directory, 'cg.out')]
    setup.run_worker('count', options, prefix=valgrind)
    return without_loop(per_call_counts(dump_totals(directory)))


def timing(setup, options):
    results = setup.run_worker('time', options)
    return without_loop({(r['case'], r['variant']): r['value'] for r in results})


def without_loop(figures):
    """Takes the empty loop's own cost off every call."""
    loop = figures.pop((LOOP, '-'))
    return {key: value - loop for key, value in figures.items()}


def memory(setup, options):
    results = setup.run_worker('memory', options)
    return {(r['case'], r['variant']): r['value'] for r in results}


def aarch64_size(deliverable):
    """text + data of out/aarch64/<key>/<module>.so, or None when not built."""
    library = tables.library(deliverable, 'aarch64')
    if not os.path.exists(library) or shutil.which('aarch64-linux-gnu-size') is None:
        return None
    lines = subprocess.check_output(['aarch64-linux-gnu-size', library], universal_newlines=True).splitlines()
    text, data = lines[1].split()[:2]
    return int(text), int(data)


# ---------------------------------------------------------------- report

def ratio(a, b):
    if a is None or b is None or b <= 0:
        return None
    return a / b


def cases_in(figures):
    seen = []
    for case, _ in sorted(figures, key=lambda key: case_order(key[0])):
        if case not in seen:
            seen.append(case)
    return seen


def case_order(case):
    if case == CONSTRUCTION:
        return (0, '')
    if case.startswith('TypeError'):
        return (2, case)
    return (1, METHOD_ORDER.index(case) if case in METHOD_ORDER else 99)



def fmt(value, digits=0):
    if value is None:
        return '-'
    return '{:.{}f}'.format(value, digits)


def call_table(counts, times):
    header = ('| call | Ir ours | Ir direct | Ir SWIG | ours/direct | ours/SWIG | added/SWIG added '
              '| ns ours | ns direct | ns SWIG | ours/direct | ours/SWIG |')
    lines = [header, '|' + '---|' * (header.count('|') - 1)]
    for case in cases_in(list(counts) + list(times)):
        row = [case]
        for figures, digits in ((counts, 0), (times, 1)):
            ours, direct, swig = (figures.get((case, v)) for v in VARIANTS)
            row += [fmt(ours, digits), fmt(direct, digits), fmt(swig, digits),
                    fmt(ratio(ours, direct), 2), fmt(ratio(ours, swig), 2)]
            if figures is counts:
                row.append(percent(added_share(ours, direct, swig)))
        lines.append('| ' + ' | '.join(row) + ' |')
    return lines


def print_counts(setup, counts):
    for case in cases_in(counts):
        ours, direct, swig = (counts.get((case, v)) for v in VARIANTS)
        print('{} {} engine, {}: ours {} Ir, direct {} Ir, SWIG {} Ir; ours/direct {}, ours/SWIG {}, '
              'added {} of SWIG\'s'.format(setup.name, setup.engine, case, fmt(ours, 1), fmt(direct, 1),
                                          fmt(swig, 1), fmt(ratio(ours, direct), 3), fmt(ratio(ours, swig), 3),
                                          percent(added_share(ours, direct, swig))))


# One call of each shape: the seven methods taking only self cost the same,
# and so do the four taking one argument.
SUMMARY_CALLS = (('Reset', 'd.Reset()'), ('SetSensitivity', 'd.SetSensitivity(s)'),
                 ('RunDetection', 'd.RunDetection(data)'), (CONSTRUCTION, 'Detect(r, m)'))


SUMMARY_ENGINES = {'noop': 'no-op', 'id': '`id`'}


def summary_table(setups, counts):
    lines = ['| deliverable | engine | call | ours | direct | SWIG | ours/direct | ours/SWIG | added/SWIG added |',
             '|---|---|---|---|---|---|---|---|---|']
    for setup in setups:
        for case, shown in SUMMARY_CALLS:
            ours, direct, swig = (counts[setup].get((case, v)) for v in VARIANTS)
            if ours is None:
                continue
            lines.append('| {} | {} | `{}` | {} | {} | {} | {} | {} | {} |'.format(
                setup.name, SUMMARY_ENGINES[setup.engine], shown, fmt(ours), fmt(direct), fmt(swig),
                fmt(ratio(ours, direct), 2),
                fmt(ratio(ours, swig), 2), percent(added_share(ours, direct, swig))))
    return lines


def cpu_model():
    try:
        with open('/proc/cpuinfo') as info:
            for line in info:
                if line.startswith('model name'):
                    return line.split(':', 1)[1].strip()
    except OSError:
        pass
    return 'unknown CPU'


def added_share(ours, direct, swig):
    """What our proxy adds over the direct call, as a share of what SWIG's adds."""
    if None in (ours, direct, swig) or swig - direct <= 0:
        return None
    return (ours - direct) / (swig - direct)


def percent(share):
    return '-' if share is None else '{:.0f}%'.format(100 * share)


class Verdicts(object):
    """The report's closing lines. A failed acceptance line or check fails the
    run (exit status 1); a missed target is reported only."""

    def __init__(self):
        self.lines = []
        self.failed = 0

    def add(self, kind, passed, text):
        word = {'acceptance': ('PASS', 'FAIL'), 'target': ('MET', 'MISSED'), 'check': ('OK', 'FAIL')}[kind]
        self.lines.append('- {} {}: {}'.format(word[0] if passed else word[1], kind, text))
        if not passed and kind != 'target':
            self.failed += 1

    def note(self, text):
        self.lines.append('- info: ' + text)


# Said of every verdict on the `id` engine, the engine function of the
# reference measurement: pellory on 3.11, d.Reset() direct about 390
# instructions, through SWIG's proxy about 725.
ID_VERDICTS = ', engine function `id` (methods taking only self), as in the reference measurement'


def judge_counts(verdicts, setup, counts, reset_limit):
    engine = ID_VERDICTS if setup.engine == 'id' else ''
    methods = [case for case in cases_in(counts) if not case.startswith('TypeError')]
    dearer = [case for case in methods
              if None in (counts.get((case, 'ours')), counts.get((case, 'swig')))
              or counts[(case, 'ours')] >= counts[(case, 'swig')]]
    verdicts.add('acceptance', not dearer, '{}: every method fewer instructions than SWIG\'s proxy{}{}'.format(
        setup.name, engine, ' (not: ' + ', '.join(dearer) + ')' if dearer else ''))
    if setup.name == 'pellory' and ('Reset', 'ours') in counts:
        reset = ratio(counts[('Reset', 'ours')], counts[('Reset', 'direct')])
        verdicts.add('acceptance', reset is not None and reset <= reset_limit,
                     'pellory d.Reset() {} x direct (at most {}){}'.format(fmt(reset, 3), reset_limit, engine))
        verdicts.add('target', reset is not None and reset <= RESET_TARGET,
                     'pellory d.Reset() {} x direct (at most {}){}'.format(fmt(reset, 3), RESET_TARGET, engine))
    over = []
    for case in methods:
        share = added_share(*(counts.get((case, v)) for v in VARIANTS))
        if share is None or share > ADDED_TARGET:
            over.append('{} {}'.format(case, percent(share)))
    verdicts.add('target', not over, '{}: added cost at most {:.0f}% of SWIG\'s for every method{}{}'.format(
        setup.name, 100 * ADDED_TARGET, engine, ' (not: ' + ', '.join(over) + ')' if over else ''))


def judge_memory(verdicts, setup, traced):
    controls_ok = traced.get(('control: bytearray(8)', '-'), 0) > 0 and \
        traced.get(('control: (d,)', '-'), 0) > 0
    verdicts.add('check', controls_ok, '{}: tracing sees a new bytearray and a new tuple (peaks {} and {} bytes)'
                 .format(setup.name, traced.get(('control: bytearray(8)', '-')),
                         traced.get(('control: (d,)', '-'))))
    allowed = traced[('allowed: RunDetection tuples', '-')]
    extra = []
    for case in METHOD_ORDER:
        ours, direct = traced.get((case, 'ours')), traced.get((case, 'direct'))
        if ours is None:
            continue
        limit = allowed if case == RUN_DETECTION else direct
        if ours > limit:
            extra.append('{} {} B (direct {} B)'.format(case, ours, direct))
    if setup.profile == 'fastcall':
        verdicts.add('acceptance', not extra, '{}: successful array-form calls allocate nothing beyond what the '
                     'direct call does (RunDetection: its {} B of tuples){}'.format(
                         setup.name, allowed, ' (not: ' + '; '.join(extra) + ')' if extra else ''))
    else:
        # The classic profile has no array form: the interpreter hands every
        # call an argument tuple.
        verdicts.note('{} (classic call form) allocates beyond the direct call: {}'.format(
            setup.name, '; '.join(extra) if extra else 'nothing'))


def memory_table(traced):
    lines = ['| call | peak B ours | peak B direct | peak B SWIG |', '|---|---|---|---|']
    for case in METHOD_ORDER:
        if (case, 'ours') in traced:
            lines.append('| {} | {} | {} | {} |'.format(case, *(traced.get((case, v), '-') for v in VARIANTS)))
    return lines


# ---------------------------------------------------------------- main

def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--deliverables', default=','.join(DELIVERABLES))
    parser.add_argument('--engines', default=','.join(ENGINES))
    parser.add_argument('--measures', default=','.join(MEASURES),
                        help='comma-separated among ' + ', '.join(MEASURES))
    parser.add_argument('--only', default='', help='comma-separated calls, e.g. "Reset,__init__"')
    parser.add_argument('--calls', type=int, default=2000, help='calls in the shorter counted loop (at most)')
    parser.add_argument('--traced-calls', type=int, default=1000, help='calls traced per method')
    parser.add_argument('--repeat', type=int, default=5, help='timing repeats; the best is taken')
    parser.add_argument('--min-time', type=float, default=0.02, help='seconds each timing repeat lasts at least')
    parser.add_argument('--python', action='append', default=[], metavar='X.Y=PATH',
                        help='interpreter for a version, instead of the one under the pyenv root')
    parser.add_argument('--markdown', default=os.path.join(WORK, 'report.md'), help='where the report is written')
    parser.add_argument('--keep-dumps', action='store_true',
                        help='keep the callgrind dumps in out/bench/callgrind/ for callgrind_annotate')
    parser.add_argument('--reset-limit', type=float, default=RESET_LIMIT,
                        help='acceptance: pellory d.Reset() at most this many times the direct call')
    parser.add_argument('--size-limit', type=int, default=SIZE_LIMIT,
                        help='acceptance: text + data of each AArch64 library at most this many bytes')
    parser.add_argument('--counts-only', action='store_true',
                        help='print instructions per call only, one line per call and variant')
    return parser.parse_args(argv)


def selected(args):
    wanted = args.deliverables.split(',')
    unknown = set(wanted) - set(DELIVERABLES)
    if unknown:
        sys.exit('unknown deliverable: ' + ', '.join(sorted(unknown)))
    return [d for name, d in DELIVERABLES.items() if name in wanted]


def prepare(args, measures):
    """Lays out a package for every deliverable and engine asked for."""
    overrides = dict(item.split('=', 1) for item in args.python)
    setups = []
    for deliverable in selected(args) if set(measures) - {'size'} else ():
        python = find_python(deliverable.python, overrides)
        for engine in args.engines.split(','):
            setup = Setup(deliverable, engine, python)
            setup.lay_out()
            setups.append(setup)
    return setups


def measure_counts(args, setups):
    """Callgrind runs are deterministic, so they run side by side."""
    only = ['--only', args.only] if args.only else []
    with ThreadPoolExecutor(max_workers=max(1, len(setups))) as pool:
        jobs = {s: pool.submit(count, s, only + ['--calls', str(args.calls)], args.keep_dumps) for s in setups}
        return {s: job.result() for s, job in jobs.items()}


def measure_times(args, setups):
    """Timed runs go one at a time, so that they do not disturb each other."""
    only = ['--only', args.only] if args.only else []
    return {s: timing(s, only + ['--repeat', str(args.repeat), '--min-time', str(args.min_time)])
            for s in setups}


def measure_memory(args, setups):
    only = ['--only', args.only] if args.only else []
    return {s: memory(s, only + ['--calls', str(args.traced_calls)]) for s in setups if s.engine == 'noop'}


def size_section(verdicts, deliverables, size_limit):
    lines = ['### AArch64 deliverables', '', '| deliverable | text | data | text + data |', '|---|---|---|---|']
    for d in deliverables:
        name = d.key
        size = aarch64_size(d)
        if size is None:
            verdicts.add('acceptance', False, '{}: {} not built or aarch64-linux-gnu-size missing'
                         .format(name, tables.library(d, 'aarch64')))
            continue
        lines.append('| {} | {} | {} | {} |'.format(name, size[0], size[1], sum(size)))
        verdicts.add('acceptance', sum(size) <= size_limit, '{}: {} B text + data (at most {} B)'.format(
            name, sum(size), size_limit))
    return lines + ['']


def report_lines(args, argv, measures, setups, counts, times, traced, verdicts):
    report = ['Command: `{}`; machine: {}.'.format(' '.join(['python3', 'bench/run.py'] + argv), cpu_model()), '']
    builtin = [s for s in setups if s.engine in SUMMARY_ENGINES and s in counts]
    if builtin:
        report += ['### Summary: callgrind instructions per call, built-in engine functions', '',
                   'Engine "no-op": every engine function returns None at once. Engine "`id`": the no-op '
                   'engine with the functions of the methods taking only self bound to the built-in `id`, '
                   'as in the reference measurement (3.11: direct about 390, SWIG about 725).', '']
        report += summary_table(builtin, counts) + ['']
    for setup in setups:
        report += ['### {} (Python {}, {} profile), engine: {}'.format(
            setup.name, setup.version, setup.profile, ENGINE_TITLES[setup.engine]), '']
        report += call_table(counts.get(setup, {}), times.get(setup, {})) + ['']
        if setup.engine in SUMMARY_ENGINES and setup in counts:
            judge_counts(verdicts, setup, counts[setup], args.reset_limit)
        if setup in traced:
            report += ['Peak traced bytes across {} calls, tuple free lists drained:'.format(args.traced_calls), '']
            report += memory_table(traced[setup]) + ['']
            judge_memory(verdicts, setup, traced[setup])
    if 'size' in measures:
        report += size_section(verdicts, selected(args), args.size_limit)
    return report + ['### Acceptance and targets', ''] + verdicts.lines


def main(argv):
    """Exit status 1 when an acceptance line or a check fails."""
    args = parse_args(argv)
    measures = args.measures.split(',')
    os.makedirs(WORK, exist_ok=True)
    setups = prepare(args, measures)
    counts = measure_counts(args, setups) if 'count' in measures else {}
    if args.counts_only:
        for setup in setups:
            print_counts(setup, counts[setup])
        return 0
    times = measure_times(args, setups) if 'time' in measures else {}
    traced = measure_memory(args, setups) if 'memory' in measures else {}
    verdicts = Verdicts()
    text = '\n'.join(report_lines(args, argv, measures, setups, counts, times, traced, verdicts)) + '\n'
    sys.stdout.write(text)
    with open(args.markdown, 'w') as out:
        out.write(text)
    if verdicts.failed:
        sys.stderr.write('bench/run.py: {} acceptance line(s) or check(s) failed\n'.format(verdicts.failed))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
