/* A program outside the tree, built against the installed headers with
 * pkg-config: an identifier from the compiled table, and one resolved by
 * name after loading the installed MIB description (its path is argv[1]). */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <orv.h>
#include <veskmon.h>

_Static_assert(sizeof(MibOidEntry) == 20, "a table entry is 20 bytes");
_Static_assert(offsetof(MibOidEntry, access) == 8, "access at byte 8");
_Static_assert(offsetof(MibOidEntry, syntax) == 10, "syntax at byte 10");
_Static_assert(sizeof IDsysDescr / sizeof IDsysDescr[0] == 8, "sysDescr has 8 arcs");

int main(int argc, char **argv) {
  char text[ORV_DOT_BUFFER_SIZE];
  OID *descr = MakeOID(IDsysDescr, sizeof IDsysDescr / sizeof IDsysDescr[0]);
  OID *name;
  if (argc != 2 || descr == NULL || MakeDotFromOID(descr, text) != 0) return 1;
  printf("%s %s\n", STsysDescr, text);
  FreeOID(descr);
  if (NewMIBFromFile(argv[1]) != 0) return 1;
  name = MakeOIDFromDot("sysName.0");
  if (name == NULL || MakeDotFromOID(name, text) != 0) return 1;
  printf("sysName.0 %s\n", text);
  FreeOID(name);
  return 0;
}
