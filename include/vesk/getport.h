/* getport.h */
#ifndef VESK_GETPORT_H
#define VESK_GETPORT_H

#include "vesk/export.h"

VESK_BEGIN_DECLS

VESK_END_DECLS

#endif
