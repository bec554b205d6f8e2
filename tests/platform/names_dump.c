/* names_dump MIBFILE: prints every object of the compiled name table in
 * table order as "NAME DOTTED-ID SYNTAX-TAG ACCESS", the syntax tag and the
 * access taken from the MIB description file after loading it. Used by the
 * check against an independent copy of the standard MIB. */
#include <stdio.h>

#include "orv.h"
#include "veskmon.h"

struct object {
  const char *name;
  const uint32_t *id;
  size_t arcs;
};

#define VESKMON_OBJECT(n) {ST##n, ID##n, sizeof ID##n / sizeof ID##n[0]},
static const struct object objects[] = {
#include "object_names.inc"
};

int main(int argc, char **argv) {
  size_t i;
  if (argc != 2 || NewMIBFromFile(argv[1]) != 0) {
    fprintf(stderr, "usage: names_dump MIBFILE (a loadable one)\n");
    return 2;
  }
  for (i = 0; i < sizeof objects / sizeof objects[0]; ++i) {
    char dotted[ORV_DOT_BUFFER_SIZE];
    OID *oid = MakeOID(objects[i].id, (int32_t)objects[i].arcs);
    const int index = GetMIBTableIndex(objects[i].name);
    if (oid == NULL || MakeDotFromOID(oid, dotted) != 0 || index < 0) {
      fprintf(stderr, "names_dump: %s cannot be shown\n", objects[i].name);
      FreeOID(oid);
      return 1;
    }
    printf("%s %s %d %d\n", objects[i].name, dotted, mib_oid_table[index].syntax,
           mib_oid_table[index].access);
    FreeOID(oid);
  }
  return 0;
}
