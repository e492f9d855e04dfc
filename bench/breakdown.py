#!/usr/bin/env python3
"""Where the instructions of one call go, function by function.

Reads the callgrind dumps that `run.py --keep-dumps` leaves, takes the
loops of N and 2N calls of one case and prints each function's own
instructions per call (the difference of the two loops over N):

    python3 bench/run.py --deliverables pellory-py3.11 --engines noop --measures count \\
        --only Reset --counts-only --keep-dumps
    python3 bench/breakdown.py out/bench/callgrind/pellory-py3.11-noop Reset ours
"""

import argparse
import glob
import os
import re
import sys

MARK = 'desc: Trigger: Client Request: '
NAMED = re.compile(r'^\((\d+)\)(?: (.*))?$')


def self_costs(path):
    """function name -> instructions spent in the function itself."""
    names, costs = {}, {}
    current, after_call = None, False
    with open(path) as dump:
        for line in dump:
            if line.startswith(('fn=', 'cfn=')):
                key, _, value = line.rstrip('\n').partition('=')
                match = NAMED.match(value)
                if match:
                    if match.group(2) is not None:
                        names[match.group(1)] = match.group(2)
                    value = names[match.group(1)]
                if key == 'fn':
                    current = value
            elif line.startswith('calls='):
                after_call = True
            elif line[:1].isdigit() or line[:1] in '+-*':
                if after_call:
                    after_call = False  # the callee's inclusive cost, not ours
                elif current is not None:
                    costs[current] = costs.get(current, 0) + int(line.split()[-1])
    return costs


def dumps_by_calls(directory, case, variant):
    found = {}
    for path in glob.glob(os.path.join(directory, 'cg.out.*')):
        with open(path) as dump:
            for line in dump:
                if line.startswith(MARK):
                    label = line[len(MARK):].strip()
                    if label.rsplit('|', 1)[0] == case + '|' + variant:
                        found[int(label.rsplit('|', 1)[1])] = path
                    break
    return found


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('directory')
    parser.add_argument('case', help='e.g. Reset, __init__, "TypeError Reset(1)", loop')
    parser.add_argument('variant', help='ours, direct or swig ("-" for loop)')
    parser.add_argument('--least', type=float, default=1.0, help='hide functions below this many per call')
    args = parser.parse_args(argv)
    found = dumps_by_calls(args.directory, args.case, args.variant)
    if len(found) != 2:
        sys.exit('no pair of loops for {}|{} in {}'.format(args.case, args.variant, args.directory))
    short, long_ = sorted(found)
    before, after = self_costs(found[short]), self_costs(found[long_])
    calls = float(long_ - short)
    rows = sorted(((after.get(f, 0) - before.get(f, 0)) / calls, f) for f in set(before) | set(after))
    total = sum(cost for cost, _ in rows)
    print('{:9.1f}  total per call, loop included'.format(total))
    for cost, function in reversed(rows):
        if abs(cost) >= args.least:
            print('{:9.1f}  {}'.format(cost, function))


if __name__ == '__main__':
    main(sys.argv[1:])
