/*
 * vesk.h - the whole libvesk API: the SNMP value model, the BER codec for
 * SNMPv1 PDUs and community messages, diagnostics, port resolution and the
 * agent init-file reader. Usable from C11 and C++.
 */
#ifndef VESK_H
#define VESK_H

#include "vesk/value.h"
#include "vesk/codec.h"
#include "vesk/debug.h"
#include "vesk/getport.h"
#include "vesk/fileio.h"

#endif /* VESK_H */
