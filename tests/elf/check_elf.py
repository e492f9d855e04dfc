"""Checks that a built deliverable is a library its board can load.

    check_elf.py --readelf R --nm N --module pellory
                 [--machine AArch64] [--allow-needed libc.so.6,...]
                 [--max-glibc 2.36] [--min-load-align 0x4000] LIBRARY

Each property is its own test, so one run reports every property that
broke, each with what the library holds instead.
"""

import argparse
import os
import sys
import unittest

import elfread


def version_tuple(text):
    return tuple(int(part) for part in text.split("."))


def parse_options(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--module", required=True)
    parser.add_argument("--machine", help='readelf\'s "Machine:" text')
    parser.add_argument("--allow-needed", default="libc.so.6",
                        help="comma-separated libraries the library may depend on")
    parser.add_argument("--max-glibc", help="newest GLIBC_ symbol version allowed")
    parser.add_argument("--min-load-align", type=lambda text: int(text, 0), default=0)
    parser.add_argument("library")
    return parser.parse_args(argv)


class LibraryProperties(unittest.TestCase):
    options = None
    # The messages below say what broke and what was found; the generic
    # list diff would only repeat it.
    longMessage = False

    @classmethod
    def setUpClass(cls):
        cls.segments = elfread.segments(cls.options.readelf, cls.options.library)
        cls.dynamic = elfread.dynamic_entries(cls.options.readelf, cls.options.library)

    def test_headers_were_read(self):
        # Every other check passes vacuously on an empty reading.
        self.assertTrue(self.segments, "program headers: none read")
        self.assertTrue(self.dynamic, "dynamic section: no entries read")
        self.assertIn("libc.so.6", elfread.needed(self.options.readelf, self.options.library),
                      "NEEDED: libc.so.6 not read")

    def test_machine(self):
        if not self.options.machine:
            self.skipTest("no machine given")
        found = elfread.machine(self.options.readelf, self.options.library)
        self.assertEqual(found, self.options.machine,
                         "machine: expected {!r}, found {!r}".format(self.options.machine, found))

    def test_exports_only_the_entry_point(self):
        found = sorted(elfread.defined_dynamic_names(self.options.nm, self.options.library))
        expected = ["PyInit_" + self.options.module]
        self.assertEqual(found, expected,
                         "defined dynamic symbols: expected exactly {}, found {}".format(expected, found))

    def test_depends_only_on_allowed_libraries(self):
        allowed = set(self.options.allow_needed.split(","))
        found = elfread.needed(self.options.readelf, self.options.library)
        extra = sorted(set(found) - allowed)
        self.assertEqual(extra, [],
                         "NEEDED: only {} allowed, found {} (not allowed: {})".format(
                             sorted(allowed), found, extra))

    def test_glibc_versions_within_target(self):
        if not self.options.max_glibc:
            self.skipTest("no glibc limit given")
        required = [v for v in elfread.required_versions(self.options.readelf, self.options.library)
                    if v.startswith("GLIBC_")]
        limit = version_tuple(self.options.max_glibc)
        too_new = []
        for version in required:
            number = version[len("GLIBC_"):]
            if not all(part.isdigit() for part in number.split(".")) or version_tuple(number) > limit:
                too_new.append(version)
        self.assertEqual(too_new, [],
                         "glibc symbol versions: target has {}, library requires {} (all: {})".format(
                             self.options.max_glibc, too_new, sorted(set(required))))

    def test_load_segments_aligned(self):
        loads = [s for s in self.segments if s.type == "LOAD"]
        self.assertTrue(loads, "PT_LOAD: the library has no loadable segment")
        small = ["{:#x}".format(s.align) for s in loads if s.align < self.options.min_load_align]
        self.assertEqual(small, [],
                         "PT_LOAD alignment: at least {:#x} needed, found {}".format(
                             self.options.min_load_align, ["{:#x}".format(s.align) for s in loads]))

    def test_no_text_relocations(self):
        textrel = [(tag, value) for tag, value in self.dynamic
                   if tag == "TEXTREL" or (tag == "FLAGS" and "TEXTREL" in value.split())]
        self.assertEqual(textrel, [], "text relocations: found dynamic entries {}".format(textrel))

    def test_runs_nothing_at_load_or_unload(self):
        # The library is linked without the C runtime's start files, whose
        # only work is to run the library's own initialisers and finalisers
        # and those registered with __cxa_atexit. It must have none, nor
        # any use of what those files define.
        hooks = [(tag, value) for tag, value in self.dynamic
                 if tag in ("INIT", "FINI", "INIT_ARRAY", "FINI_ARRAY", "PREINIT_ARRAY")]
        self.assertEqual(hooks, [], "load and unload hooks: found dynamic entries {}".format(hooks))
        runtime = sorted(s.name for s in elfread.dynamic_symbols(self.options.readelf, self.options.library)
                         if s.name in ("__dso_handle", "__cxa_atexit", "__cxa_finalize", "atexit"))
        self.assertEqual(runtime, [], "C runtime of the start files: the library uses {}".format(runtime))

    def test_stack_not_executable(self):
        stacks = [s for s in self.segments if s.type == "GNU_STACK"]
        # Without a GNU_STACK header the loader gives the process an
        # executable stack.
        self.assertEqual(len(stacks), 1,
                         "GNU_STACK: expected one program header, found {}".format(len(stacks)))
        self.assertNotIn("E", stacks[0].flags,
                         "GNU_STACK: executable, flags {!r}".format(stacks[0].flags))


def main():
    options = parse_options(sys.argv[1:])
    if not os.path.isfile(options.library):
        sys.exit("library: not found at {} (is that variant built?)".format(options.library))
    print("checking", options.library)
    LibraryProperties.options = options
    unittest.main(argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()
