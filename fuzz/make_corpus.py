#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The targets read their inputs through libFuzzer's FuzzedDataProvider:
integers are taken from the end of the input (most significant byte first),
strings and byte runs from the front. Input() builds inputs the same way, so
each seed below reads as the run it names.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


class Input:
    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()   # in the order the target consumes it

    def integer(self, value, low, high):
        span = high - low
        raw = value - low
        width = 0
        while width < 8 and (span >> (8 * width)) > 0:
            width += 1
        for shift in reversed(range(width)):
            self.back.append((raw >> (8 * shift)) & 0xFF)
        return self

    def int32(self, value):
        return self.integer(value, -2**31, 2**31 - 1)

    def string(self, text):
        data = text.encode() if isinstance(text, str) else text
        self.front += data.replace(b"\\", b"\\\\") + b"\\|"
        return self

    def raw(self, data):
        self.front += data
        return self

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def i32(*words):
    return b"".join(struct.pack("<i", w) for w in words)


def counted(text):
    data = text.encode()
    return struct.pack("<i", len(data)) + data


def record(rtype, subtype, payload):
    return i32(rtype, subtype, 12 + len(payload)) + payload


def aot(*records):
    return b"AOT FILE" + b"".join(records)


GT, LT, GE = 0x40, 0x10, 0x80
MEM = record(31, 1, i32(GT, 0, 100))
OS = record(30, 1, i32(GT, 0, 3, 5, 1, 0))
DISK = record(32, 1, i32(GE, 0, 20) + counted("%*WINSYSDIR%"))
CPU = record(33, 1, i32(GE, 0, 3))
MACRO = record(10, 1, counted("WINDIR") + counted("C:\\old\\bin\\old"))
REGKEY = record(6, 1, i32(0) + counted("HKLM\\Software\\Balwick"))
REGVAL = record(5, 1, i32(1, 1) + counted("HKLM\\Software\\Balwick") + counted("Dir")
                + counted("C:\\Balwick"))
ENVVAR = record(35, 1, i32(1, 0) + counted("PATH"))
REGREQ = record(36, 3, i32(1, 0, 1) + counted("HKLM\\Software") + counted("Seats")
                + counted("10"))
TS = record(44, 1, i32(4, 0, 0))
GROUP = record(45, 2, i32(3, 0))
TREE_GROUP = record(45, 1, i32(3, 0))


def node(ntype, nxt, pointer):
    return i32(ntype, 0, nxt, pointer)


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def aot_stream_seeds():
    # Each operation is given the number of whole records the stream holds
    # when it runs: a pick among n records reads a byte only when n > 1.
    def pick(seed, n):
        if n > 1:
            seed.integer(0, 0, n - 1)

    def stream(content, ops):
        seed = Input().integer(1, 0, 15).integer(len(content), 0, 4096).raw(content)
        seed.integer(100, 0, 200).integer(1, 0, 7)
        for op, n in ops:
            op(seed, n)
        return seed.bytes()

    def find_first(seed, n):   # Find the first record's type and subtype, from the start
        seed.integer(0, 0, 6).int32(0).int32(0)
        if n > 0:
            seed.integer(1, 0, 255)
            pick(seed, n)
        seed.integer(2, 0, 3)

    def add_mem(seed, n):
        seed.integer(1, 0, 6).int32(31).int32(1)
        payload = i32(LT, 0, 64)
        seed.integer(len(payload), 0, 300).raw(payload).integer(0, 0, 3)

    def delete_first(seed, n):
        seed.integer(2, 0, 6).integer(0, 0, 3)
        pick(seed, n)

    def get_last(seed, n):
        seed.integer(5, 0, 6)

    write("aot_stream_fuzz", "header_only",
          stream(b"AOT FILE", [(get_last, 0), (add_mem, 0), (find_first, 1)]))
    write("aot_stream_fuzz", "requirements",
          stream(aot(GROUP, OS, MEM, DISK),
                 [(find_first, 4), (delete_first, 4), (get_last, 3), (add_mem, 3)]))
    write("aot_stream_fuzz", "macros",
          stream(aot(MACRO, MACRO, REGKEY), [(delete_first, 3), (find_first, 2)]))
    write("aot_stream_fuzz", "cut_record", stream(aot(MEM)[:-5], [(get_last, 0), (find_first, 0)]))
    write("aot_stream_fuzz", "zero_length",
          stream(aot(MEM, i32(7, 1, 0)), [(get_last, 1), (delete_first, 1)]))


