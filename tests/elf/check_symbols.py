"""Checks a deliverable's undefined symbols against interpreters' libpython.

    check_symbols.py --readelf R --library LIB --libpython LIBPYTHON...
                     [--built-against LIBPYTHON] [--all-defined]

The interpreter provides every symbol the library takes from outside libc
and the loader. The library binds weakly those that some Python it may be
loaded into lacks, and uses none of them before it knows that the running
Python is its target:

--all-defined   LIBPYTHON is the library's own target Python: it must define
                every one of them, weak or not.
otherwise       each LIBPYTHON is another interpreter the library may be
                loaded into: it must define every strong one, so that its
                loader takes the library with any binding flags and the
                library gets as far as its own version check. The weak ones
                it lacks are listed.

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
    parser.add_argument("--libpython", required=True, action="append")
    parser.add_argument("--built-against")
    parser.add_argument("--all-defined", action="store_true")
    return parser.parse_args(argv)


def interpreter_symbols(readelf, library):
    """The library's undefined symbols not provided by libc or the loader,
    as name -> whether it is bound weakly."""
    return {
        symbol.name: symbol.bind == "WEAK"
        for symbol in elfread.dynamic_symbols(readelf, library)
        if not symbol.defined
        and not (symbol.version or "").startswith("GLIBC_")
    }


def defined_types(readelf, libpython):
    """Name -> symbol type (FUNC, OBJECT, ...) of the symbols libpython defines."""
    return {
        symbol.name: symbol.type
        for symbol in elfread.dynamic_symbols(readelf, libpython)
        if symbol.defined
    }


def describe(names, types):
    kind = {"OBJECT": "data", "FUNC": "function"}
    return ", ".join("{} ({})".format(name, kind.get(types.get(name), "unknown type")) for name in names)


def main():
    options = parse_options(sys.argv[1:])
    for path in [options.library] + options.libpython:
        if not os.path.isfile(path):
            sys.exit("not found: " + path)

    wanted = interpreter_symbols(options.readelf, options.library)
    reference = defined_types(options.readelf, options.built_against or options.libpython[0])
    failures = []
    for libpython in options.libpython:
        provided = defined_types(options.readelf, libpython)
        missing = sorted(name for name in wanted if name not in provided)
        missing_strong = [name for name in missing if not wanted[name]]
        print("{}: {} symbols taken from the interpreter, {} of them weak; {} defines all but {}".format(
            options.library, len(wanted), sum(wanted.values()), libpython, len(missing)))
        if options.all_defined:
            if missing:
                failures.append("undefined symbols that {} does not define: {}".format(
                    libpython, describe(missing, reference)))
            continue
        if missing_strong:
            failures.append("strong symbols that {} does not define, so that its loader refuses "
                            "the library (bind them weakly in src/python.hpp): {}".format(
                                libpython, describe(missing_strong, reference)))
        elif missing:
            print("  missing there, bound weakly:", describe(missing, reference))
    if failures:
        sys.exit("\n".join(failures))
    print("every symbol the library needs of the interpreter is defined" if options.all_defined
          else "every strong symbol is defined in each of them")


if __name__ == "__main__":
    main()
