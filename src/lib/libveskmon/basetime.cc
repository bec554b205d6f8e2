// libveskmon's own basetime, kept for callers and not used by the library.
// libvesk exports a datum of the same name; each library's carries its own
// symbol version (VESK_1 there, VESKMON_1 here), so that a program linking
// both gets two distinct objects. This file is built into the shared
// library only: the static builds that tests link together with libvesk's
// would otherwise define the name twice.
#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) int32_t basetime = 0;
}
