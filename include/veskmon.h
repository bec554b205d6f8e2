/*
 * veskmon.h - the whole libveskmon API: the manager session to the platform
 * agent, the platform helpers and the table of MIB object names. Usable
 * from C11 and C++.
 */
#ifndef VESKMON_H
#define VESKMON_H

#include "vesk.h"
#include "veskmon/session.h"
#include "veskmon/helpers.h"
#include "veskmon/names.h"

#endif /* VESKMON_H */
