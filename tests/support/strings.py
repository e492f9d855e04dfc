"""Strings for the matching of names by equality."""


def equal_copy(text):
    """A string equal to `text` but not the same object: not the interned
    one that the compiler made for a name written in code, so that only a
    comparison by equality finds it."""
    copy = "".join(list(text))
    assert copy is not text
    return copy
