#!/usr/bin/python3
"""check_standard_mib.py NAMES_DUMP MIBFILE: the first 145 objects of the
compiled name table are the standard ones, with the identifier, syntax and
access that an independent compiled copy of the MIB-II modules gives them
(pysnmp's RFC1213-MIB, and SNMPv2-MIB for the system and snmp groups, which
it carries under the same identifiers). Objects of neither module are
listed as unchecked. Exit 77 (skipped) when pysnmp is missing."""
import subprocess
import sys

try:
    from pysnmp.smi import builder
except ImportError:
    print("pysnmp is not installed")
    sys.exit(77)

STANDARD = 145
MODULES = ("RFC1213-MIB", "SNMPv2-MIB", "IF-MIB")
# Value-type tags, by the first class of the syntax's lineage that has one
# (IpAddress before the OctetString it derives from; NetworkAddress is the
# choice whose only member is IpAddress).
TAGS = [("IpAddress", 0x40), ("NetworkAddress", 0x40), ("Counter32", 0x41),
        ("Gauge32", 0x42), ("TimeTicks", 0x43), ("Opaque", 0x44),
        ("ObjectIdentifier", 0x06), ("OctetString", 0x04), ("Integer", 0x02)]
# Names that the copy spells otherwise.
SPELLED = {"tcpInSegs": "TtcpInSegs"}
ACCESS = {"noaccess": 0, "not-accessible": 0, "readonly": 1, "read-only": 1,
          "readwrite": 2, "read-write": 2, "writeonly": 3, "write-only": 3}


def tag_of(syntax):
    lineage = [c.__name__ for c in type(syntax).__mro__]
    for name, tag in TAGS:
        if name in lineage:
            return tag
    raise ValueError("no tag for %s" % lineage)


def main():
    dump, mibfile = sys.argv[1], sys.argv[2]
    lines = subprocess.run([dump, mibfile], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    if len(lines) != 312:
        print("%d objects, not 312" % len(lines))
        return 1
    mibs = builder.MibBuilder()
    loaded = []
    for module in MODULES:
        try:
            mibs.loadModules(module)
        except Exception:
            pass
        if module in mibs.mibSymbols:
            loaded.append(module)
    faults, checked, unchecked = [], 0, []
    for line in lines[:STANDARD]:
        name, dotted, syntax, access = line.split()
        symbol = None
        for module in loaded:
            try:
                (symbol,) = mibs.importSymbols(module, SPELLED.get(name, name))
                break
            except Exception:
                continue
        if symbol is None:
            unchecked.append(name)
            continue
        checked += 1
        want = (".".join(str(a) for a in symbol.getName()),
                tag_of(symbol.getSyntax()), ACCESS[symbol.getMaxAccess()])
        got = (dotted, int(syntax), int(access))
        if got != want:
            faults.append("%s: %s, the independent copy %s" % (name, got, want))
    for line in lines[STANDARD:]:
        if not line.split()[1].startswith("1.3.6.1.4.1."):
            faults.append("%s is not a private object" % line.split()[0])
    for fault in faults:
        print(fault)
    print("%d standard objects checked against %s; unchecked (no independent "
          "copy here): %s" % (checked, ", ".join(loaded), " ".join(unchecked) or "none"))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
