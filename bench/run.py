#!/usr/bin/env python3
"""Call overhead of Detect against the direct engine call, a minimal proxy
type and SWIG's proxy.

For every deliverable, under its own interpreter, and for three engines (the
SWIG-built demo engine, a no-op engine whose functions return None at once,
and the no-op engine with the built-in `id` as the function of every method
taking only self, the engine of the reference measurement), every call is
measured four ways: through our `Detect`, straight on the engine function,
through the benchmark's own minimal proxy type (floor.c: the least that any
proxy type pays) and through SWIG's generated Python proxy class; a keyword
call three ways, the floor taking no keywords.

    python3 bench/run.py                        # everything (a few minutes)
    python3 bench/run.py --deliverables pellory --engines noop --only Reset

Figures: callgrind instructions per call and best-of-repeats nanoseconds per
call, each with the cost of an empty loop iteration taken off; memory traced
across many calls; the AArch64 deliverables' text + data.  Needs the host
build (out/host, out/engine) and, for the size measure, the cross build
(out/aarch64), as ./build.sh makes them.
"""

import argparse
import collections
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
VARIANTS = ('ours', 'direct', 'floor', 'swig')
LOOP = worker.LOOP
CONSTRUCTION = worker.CONSTRUCTION
METHOD_ORDER = [method for method, _ in worker.METHODS]
RUN_DETECTION = 'RunDetection'
# The methods taking one argument after self, as RunDetection does here.
ONE_ARGUMENT_METHODS = [method for method, arg in worker.METHODS if arg and method != RUN_DETECTION]
# The successful keyword calls; the floor takes no keywords, so they have no
# floor figure.
KEYWORD_CASES = [worker.keyword_case(method, parameter) for method, _, parameter in worker.KEYWORD_CALLS]
SET_SENSITIVITY_BY_KEYWORD = worker.keyword_case('SetSensitivity', 'sensitivity_str')
# Every AArch64 library's text + data, at most: 2 KiB of headroom under
# 32 KiB. The CTest size tests read it from here.
SIZE_LIMIT = 30 * 1024

