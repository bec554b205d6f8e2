/*
 * codec.h - BER encoding and decoding of SNMPv1 PDUs and community messages.
 *
 * Writers take the address of the caller's write position, store one element
 * there and advance the position past it; they do not know the end of the
 * buffer, which the size functions below size beforehand. Parsers take the
 * address of the caller's read position and the end of the data; they read
 * only before end.
 */
#ifndef VESK_CODEC_H
#define VESK_CODEC_H

#include <stdint.h>

#include "vesk/export.h"
#include "vesk/value.h"

VESK_BEGIN_DECLS

/* --- Encoded sizes --- */

/* DoLenLen returns the number of length octets for a content length: 1 to 4,
 * or -1 for 16777216 and more. */
VESK_API int DoLenLen(int32_t length);
/* FindLenUInt returns the size of an unsigned element (3 to 7). */
VESK_API int16_t FindLenUInt(uint32_t value);
/* FindLenInt returns the size of an INTEGER element (3 to 6). */
VESK_API int16_t FindLenInt(int32_t value);
/* FindLenOctetString returns the size of an OCTET STRING element, or -1. */
VESK_API int32_t FindLenOctetString(const OctetString *os);
/* FindLenOID returns the size of an OBJECT IDENTIFIER element, or -1. */
VESK_API int16_t FindLenOID(const OID *oid);
/* FindLenVarBind sets every binding's content_length from its cached sizes
 * and returns the content length of the binding-list SEQUENCE, or -1. */
VESK_API int32_t FindLenVarBind(VarBind *vb);
/* NormalizeVarBindListLengths recomputes the cached sizes of every binding
 * of the list from its current name and value. */
VESK_API void NormalizeVarBindListLengths(VarBind *vb);

/* --- Encoder --- */

VESK_API void AddLen(unsigned char **cursor, int lenlen, int32_t length);
VESK_API int AddInt(unsigned char **cursor, int type, int32_t value);
VESK_API int AddUInt(unsigned char **cursor, int type, uint32_t value);
VESK_API int AddOctetString(unsigned char **cursor, int type, const OctetString *os);
VESK_API int AddOID(unsigned char **cursor, int type, const OID *oid);
VESK_API void AddNull(unsigned char **cursor, int type);
VESK_API int AddVarBind(unsigned char **cursor, VarBind *vb, Pdu *pdu);
/* BuildPdu encodes pdu into a new packlet. Returns 0, or -1 with no packlet. */
VESK_API int BuildPdu(Pdu *pdu);

/* --- Decoder --- */

VESK_API int ParseType(const unsigned char **cursor, const unsigned char *end);
VESK_API int32_t ParseLength(const unsigned char **cursor, const unsigned char *end);
VESK_API int32_t ParseSequence(const unsigned char **cursor, const unsigned char *end,
                               int16_t *type);
VESK_API int ParseNull(const unsigned char **cursor, const unsigned char *end, int16_t *type);
VESK_API uint32_t ParseUInt(const unsigned char **cursor, const unsigned char *end,
                            int16_t *type);
VESK_API int32_t ParseInt(const unsigned char **cursor, const unsigned char *end,
                          int16_t *type);
VESK_API OctetString *ParseOctetString(const unsigned char **cursor, const unsigned char *end,
                                       int16_t *type);
VESK_API OID *ParseOID(const unsigned char **cursor, const unsigned char *end);
VESK_API VarBind *ParseVarBind(const unsigned char **cursor, const unsigned char *end);
/* ParsePdu decodes the PDU held in auth->packlet into a new Pdu, or null. */
VESK_API Pdu *ParsePdu(const Authentication *auth);

/* --- Community message --- */

/* BuildAuthentication replaces auth->packlet with the whole message: version,
 * community and the encoded pdu. Returns 0, or -1 with no packlet. */
VESK_API int BuildAuthentication(Authentication *auth, const Pdu *pdu);
/* ParseAuthentication takes a received message apart; *error_code is 10 when
 * its version is not 0, else 0. */
VESK_API Authentication *ParseAuthentication(const unsigned char *packet, int32_t length,
                                             int32_t *error_code);

VESK_END_DECLS

#endif /* VESK_CODEC_H */
