/* debug.h */
#ifndef VESK_DEBUG_H
#define VESK_DEBUG_H

#include "vesk/export.h"

VESK_BEGIN_DECLS

VESK_END_DECLS

#endif
