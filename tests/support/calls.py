"""Engine calls as the recording stand-in engine logs them."""

import operator


def same_calls(expected, observed, same_argument=operator.is_):
    """Whether the logged calls `observed`, each (name, args) or (name, args,
    kwargs), are the `expected` (name, args) pairs: the same names, no
    keyword arguments, and each argument the expected one by
    `same_argument` (identity unless given)."""
    if len(expected) != len(observed):
        return False
    for (name, args), seen in zip(expected, observed):
        seen_name, seen_args, seen_kwargs = (tuple(seen) + ({},))[:3]
        if name != seen_name or seen_kwargs or len(args) != len(seen_args):
            return False
        if not all(same_argument(a, b) for a, b in zip(args, seen_args)):
            return False
    return True
