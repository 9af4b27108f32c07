#!/usr/bin/env python3
"""Writes sample_tree.ldif: a small directory tree for trying quorbix.

    python3 examples/make_sample_tree.py > examples/sample_tree.ldif
    quorbix-tree import examples/sample_tree.ldif
    quorbix-tree show

The tree is O=NYC with OU=Apps and OU=Labs (and OU=Chem inside Labs), holding
application objects whose stream attributes carry AOT files:

    aot-file = "AOT FILE" record*
    record   = type:int32 subtype:int32 length:int32 payload
    int32    = 4 bytes, little-endian, signed; counted = count:int32 bytes

The output is the same on every run.
"""

import base64
import struct
import sys

# Compare codes, OS codes and processor codes of the record catalogue.
GT, LE, LT, EQ, GE = 0x40, 0x20, 0x10, 0x04, 0x80
W3X, W9X, W2K = 1, 2, 3
CPU = {"386": 1, "486": 2, "PENT": 3, "PPRO": 4, "PII": 5, "PIII": 6, "PIV": 7}
SHOW = 0x10000000
MUST, MUST_NOT = 1, 2
NOT_GIVEN = -1


def i32(value):
    return struct.pack("<i", value)


def counted(data):
    if isinstance(data, str):
        data = data.encode("latin-1")
    return i32(len(data)) + data


def record(rtype, subtype, payload):
    return i32(rtype) + i32(subtype) + i32(12 + len(payload)) + payload


def aot(*records):
    return b"AOT FILE" + b"".join(records)


# One builder per record type; lengths follow from the payloads.
def os_req(compare, os, major=NOT_GIVEN, minor=NOT_GIVEN, build=NOT_GIVEN, fourth=0):
    return record(30, 1, i32(compare) + i32(fourth) + i32(os) + i32(major) + i32(minor) + i32(build))


def mem_req(compare, megabytes):
    return record(31, 1, i32(compare) + i32(0) + i32(megabytes))


def disk_req(compare, size, disk):
    return record(32, 1, i32(compare) + i32(0) + i32(size) + counted(disk))


def cpu_req(compare, cpu):
    return record(33, 1, i32(compare) + i32(0) + i32(CPU[cpu]))


def env_req(exists, name, show=True):
    return record(35, 1, i32(exists | (SHOW if show else 0)) + i32(0) + counted(name))


def regkey_req(exists, key, show=True):
    return record(36, 1, i32(exists | (SHOW if show else 0)) + i32(0) + i32(1) + counted(key))


def regval_req(compare, value_type, key, name, value):
    data = i32(int(value)) if value_type == 4 else value.encode("latin-1")
    return record(36, 3, i32(compare) + i32(0) + i32(value_type) + counted(key) + counted(name)
                  + counted(data))


def ts_req(required, show=True):
    return record(44, 1, i32((0x4 if required else 0) | (SHOW if show else 0)) + i32(0) + i32(0))


def macro(name, value):
    return record(10, 1, counted(name) + counted(value))


def reg_key(key):
    return record(6, 1, i32(0) + counted(key))


def reg_value(key, name, value, value_type=2, flags=1):
    """value_type 1: hex digits, 3: decimal number, other: text."""
    if value_type == 1:
        data = bytes.fromhex(value)
    elif value_type == 3:
        data = i32(int(value))
    else:
        data = value.encode("latin-1")
    payload = i32(flags & 0xFF) + i32(value_type & 0xFF) + counted(key) + counted(name)
    if flags & 0xFF:
        return record(5, 1, payload + counted(data))
    return record(5, 2, payload)


def requirement_group(records):
    """ZEN7 requirement stream: a Group 45/2 first, counting 2 + appended records."""
    return aot(record(45, 2, i32(2 + len(records)) + i32(0)), *records)


def inventory_tree(nodes):
    """nodes: (type, nextSibling, pointer) per node, node 0 first."""
    table = b"".join(i32(t) + i32(0) + i32(n) + i32(p) for t, n, p in nodes)
    return aot(record(45, 1, i32(len(nodes)) + i32(0))) + table


def chain(count):
    """The tree that one SET after another builds: node i points at record i."""
    return inventory_tree([(0, i + 1 if i + 1 < count else -1, i) for i in range(count)])


SYSDIR = "%*WINSYSDIR%"
HKLM = "HKEY_LOCAL_MACHINE\\Software\\"

spectra = [cpu_req(GE, "PIV"), mem_req(GE, 192), disk_req(GE, 250, "D:\\Spectra"),
           regval_req(EQ, 1, HKLM + "Spectra", "Edition", "Pro")]
mail = [os_req(EQ, W2K, 5, 1, NOT_GIVEN), mem_req(GE, 96), ts_req(True)]
molecule = [os_req(GE, W2K, 5, 1, 2600, fourth=1), mem_req(GE, 160)]