# Acceptance: d.Reset() at most this many times its direct call (no-op and
# `id` engines); RESET_LIMIT for every deliverable (--reset-limit), and
# tighter for these keys: corvane's classic call path (about 766 / 562
# instructions, reading no interpreter runtime state in place), brindel no
# worse than its 830 / 685 instructions before that path changed.
RESET_LIMIT = 1.5
RESET_LIMITS = {'corvane-py3.8': 1.37, 'brindel-py3.6': 1.22}
# Acceptance, no-op engine: a call of one argument and a keyword call at most
# this many times their direct call, per deliverable (one not named here
# fails): the counts when they were set, 3 to 5% up. A fetch of the engine
# function that never remembers costs a call some 440 instructions more.
# The CTest tests <key>-bench run these lines and d.Reset()'s.
DIRECT_LIMITS = {
    'SetSensitivity': {'pellory-py3.11': 1.12, 'corvane-py3.8': 1.39, 'tamsel-py3.10': 0.86,
                       'brindel-py3.6': 1.22, 'pellory-py3.13': 1.16, 'tamsel-py3.12': 1.14},
    SET_SENSITIVITY_BY_KEYWORD: {'pellory-py3.11': 1.45, 'corvane-py3.8': 2.04, 'tamsel-py3.10': 1.62,
                                 'brindel-py3.6': 1.90, 'pellory-py3.13': 1.50, 'tamsel-py3.12': 1.41},
}
# Target: every call, __init__ included, at most this many times the floor's.
FLOOR_TARGET = 1.05
# Target: what our proxy adds over the direct call, as a share of what
# SWIG's adds.
ADDED_TARGET = 0.40
# Acceptance: every binding TypeError path at most as many instructions as
# through SWIG's proxy. A call named here is held to that as a target
# instead, on the deliverables (keys) listed, or on all for ALL: for a path
# that the traceback entry our module must add (SWIG's proxy adds none)
# alone keeps above SWIG's.
ALL = '*'
# tamsel-py3.12: of our 5,000 instructions, the traceback entry costs about
# 1,290 (3.12's frame and code lookups per thread-state read); without it
# the path costs about 3,700 against SWIG's 4,514.
TYPE_ERROR_TARGETS = {'TypeError SetAudioGain(gain=)': ('tamsel-py3.12',)}
# From 3.13 the interpreter calls a class's Python __init__ (SWIG's proxy)
# through its allocate-and-init specialisation, with no argument tuple; a
# class whose __init__ is not a Python function takes the generic type call,
# which builds one (about 80 instructions on pellory-py3.13). From this
# version on, Detect(r, m) against SWIG's is a target instead of acceptance.
SPECIALISED_INIT_FROM = (3, 13)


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
    """One deliverable with one engine: its package laid out in the work folder."""

    def __init__(self, deliverable, engine, python, work):
        self.deliverable = deliverable
        self.key, self.name, self.version = deliverable.key, deliverable.module, deliverable.python
        self.native, self.profile = deliverable.native, deliverable.profile
        self.engine = engine
        self.python = python
        self.work = work
        self.package = 'bench_{}_{}'.format(self.key.replace('-', '_').replace('.', '_'), engine)
        self.packages_dir = os.path.join(work, 'packages')
        self.ext_dir = os.path.join(work, 'ext', self.version)
        # The floor takes its deliverable's form of call.
        self.floor_dir = os.path.join(work, 'floor', self.key)

    def engine_dir(self):
        return tables.engine_dir(self.deliverable)

    def lay_out(self):
        package_dir = os.path.join(self.packages_dir, self.package)
        if os.path.isdir(package_dir):
            shutil.rmtree(package_dir)
        os.makedirs(package_dir)
        open(os.path.join(package_dir, '__init__.py'), 'w').close()
        shutil.copy(self.required(tables.library(self.deliverable, 'host')), package_dir)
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
        build_extension(self.python, 'floor.c', '_benchfloor', self.floor_dir,
                        ['FLOOR_ARRAY_FORM={:d}'.format(self.profile == 'fastcall')])

    def noop_engine(self, name):
        return build_extension(self.python, 'noop_engine.c', name, os.path.join(self.work, 'noop', self.key),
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
        env['PYTHONPATH'] = os.pathsep.join((self.packages_dir, self.ext_dir, self.floor_dir))
        env['PYTHONHASHSEED'] = '0'
        env.pop('PYTHONSTARTUP', None)
        return env

    def run_worker(self, mode, options, prefix=()):
        process = subprocess.Popen(list(prefix) + self.worker_command(mode, options), env=self.environment(),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
        stdout, stderr = process.communicate()
        if process.returncode != 0:
            raise RuntimeError('{} {} {} failed:\n{}'.format(self.key, self.engine, mode, stderr))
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
        with tempfile.TemporaryDirectory(prefix='callgrind-', dir=setup.work) as directory:
            return count_in(directory, setup, options)
    directory = os.path.join(setup.work, 'callgrind', '{}-{}'.format(setup.key, setup.engine))
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    figures = count_in(directory, setup, options)
    print('callgrind dumps of {} {} in {} (callgrind_annotate <file>; labels: grep Trigger {}/cg.out.*)'.format(
        setup.key, setup.engine, os.path.relpath(directory, ROOT), os.path.relpath(directory, ROOT)))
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
    """(text, data) of the deliverable's AArch64 library, or None when it is
    not built or aarch64-linux-gnu-size is missing."""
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
    if is_failure(case):
        return (2, case)
    return (1, METHOD_ORDER.index(case) if case in METHOD_ORDER else 99)


def is_failure(case):
    return case.startswith('TypeError')


def fmt(value, digits=0):
    if value is None:
        return '-'
    return '{:.{}f}'.format(value, digits)


def variants_of(figures, case):
    return [figures.get((case, v)) for v in VARIANTS]


def ratio_cells(ours, direct, floor, swig):
    return [fmt(ratio(ours, direct), 2), fmt(ratio(ours, floor), 2), fmt(ratio(ours, swig), 2)]


def call_table(counts, times):
    header = ('| call | Ir ours | Ir direct | Ir floor | Ir SWIG | ours/direct | ours/floor | ours/SWIG '
              '| added/SWIG added | ns ours | ns direct | ns floor | ns SWIG | ours/direct | ours/floor '
              '| ours/SWIG |')
    lines = [header, '|' + '---|' * (header.count('|') - 1)]
    for case in cases_in(list(counts) + list(times)):
        row = [case]
        for figures, digits in ((counts, 0), (times, 1)):
            ours, direct, floor, swig = variants_of(figures, case)
            row += [fmt(ours, digits), fmt(direct, digits), fmt(floor, digits), fmt(swig, digits)]
            row += ratio_cells(ours, direct, floor, swig)
            if figures is counts:
                row.append(percent(added_share(ours, direct, swig)))
        lines.append('| ' + ' | '.join(row) + ' |')
    return lines


def print_counts(setup, counts):
    for case in cases_in(counts):
        ours, direct, floor, swig = variants_of(counts, case)
        print('{} {} engine, {}: ours {} Ir, direct {} Ir, floor {} Ir, SWIG {} Ir; ours/direct {}, '
              'ours/floor {}, ours/SWIG {}, added {} of SWIG\'s'.format(
                  setup.key, setup.engine, case, fmt(ours, 1), fmt(direct, 1), fmt(floor, 1), fmt(swig, 1),
                  fmt(ratio(ours, direct), 3), fmt(ratio(ours, floor), 3), fmt(ratio(ours, swig), 3),
                  percent(added_share(ours, direct, swig))))


# One call of each shape: the seven methods taking only self cost the same,
# and so do the four taking one argument.
SUMMARY_CALLS = (('Reset', 'd.Reset()'), ('SetSensitivity', 'd.SetSensitivity(s)'),
                 (SET_SENSITIVITY_BY_KEYWORD, 'd.SetSensitivity(sensitivity_str=s)'),
                 ('RunDetection', 'd.RunDetection(data)'), (CONSTRUCTION, 'Detect(r, m)'))


SUMMARY_ENGINES = {'noop': 'no-op', 'id': '`id`'}


def summary_table(setups, counts):
    lines = ['| deliverable | engine | call | ours | direct | floor | SWIG | ours/direct | ours/floor | ours/SWIG '
             '| added/SWIG added |', '|---|---|---|---|---|---|---|---|---|---|---|']
    for setup in setups:
        for case, shown in SUMMARY_CALLS:
            ours, direct, floor, swig = variants_of(counts[setup], case)
            if ours is None:
                continue
            cells = [setup.key, SUMMARY_ENGINES[setup.engine], '`{}`'.format(shown)]
            cells += [fmt(ours), fmt(direct), fmt(floor), fmt(swig)] + ratio_cells(ours, direct, floor, swig)
            cells.append(percent(added_share(ours, direct, swig)))
            lines.append('| ' + ' | '.join(cells) + ' |')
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


def but_not(misses, separator=', '):
    return ' (not: ' + separator.join(misses) + ')' if misses else ''


# Said of every verdict on the `id` engine, the engine function of the
# reference measurement: pellory on 3.11, d.Reset() direct about 390
# instructions, through SWIG's proxy about 725.
ID_VERDICTS = ', engine function `id` (methods taking only self), as in the reference measurement'


def direct_limits(key, default_reset_limit=RESET_LIMIT):
    """call -> the most times its direct call that it may cost on the
    deliverable `key` (None: no limit set), d.Reset() first."""
    limits = collections.OrderedDict(Reset=min(default_reset_limit, RESET_LIMITS.get(key, default_reset_limit)))
    for case, limit in DIRECT_LIMITS.items():
        limits[case] = limit.get(key)
    return limits


def shown(case):
    """The call as the report shows it, "d.Reset()"."""
    return dict(SUMMARY_CALLS)[case]


def direct_limit_line(key, case, ours_direct, limit):
    """The acceptance line of a call held to a limit of its direct call,
    without its engine remark: "<key> <call> <ratio> x direct (at most <limit>)"."""
    if limit is None:
        return '{} {}: no limit of the direct call set (DIRECT_LIMITS)'.format(key, shown(case))
    return '{} {} {} x direct (at most {})'.format(key, shown(case), fmt(ours_direct, 3), limit)


def type_error_is_target(setup, case):
    keys = TYPE_ERROR_TARGETS.get(case, ())
    return keys == ALL or setup.key in keys


def judge_counts(verdicts, setup, counts, default_reset_limit):
    engine = ID_VERDICTS if setup.engine == 'id' else ''
    calls = [case for case in cases_in(counts) if not is_failure(case)]
    held = {'acceptance': calls, 'target': []}
    if tuple(int(part) for part in setup.version.split('.')) >= SPECIALISED_INIT_FROM and '__init__' in calls:
        held = {'acceptance': [case for case in calls if case != '__init__'], 'target': ['__init__']}
    for kind, cases in sorted(held.items()):
        if not cases:
            continue
        dearer = [case for case in cases
                  if None in (counts.get((case, 'ours')), counts.get((case, 'swig')))
                  or counts[(case, 'ours')] >= counts[(case, 'swig')]]
        what = {'acceptance': 'every method but __init__' if held['target'] else 'every method',
                'target': '__init__'}[kind]
        verdicts.add(kind, not dearer, '{}: {} fewer instructions than SWIG\'s proxy{}{}'.format(
            setup.key, what, engine, but_not(['{} {} / {}'.format(case, fmt(counts.get((case, 'ours'))),
                                                                  fmt(counts.get((case, 'swig'))))
                                              for case in dearer])))
    for case, limit in direct_limits(setup.key, default_reset_limit).items():
        if (case, 'ours') in counts:
            ours_direct = ratio(counts[(case, 'ours')], counts.get((case, 'direct')))
            verdicts.add('acceptance', None not in (ours_direct, limit) and ours_direct <= limit,
                         direct_limit_line(setup.key, case, ours_direct, limit) + engine)
    # The targets were set for positional calls.
    positional = [case for case in calls if case not in KEYWORD_CASES]
    judge_floor(verdicts, setup, counts, positional, engine)
    over = []
    for case in positional:
        share = added_share(counts.get((case, 'ours')), counts.get((case, 'direct')), counts.get((case, 'swig')))
        if share is None or share > ADDED_TARGET:
            over.append('{} {}'.format(case, percent(share)))
    verdicts.add('target', not over, '{}: added cost at most {:.0f}% of SWIG\'s for every method{}{}'.format(
        setup.key, 100 * ADDED_TARGET, engine, but_not(over)))
    judge_type_errors(verdicts, setup, counts)


def by_figure(pairs):
    """"figure: case, case" for (figure, case) pairs, one group per figure in
    the order first met: the methods of one shape cost the same."""
    groups = collections.OrderedDict()
    for figure, case in pairs:
        groups.setdefault(figure, []).append(case)
    return ['{}: {}'.format(figure, ', '.join(cases)) for figure, cases in groups.items()]


def judge_floor(verdicts, setup, counts, calls, engine):
    """Every call against the floor, with the dearest ratio named either way."""
    ratios = [(ratio(counts.get((case, 'ours')), counts.get((case, 'floor'))), case) for case in calls]
    over = by_figure((fmt(r, 3), case) for r, case in ratios if r is None or r > FLOOR_TARGET)
    known = [(r, case) for r, case in ratios if r is not None]
    dearest = ' (dearest: {1} {0:.3f})'.format(*max(known)) if known and not over else ''
    verdicts.add('target', not over, '{}: every call at most {} x the floor{}{}{}'.format(
        setup.key, FLOOR_TARGET, engine, dearest, but_not(over, '; ')))


def judge_type_errors(verdicts, setup, counts):
    """Each binding TypeError path against SWIG's proxy: acceptance, or a
    target where TYPE_ERROR_TARGETS says so."""
    held = {'acceptance': [], 'target': []}
    for case in (c for c in cases_in(counts) if is_failure(c)):
        held['target' if type_error_is_target(setup, case) else 'acceptance'].append(case)
    for kind, cases in sorted(held.items()):
        if not cases:
            continue
        figures = ['{} {} / {}'.format(case, fmt(counts.get((case, 'ours'))), fmt(counts.get((case, 'swig'))))
                   for case in cases]
        dearer = [case for case in cases
                  if None in (counts.get((case, 'ours')), counts.get((case, 'swig')))
                  or counts[(case, 'ours')] > counts[(case, 'swig')]]
        verdicts.add(kind, not dearer, '{}: binding TypeErrors at most as many instructions as through SWIG\'s '
                     'proxy (ours / SWIG: {}){}'.format(setup.key, '; '.join(figures), but_not(dearer)))


def judge_memory(verdicts, setup, traced):
    controls_ok = traced.get(('control: bytearray(8)', '-'), 0) > 0 and \
        traced.get(('control: (d,)', '-'), 0) > 0
    verdicts.add('check', controls_ok, '{}: tracing sees a new bytearray and a new tuple (peaks {} and {} bytes)'
                 .format(setup.key, traced.get(('control: bytearray(8)', '-')),
                         traced.get(('control: (d,)', '-'))))
    beyond_direct = []
    for case in METHOD_ORDER:
        ours, direct = traced.get((case, 'ours')), traced.get((case, 'direct'))
        if ours is not None and (direct is None or ours > direct):
            beyond_direct.append('{} {} B (direct {} B)'.format(case, ours, direct))
    if setup.profile == 'fastcall':
        verdicts.add('acceptance', not beyond_direct, '{}: successful array-form calls allocate nothing beyond '
                     'what the direct call does{}'.format(setup.key, but_not(beyond_direct, '; ')))
        return
    # The classic profile has no array form: the interpreter hands every
    # call an argument tuple, so RunDetection is held to what the other
    # methods of its arity make.
    if (RUN_DETECTION, 'ours') in traced:
        peers = [traced[(case, 'ours')] for case in ONE_ARGUMENT_METHODS if (case, 'ours') in traced]
        run_detection = traced[(RUN_DETECTION, 'ours')]
        limit = min(peers) if peers else None
        verdicts.add('acceptance', limit is not None and run_detection <= limit,
                     '{}: RunDetection(data) allocates {} B, at most what a method of one argument does ({} B)'
                     .format(setup.key, run_detection, fmt(limit)))
    verdicts.note('{} (classic call form) allocates beyond the direct call: {}'.format(
        setup.key, '; '.join(beyond_direct) if beyond_direct else 'nothing'))


def memory_table(traced):
    lines = ['| call | peak B ours | peak B direct | peak B floor | peak B SWIG |', '|---|---|---|---|---|']
    for case in METHOD_ORDER:
        if (case, 'ours') in traced:
            lines.append('| {} | {} | {} | {} | {} |'.format(case, *(traced.get((case, v), '-') for v in VARIANTS)))
    return lines


# ---------------------------------------------------------------- main

def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--deliverables', default=','.join(d.key for d in DELIVERABLES.values()),
                        help='comma-separated keys ("pellory-py3.11") or module names (each of its rows)')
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
    parser.add_argument('--work', default=WORK, help='where the packages, extensions and dumps are made')
    parser.add_argument('--markdown', help='where the report is written (default: report.md in the --work folder)')
    parser.add_argument('--keep-dumps', action='store_true',
                        help='keep the callgrind dumps in callgrind/ of the --work folder for callgrind_annotate')
    parser.add_argument('--reset-limit', type=float, default=RESET_LIMIT,
                        help='acceptance: d.Reset() at most this many times the direct call, on every '
                        'deliverable (tighter where RESET_LIMITS says)')
    parser.add_argument('--size-limit', type=int, default=SIZE_LIMIT,
                        help='acceptance: text + data of each AArch64 library at most this many bytes')
    parser.add_argument('--counts-only', action='store_true',
                        help='print instructions per call only, one line per call and variant')
    return parser.parse_args(argv)


def selected(args):
    wanted = set(args.deliverables.split(','))
    unknown = wanted - {d.key for d in DELIVERABLES.values()} - {d.module for d in DELIVERABLES.values()}
    if unknown:
        sys.exit('unknown deliverable: ' + ', '.join(sorted(unknown)))
    return [d for d in DELIVERABLES.values() if d.key in wanted or d.module in wanted]


def prepare(args, measures):
    """Lays out a package for every deliverable and engine asked for."""
    overrides = dict(item.split('=', 1) for item in args.python)
    setups = []
    for deliverable in selected(args) if set(measures) - {'size'} else ():
        python = find_python(deliverable.python, overrides)
        for engine in args.engines.split(','):
            setup = Setup(deliverable, engine, python, args.work)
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
    for deliverable in deliverables:
        key, size = deliverable.key, aarch64_size(deliverable)
        if size is None:
            verdicts.add('acceptance', False, '{}: {} not built or aarch64-linux-gnu-size missing'.format(
                key, os.path.relpath(tables.library(deliverable, 'aarch64'), ROOT)))
            continue
        lines.append('| {} | {} | {} | {} |'.format(key, size[0], size[1], sum(size)))
        verdicts.add('acceptance', sum(size) <= size_limit, '{}: {} B text + data (at most {} B)'.format(
            key, sum(size), size_limit))
    return lines + ['']


def report_lines(args, argv, measures, setups, counts, times, traced, verdicts):
    report = ['Command: `{}`; machine: {}.'.format(' '.join(['python3', 'bench/run.py'] + argv), cpu_model()), '']
    builtin = [s for s in setups if s.engine in SUMMARY_ENGINES and s in counts]
    if builtin:
        report += ['### Summary: callgrind instructions per call, built-in engine functions', '',
                   'Engine "no-op": every engine function returns None at once. Engine "`id`": the no-op '
                   'engine with the functions of the methods taking only self bound to the built-in `id`, '
                   'as in the reference measurement (3.11: direct about 390, SWIG about 725). Floor: the '
                   'benchmark\'s own minimal proxy type (bench/floor.c), its call slot, an argument-count test '
                   'and the engine\'s C function called directly, the least that any proxy type pays.', '']
        report += summary_table(builtin, counts) + ['']
    for setup in setups:
        report += ['### {} ({} for Python {}, {} profile), engine: {}'.format(
            setup.key, setup.name, setup.version, setup.profile, ENGINE_TITLES[setup.engine]), '']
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
    os.makedirs(args.work, exist_ok=True)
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
    with open(args.markdown or os.path.join(args.work, 'report.md'), 'w') as out:
        out.write(text)
    if verdicts.failed:
        sys.stderr.write('bench/run.py: {} acceptance line(s) or check(s) failed\n'.format(verdicts.failed))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
