"""What the ELF checks read from a shared library, through readelf and nm.

readelf reads ELF files of every machine, so the host's interpreters'
libpython and the AArch64 deliverables go through the same parser.
"""

import re
import subprocess
from collections import namedtuple

Segment = namedtuple("Segment", "type flags align")
DynamicSymbol = namedtuple("DynamicSymbol", "name version type bind defined")


def run(tool, *args):
    return subprocess.check_output(
        [tool] + list(args), stderr=subprocess.STDOUT, universal_newlines=True
    )


def machine(readelf, path):
    match = re.search(r"^\s*Machine:\s*(.+?)\s*$", run(readelf, "-h", path), re.M)
    return match.group(1) if match else None


def segments(readelf, path):
    """Program headers as (type, flags, align); flags like "R E"."""
    found = []
    for line in run(readelf, "-lW", path).splitlines():
        # Type Offset VirtAddr PhysAddr FileSiz MemSiz Flg Align
        match = re.match(
            r"\s*([A-Z_]+|LOOS\+\w+)\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+0x[0-9a-f]+"
            r"\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+([RWE ]+?)\s+(0x[0-9a-f]+)\s*$",
            line,
        )
        if match:
            found.append(Segment(match.group(1), match.group(2).replace(" ", ""), int(match.group(3), 16)))
    return found


def dynamic_entries(readelf, path):
    """The dynamic section as (tag, value) pairs, e.g. ("NEEDED", "Shared library: [libc.so.6]")."""
    entries = []
    for line in run(readelf, "-dW", path).splitlines():
        match = re.match(r"\s*0x[0-9a-f]+\s+\((\w+)\)\s+(.*?)\s*$", line)
        if match:
            entries.append((match.group(1), match.group(2)))
    return entries


def needed(readelf, path):
    return [
        re.search(r"\[(.*)\]", value).group(1)
        for tag, value in dynamic_entries(readelf, path)
        if tag == "NEEDED"
    ]


def required_versions(readelf, path):
    """Symbol versions the library requires from others (.gnu.version_r)."""
    text = run(readelf, "-VW", path)
    section = text.split(".gnu.version_r", 1)
    if len(section) < 2:
        return []
    return re.findall(r"Name:\s*(\S+)\s+Flags:", section[1].split("Version definition section", 1)[0])


def dynamic_symbols(readelf, path):
    symbols = []
    for line in run(readelf, "--dyn-syms", "-W", path).splitlines():
        # Num: Value Size Type Bind Vis Ndx Name
        fields = line.split()
        if len(fields) < 8 or not fields[0].endswith(":") or not fields[0][:-1].isdigit():
            continue
        name = fields[7]
        version = None
        if "@" in name:
            name, _, version = name.partition("@")
            version = version.lstrip("@")
        if not name:
            continue
        symbols.append(DynamicSymbol(name, version, fields[3], fields[4], fields[6] != "UND"))
    return symbols


def defined_dynamic_names(nm, path):
    """`nm -D --defined-only`: the names the library exports."""
    names = []
    for line in run(nm, "-D", "--defined-only", path).splitlines():
        fields = line.split()
        if len(fields) >= 3:
            names.append(fields[2].split("@", 1)[0])
    return names


def relocated_symbols(readelf, path):
    """Symbol name -> set of relocation types that refer to it."""
    kinds = {}
    for line in run(readelf, "-rW", path).splitlines():
        # Offset Info Type Symbol's Value Symbol's Name + Addend
        fields = line.split()
        if len(fields) >= 5 and fields[2].startswith("R_") and re.match(r"[0-9a-f]+$", fields[3]):
            name = fields[4].split("@", 1)[0]
            kinds.setdefault(name, set()).add(fields[2])
    return kinds
