/* fileio.h */
#ifndef VESK_FILEIO_H
#define VESK_FILEIO_H

#include "vesk/export.h"

VESK_BEGIN_DECLS

VESK_END_DECLS

#endif