APPS = [
    ("Balwick Reader", "ou=Apps", {
        "description": "Document reader",
        "appPlatform": 4,
        "appInventory": aot(os_req(GE, W2K, 5, 0), mem_req(GE, 64), disk_req(GE, 20, SYSDIR)),
        "appMacros": aot(macro("READERDIR", "C:\\Balwick\\Reader")),
    }),
    ("BalwickDesk", "ou=Apps", {
        "appPlatform": 6,
        "appInventory": aot(os_req(GE, W9X, 4, 10), os_req(GE, W2K, 5, 0, 2195),
                            mem_req(GE, 128), cpu_req(GE, "PII")),
        "appRegistrySettings": aot(reg_key(HKLM + "Balwick\\Desk"),
                                   reg_value(HKLM + "Balwick\\Desk", "InstallDir",
                                             "C:\\Balwick\\Desk"),
                                   reg_value(HKLM + "Balwick\\Desk", "Seats", "25", value_type=3)),
        "appRegistrySettingsAlways": aot(),
    }),
    ("Balwick Mail", "ou=Apps", {
        "appPlatform": 4,
        "zenappInventory": requirement_group(mail),
        "zenappInventoryTree": chain(len(mail)),
    }),
    ("Office Suite", "ou=Apps", {
        "description": "Word processor, spreadsheet and slides",
        "appInventory": aot(mem_req(GE, 200), disk_req(GE, 120, "C:\\"), cpu_req(GE, "PIII"),
                            env_req(MUST, "TEMP")),
        "appMacros": aot(macro("OFFICE_ROOT", "C:\\Program Files\\Office"),
                         macro("TEMPLATES", "%OFFICE_ROOT%\\Templates")),
    }),
    ("Paint Shop", "ou=Apps", {
        "appInventory": aot(regkey_req(MUST, HKLM + "Microsoft\\DirectX"),
                            regval_req(GE, 4, HKLM + "Microsoft\\DirectX", "Version", "9"),
                            mem_req(GE, 64)),
    }),
    ("Terminal Client", "ou=Apps", {
        "appInventory": aot(ts_req(False), env_req(MUST_NOT, "CLIENTNAME", show=False)),
    }),
    ("Tax Calculator", "ou=Apps", {
        "appInventory": aot(os_req(LT, W2K, 5, 1, 0), mem_req(GT, 32), cpu_req(GE, "PENT")),
        "appRegistrySettings": aot(reg_value(HKLM + "Tax", "Year", "2004", value_type=3)),
    }),
    ("Spectra Analyzer", "ou=Labs", {
        "zenappInventory": requirement_group(spectra),
        # Node 0 groups the processor and memory nodes 1 and 2.
        "zenappInventoryTree": inventory_tree([(2, 3, 1), (0, 2, 0), (0, -1, 1), (0, 4, 2),
                                               (0, -1, 3)]),
    }),
    ("Lab Notebook", "ou=Labs", {
        "appMacros": aot(macro("NOTEBOOK_SHARE", "\\\\labs\\notebooks")),
        "appRegistrySettings": aot(reg_value(HKLM + "Notebook", "Cache", "", flags=0),
                                   reg_value(HKLM + "Notebook", "Key", "0a1b2c0d", value_type=1)),
    }),
    ("Balwick Lab Viewer", "ou=Labs", {
        "appPlatform": 4,
        "appInventory": aot(os_req(GE, W2K, 5, 0), env_req(MUST, "LABROOT")),
    }),
    ("Molecule Viewer", "ou=Chem,ou=Labs", {
        "zenappInventory": requirement_group(molecule),
        "zenappInventoryTree": chain(len(molecule)),
    }),
    ("Titration Logger", "ou=Chem,ou=Labs", {
        "appInventory": aot(env_req(MUST, "LABPORT"),
                            regkey_req(MUST_NOT, HKLM + "OldLogger", show=False)),
        "appMacros": aot(macro("LOGDIR", "C:\\Chem\\Logs")),
    }),
]

CONTAINERS = [
    ("o=NYC", "organization", "o", "NYC"),
    ("ou=Apps,o=NYC", "organizationalUnit", "ou", "Apps"),
    ("ou=Labs,o=NYC", "organizationalUnit", "ou", "Labs"),
    ("ou=Chem,ou=Labs,o=NYC", "organizationalUnit", "ou", "Chem"),
]


def fold(line, width=76):
    """RFC 2849 folding: continuation lines begin with one blank."""
    out = [line[:width]]
    line = line[width:]
    while line:
        out.append(" " + line[:width - 1])
        line = line[width - 1:]
    return "\n".join(out) + "\n"


def is_safe(text):
    return (text.isascii() and text.isprintable() and not text.startswith((" ", ":", "<"))
            and not text.endswith(" "))


def attribute(name, value):
    if isinstance(value, int):
        return fold(f"{name}: {value}")
    if isinstance(value, str) and is_safe(value):
        return fold(f"{name}: {value}")
    data = value if isinstance(value, bytes) else value.encode("utf-8")
    return fold(f"{name}:: {base64.b64encode(data).decode('ascii')}")


def main():
    out = ["# Sample tree for quorbix, written by make_sample_tree.py: do not edit.\n",
           "version: 1\n"]
    for dn, object_class, naming, value in CONTAINERS:
        out.append("\n" + fold(f"dn: {dn}") + attribute("objectClass", object_class)
                   + attribute(naming, value))
    for name, container, attributes in APPS:
        out.append("\n" + fold(f"dn: cn={name},{container},o=NYC")
                   + attribute("objectClass", "appApplication") + attribute("cn", name))
        for key, value in attributes.items():
            out.append(attribute(key, value))
    sys.stdout.write("".join(out))


if __name__ == "__main__":
    main()