def record_text_seeds():
    for name, data in [("group_logic", record(2, 1, i32(1, 2, 3))), ("regval", REGVAL),
                       ("regkey", REGKEY), ("macro", MACRO), ("os", OS), ("mem", MEM),
                       ("disk", DISK), ("cpu", CPU), ("envvar", ENVVAR), ("regreq", REGREQ),
                       ("ts", TS), ("group", GROUP), ("unknown", record(7, 1, b"xy")),
                       ("stream", aot(GROUP, OS, MEM, MACRO, i32(0, 0, 0)))]:
        write("record_text_fuzz", name, data)


def inventory_tree_seeds():
    def tree(content, last, missing=False):
        return Input().integer(0 if missing else 1, 0, 15).integer(0, 0, 3).int32(last) \
            .raw(content).bytes()

    write("inventory_tree_fuzz", "missing", tree(b"", 1, missing=True))
    write("inventory_tree_fuzz", "empty_group", tree(aot(record(45, 1, i32(0, 0))), 1))
    write("inventory_tree_fuzz", "chain", tree(
        aot(TREE_GROUP) + node(2, 2, 1) + node(0, -1, 0) + node(0, -1, 1), 3))
    write("inventory_tree_fuzz", "broken_chain", tree(
        aot(record(45, 1, i32(2, 0))) + node(0, 5000, 0) + node(0, -1, 1), 2))
    write("inventory_tree_fuzz", "cycle", tree(
        aot(record(45, 1, i32(2, 0))) + node(0, 1, 0) + node(0, 0, 1), 2))
    write("inventory_tree_fuzz", "no_group", tree(aot(MEM), 0))


CATEGORIES = ["OS", "MEM", "DISK", "CPU", "MACRO", "REGKEYREQ", "REGVALREQ", "ENVVARREQ",
              "REGKEY", "REGVAL", "TS"]
COMMANDS = ["SET", "DEL", "RPT", "CHG", "DUMP"]
OPTIONS = ["-6", "-7", "-c", "-r", "-l", "-s", "-v9", "-tQUORBIX_TREE"]


def dispatch_seed(command, category, parameters, stream, options=(), tree=b"", always=1,
                  platform=4):
    seed = Input().integer(COMMANDS.index(command), 0, 5)
    seed.integer(CATEGORIES.index(category), 0, 11)
    seed.integer(len(parameters), 0, 8)
    for parameter in parameters:
        seed.string(parameter)
    bits = sum(1 << OPTIONS.index(option) for option in options)
    seed.integer(bits, 0, 255).int32(platform)
    seed.string(tree).integer(always, 0, 2).raw(stream)
    return seed.bytes()


