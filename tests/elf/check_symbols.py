"""Checks a deliverable's undefined symbols against an interpreter's libpython.

    check_symbols.py --readelf R --library LIB --libpython LIBPYTHON
                     [--built-against LIBPYTHON] [--all-defined]
                     [--expect-missing NAME,...]

The interpreter provides every symbol the library takes from outside libc
and the loader. How many of them must exist depends on when they are bound:

--all-defined   every one must be defined by LIBPYTHON (the library's own
                target Python).
otherwise       LIBPYTHON is another interpreter the library is loaded into
                with lazy binding. Symbols bound at load time (data, and
                function addresses taken) must all exist, or the loader
                refuses the library; missing functions called through the
                PLT are listed, since they only fail when called.
                --expect-missing names load-time symbols known to be absent
                there; the check then asserts that they are, as the reason
                the loader refuses the library.

--built-against is the libpython of the headers the library was built with;
it tells data from functions in the report.
"""

import argparse
import os
import sys

import elfread


def parse_options(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--library", required=True)
    parser.add_argument("--libpython", required=True)
    parser.add_argument("--built-against")
    parser.add_argument("--all-defined", action="store_true")
    parser.add_argument("--expect-missing", default="")
    return parser.parse_args(argv)


def interpreter_symbols(readelf, library):
    """The library's strong undefined symbols not provided by libc or the loader."""
    return sorted(
        symbol.name
        for symbol in elfread.dynamic_symbols(readelf, library)
        if not symbol.defined
        and symbol.bind != "WEAK"
        and not (symbol.version or "").startswith("GLIBC_")
    )


def defined_types(readelf, libpython):
    """Name -> symbol type (FUNC, OBJECT, ...) of the symbols libpython defines."""
    return {
        symbol.name: symbol.type
        for symbol in elfread.dynamic_symbols(readelf, libpython)
        if symbol.defined
    }


def bound_at_load_time(readelf, library):
    """Symbols referred to by a relocation other than a PLT slot."""
    return {
        name
        for name, kinds in elfread.relocated_symbols(readelf, library).items()
        if any(not kind.endswith("JUMP_SLOT") for kind in kinds)
    }


def describe(names, types):
    kind = {"OBJECT": "data", "FUNC": "function"}
    return ", ".join("{} ({})".format(name, kind.get(types.get(name), "unknown type")) for name in names)


def main():
    options = parse_options(sys.argv[1:])
    for path in (options.library, options.libpython):
        if not os.path.isfile(path):
            sys.exit("not found: " + path)

    wanted = interpreter_symbols(options.readelf, options.library)
    provided = defined_types(options.readelf, options.libpython)
    reference = defined_types(options.readelf, options.built_against or options.libpython)
    missing = [name for name in wanted if name not in provided]
    print("{}: {} symbols taken from the interpreter; {} defines all but {}".format(
        options.library, len(wanted), options.libpython, len(missing)))

    if options.all_defined:
        if missing:
            sys.exit("undefined symbols that {} does not define: {}".format(
                options.libpython, describe(missing, reference)))
        return

    eager = bound_at_load_time(options.readelf, options.library)
    missing_eager = [name for name in missing if name in eager]
    missing_lazy = [name for name in missing if name not in eager]
    expected = set(filter(None, options.expect_missing.split(",")))
    if missing_lazy:
        print("missing, bound lazily at the first call:", describe(missing_lazy, reference))
    if expected:
        present = sorted(expected - set(missing_eager))
        if present:
            sys.exit("expected to be missing, but defined or not bound at load time: {}".format(
                ", ".join(present)))
        print("missing, bound at load time, so the loader refuses the library:",
              describe(sorted(expected), reference))
    unexpected = [name for name in missing_eager if name not in expected]
    if unexpected:
        sys.exit("bound at load time but missing from {}: {}".format(
            options.libpython, describe(unexpected, reference)))
    print("every symbol bound at load time is defined" + (" except the expected ones" if expected else ""))


if __name__ == "__main__":
    main()
