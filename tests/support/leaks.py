"""Leak hunting over a repeated operation.

An operation runs many times to warm up (first runs fill the interpreter's
and the module's caches), then in several windows of runs; over them the
reference count of every object it touches, the interpreter's count of
allocated memory blocks and the number of module objects must not move
(`measure` says by how much is a move).

From Python 3.12 on None and interned strings are immortal: their counts
never change, so they can show no leak there and are not counted
(`counted`); the memory blocks and module objects still show one.

Before that, the interpreter's type attribute cache holds a reference to
the name of each attribute looked up on a type, and to None in each of its
slots not yet filled.  A name's slot is chosen by the type's version tag
and the name's hash (or address), and every class made gets a new tag: a
run that makes a class puts '__init__' in one more slot, and later runs
overwrite none or dozens of those at a time, by a pattern that the hash
seed sets; None's count falls as the slots fill.  `counts` empties the
cache before it counts, so that None and the names are counted alike from
one count to the next.
"""

import gc
import sys
import types

IMMORTAL_NONE_AND_NAMES = sys.version_info >= (3, 12)


def counted(objects):
    """`objects` without those whose count cannot change here."""
    if not IMMORTAL_NONE_AND_NAMES:
        return list(objects)
    return [obj for obj in objects if obj is not None and not _interned(obj)]


def _interned(obj):
    return type(obj) is str and sys.intern(obj) is obj


def counts(objects):
    """The reference counts of `objects`, garbage collected first."""
    gc.collect()
    if not IMMORTAL_NONE_AND_NAMES:
        # Clearing also resets the version tags, so the lookups made from
        # here to the counts fill the cache the same way at every count.
        sys._clear_type_cache()
    return list(map(sys.getrefcount, objects))


def module_objects():
    return sum(1 for obj in gc.get_objects() if isinstance(obj, types.ModuleType))


class Snapshot(object):
    def __init__(self, tracked):
        # An exception kept by a finished frame sits in a cycle with it.
        self.counts = counts(tracked)
        self.modules = module_objects()
        gc.collect()
        self.blocks = sys.getallocatedblocks()


# Windows of runs measured one after another. The interpreter's own caches
# move counts and memory blocks in bursts now and then, even after a
# warm-up, in one window or another; a leak moves them in every window, so
# the median window is what counts for references, and the smallest one
# for memory blocks (the noisier of the two).
WINDOWS = 5


def measure(run, tracked, repeat, warmup):
    """What changed over WINDOWS windows of `repeat` runs of `run`, after
    `warmup` runs: a list of texts, empty when nothing did.  In the median
    window a count may not move by half a reference per run or more (a
    count that falls: a reference released once too often; None's count
    as any other), the memory blocks may not grow by one per run in every
    window, and the module objects must stay as many as they were."""
    tracked = list(tracked)
    # Each object is held many times over, so that an operation that
    # releases one reference too many shows as a changed count, not a crash.
    held = [list(tracked) for _ in range(2 * (WINDOWS * repeat + warmup) + 10)]
    for _ in range(warmup):
        run()
    # The first snapshot of a process settles what taking one leaves behind;
    # the next two measure the blocks that a snapshot itself holds.
    Snapshot(tracked)
    idle = Snapshot(tracked), Snapshot(tracked)
    overhead = idle[1].blocks - idle[0].blocks
    snapshots = [Snapshot(tracked)]
    for _ in range(WINDOWS):
        for _ in range(repeat):
            run()
        snapshots.append(Snapshot(tracked))
    windows = list(zip(snapshots, snapshots[1:]))
    problems = []
    for index, obj in enumerate(tracked):
        deltas = [after.counts[index] - before.counts[index] for before, after in windows]
        median = _median(deltas)
        if abs(median) >= repeat / 2:
            problems.append("%s: %s" % (_label(obj), _changes(deltas)))
    first, last = snapshots[0], snapshots[-1]
    if last.modules != first.modules:
        problems.append("module objects: %d -> %d" % (first.modules, last.modules))
    grown = [after.blocks - before.blocks - overhead for before, after in windows]
    if min(grown) >= repeat:
        problems.append("memory blocks: %s" % _changes(grown))
    if problems:
        problems.insert(0, "in %d windows of %d runs" % (WINDOWS, repeat))
    release(held, problems)
    return problems


# The extra references of measurements that found a change.
_kept = []


def release(held, changed):
    """Drops the extra references `held` unless the counts `changed`: then
    they stay for the life of the process, so that an object released too
    often stays alive and the process lives to report it."""
    if changed:
        _kept.append(held)


def _median(values):
    return sorted(values)[len(values) // 2]


def _changes(deltas):
    return ", ".join("%+d" % delta for delta in deltas)


def _label(obj):
    text = repr(obj)
    return text if len(text) < 80 else text[:77] + "..."
