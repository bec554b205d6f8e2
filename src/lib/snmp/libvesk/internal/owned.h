// Owned<T>: a record under construction. It releases the record with the
// library's own release function on every early return; the constructor
// calls release() only on the line that returns success.

#ifndef VESK_INTERNAL_OWNED_H
#define VESK_INTERNAL_OWNED_H

#include <memory>

#include "vesk/value.h"

namespace vesk {

template <class T>
struct Releaser;

#define VESK_RELEASER(T, fn) \
  template <>                \
  struct Releaser<T> {       \
    void operator()(T *p) const noexcept { fn(p); } \
  }

VESK_RELEASER(OctetString, FreeOctetString);
VESK_RELEASER(OID, FreeOID);
VESK_RELEASER(ObjectSyntax, FreeObjectSyntax);
VESK_RELEASER(VarBind, FreeVarBind);
VESK_RELEASER(Pdu, FreePdu);
VESK_RELEASER(Authentication, FreeAuthentication);

#undef VESK_RELEASER

template <class T>
using Owned = std::unique_ptr<T, Releaser<T>>;

}  // namespace vesk

#endif  // VESK_INTERNAL_OWNED_H