def dispatch_seeds():
    seeds = {
        "set_mem": dispatch_seed("SET", "MEM", ["GT", "300"], aot(MEM, OS)),
        "set_mem_zen7": dispatch_seed("SET", "MEM", ["LT", "64"], aot(GROUP, MEM), ["-7", "-l"],
                                      tree=aot(TREE_GROUP) + node(0, 1, 0) + node(0, 2, 1)
                                      + node(0, -1, 2)),
        "set_os_empty": dispatch_seed("SET", "OS", ["W2K", "GT", "5", "1", "0"], b""),
        "del_os": dispatch_seed("DEL", "OS", ["W2K", "GT", "5"], aot(OS, MEM, OS), platform=6),
        "rpt_disk": dispatch_seed("RPT", "DISK", ["%*WINSYSDIR%", "GE", "20"], aot(DISK, MEM),
                                  ["-c"]),
        "chg_macro": dispatch_seed("CHG", "MACRO", ["WINDIR", "old", "new"],
                                   aot(MACRO, REGKEY, MACRO)),
        "set_regkey": dispatch_seed("SET", "REGKEY", ["HKLM\\Software\\Balwick"], aot(REGKEY),
                                    always=0),
        "set_regval": dispatch_seed("SET", "REGVAL",
                                    ["HKLM\\Software\\Balwick", "Dir", "C:\\Balwick", "0", "1"],
                                    aot(REGVAL)),
        "del_regvalreq": dispatch_seed("DEL", "REGVALREQ",
                                       ["HKLM\\Software", "Seats", "EQ", "10", "1"], aot(REGREQ)),
        "set_envvar": dispatch_seed("SET", "ENVVARREQ", ["PATH", "1", "1"], aot(ENVVAR), ["-r"]),
        "set_ts_cut": dispatch_seed("SET", "TS", ["1", "1"], aot(TS)[:-3]),
        "set_cpu": dispatch_seed("SET", "CPU", ["GE", "PIII"], aot(CPU, CPU)),
        "set_regkeyreq": dispatch_seed("SET", "REGKEYREQ", ["HKLM\\Software", "1", "0"],
                                       aot(REGREQ)),
        "dump": dispatch_seed("DUMP", "MEM", [], aot(GROUP, MEM), ["-l", "-7"]),
    }
    for name, data in seeds.items():
        write("dispatch_fuzz", name, data)


def ldif_seeds():
    write("ldif_import_fuzz", "tree", b"""version: 1

dn: o=LA
objectClass: organization
o: LA

dn: ou=Apps,o=LA
objectClass: organizationalUnit
ou: Apps

dn: cn=App1,ou=Apps,o=LA
objectClass: appApplication
cn: App1
appPlatform: 4
appInventory:: QU9UIEZJTEUfAAAAAQAAABgAAABAAAAAAAAAAGQAAAA=
""")
    write("ldif_import_fuzz", "user", b"""dn: cn=admin,o=NYC
objectClass: person
cn: admin
sn: admin
userPassword: {CRYPT}$6$salt$abcdefghijklmnopqrstuvwxyz
description: An administrator with a long descr
 iption folded over two lines
""")
    write("ldif_import_fuzz", "changetype", b"""# comment
dn: cn=App2,ou=Apps,o=NYC
changetype: add
objectClass: appApplication
cn: App2
appMacros;binary:: QU9UIEZJTEU=
""")
    write("ldif_import_fuzz", "bad_changetype", b"""dn: cn=App2,ou=Apps,o=NYC
changetype: modify
replace: appPlatform
appPlatform: 1
""")
    write("ldif_import_fuzz", "url_value", b"""dn: cn=App3,ou=Apps,o=NYC
objectClass: appApplication
appInventory:< file:///etc/passwd
""")
    write("ldif_import_fuzz", "escaped_dn", "dn: cn=B\\2Cx \u00e4,ou=Apps,o=NYC\n"
          "objectClass: appApplication\ncn: B,x \u00e4\n".encode())
    write("ldif_import_fuzz", "server_tree", b"""dn: dc=example,dc=com
objectClass: top
objectClass: dcObject
objectClass: organization
o: Example
dc: example
structuralObjectClass: organization
entryUUID: 1f0c5a56-6d8e-103e-8a0e-2b1d2f1f1001
contextCSN: 20240101120000.001001Z#000000#000#000000

dn: uid=jdoe,dc=example,dc=com
objectClass: inetOrgPerson
uid: jdoe
cn: John Doe
cn;lang-de: Hans
sn: Doe
displayName:: SsO2aG4gRMO2ZQ==
userCertificate;binary:: AAEC
description: folded onto a second l
 ine
userPassword:: e1NTSEF9bGZsVmdkSnFoZ093NDdJTUcvdzh3TE9HQUhwaFltTms=

dn: cn=staff,dc=example,dc=com
objectClass: groupOfNames
cn: staff
member: uid=jdoe,dc=example,dc=com
""")


if __name__ == "__main__":
    aot_stream_seeds()
    record_text_seeds()
    inventory_tree_seeds()
    dispatch_seeds()
    ldif_seeds()
