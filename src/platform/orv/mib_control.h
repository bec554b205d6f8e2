// Test control of the loaded MIB description. Not exported from liborv:
// tests link its static build.

#ifndef ORV_MIB_CONTROL_H
#define ORV_MIB_CONTROL_H

namespace orv::mib {

// unload releases the loaded description: afterwards mib_oid_table is null
// and no name resolves, as before the first load.
void unload();

}  // namespace orv::mib

#endif  // ORV_MIB_CONTROL_H
