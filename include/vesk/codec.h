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

/* --- Encoder ---
 *
 * The writers store one element at *cursor and advance *cursor past it; the
 * low 8 bits of type are its identifier octet. They do not know the end of
 * the buffer: it must have been sized with the size functions above. A
 * writer that refuses its element logs why, stores nothing and leaves
 * *cursor where it was. A null cursor (or *cursor) is refused with
 * "<name>: NULL input".
 *
 * Identifiers: the contents begin with one octet for the first two
 * sub-identifiers (first * 40 + second; one sub-identifier: first * 40),
 * never split into more. An identifier whose first octet would be 128 or
 * more, and one without sub-identifiers, cannot be written exactly and is
 * refused, so the octets written always equal the size computed.
 */

/* AddLen writes the length octets of length in lenlen octets: 1 is the short
 * form (the low 8 bits), 2 to 4 the octet 0x80 + lenlen - 1 followed by the
 * low lenlen - 1 octets of length, most significant first. A lenlen outside
 * 1 to 4 is refused and nothing is written. */
VESK_API void AddLen(unsigned char **cursor, int lenlen, int32_t length);
/* AddInt writes an INTEGER element, the shortest two's-complement form of
 * value (1 to 4 content octets). Returns 0, or -1. */
VESK_API int AddInt(unsigned char **cursor, int type, int32_t value);
/* AddUInt writes an unsigned element (Counter, Gauge, TimeTicks, a message
 * version): value as a non-negative number, 1 to 5 content octets. Returns
 * 0, or -1. */
VESK_API int AddUInt(unsigned char **cursor, int type, uint32_t value);
/* AddOctetString writes an element whose contents are os's bytes. Returns
 * 0, or -1 for a null os or a length that is negative or 16777216 or more. */
VESK_API int AddOctetString(unsigned char **cursor, int type, const OctetString *os);
/* AddOID writes an OBJECT IDENTIFIER element. Returns 0, or -1 for a null
 * oid, one without sub-identifiers, one whose first octet would not fit,
 * or contents too long for a length. */
VESK_API int AddOID(unsigned char **cursor, int type, const OID *oid);
/* AddNull writes the identifier octet and a zero length. */
VESK_API void AddNull(unsigned char **cursor, int type);
/* AddVarBind writes vb and every binding after it through next, each a
 * SEQUENCE of its content_length holding name and value, and adds one to
 * pdu->vb_count per binding written. content_length must be current
 * (FindLenVarBind sets it). Returns 0 at the end of the list (also, writing
 * nothing, when cursor, vb or pdu is null), or -1 at the first binding that
 * cannot be written; that binding is not written, and *cursor is left past
 * the ones before it.
 *
 * A binding is written only as large as its cached sizes say, which is what
 * FindLenVarBind counted: one whose name_tlv_size or value_tlv_size no
 * longer describes its name or value (edited after it was made, without
 * NormalizeVarBindListLengths) is refused with "AddVarBind, varbind %d sizes
 * %d/%d, values need %lld/%lld", and one whose content_length is not their
 * sum with "AddVarBind, varbind %d content_length %d, sizes sum to %d" (the
 * binding's place from vb, counted from 1). */
VESK_API int AddVarBind(unsigned char **cursor, VarBind *vb, Pdu *pdu);
/* BuildPdu encodes pdu into a new packlet of exactly the encoding's size:
 * a size pass from the bindings' cached sizes and the fields, one
 * allocation, one write pass front to back. It sets every binding's
 * content_length and adds the number of bindings written to vb_count (which
 * it does not reset). An earlier packlet is released first. Returns 0, or -1
 * with packlet null.
 *
 * Before it allocates, BuildPdu checks that the cached sizes of every
 * binding still describe its name and value (after editing a binding, call
 * NormalizeVarBindListLengths) and refuses the PDU when they do not, or when
 * the 16-bit cache cannot hold them, with "BuildPdu, varbind %d sizes
 * %d/%d, values need %lld/%lld" (the binding's place in the list from 1, its
 * cached and its actual name and value sizes). The write pass is bounded by
 * the buffer besides, and must fill it exactly. */
VESK_API int BuildPdu(Pdu *pdu);

/* --- Decoder ---
 *
 * Every parser takes cursor, the address of the caller's read position, and
 * end, one past the last octet it may read; it reads nothing at or beyond
 * end. On success the position is left just past the element read; on
 * failure it is left where the parser stopped, and the caller abandons the
 * decoding. Lengths read are compared with the data and with limits as
 * unsigned counts, so a length of 2^31 or more always runs past the end.
 * Where a parser takes type, it stores there the identifier octet it read,
 * or -1 (see each function). A null cursor reads as empty data; a null type
 * is allowed. Records returned are new and share nothing with the input;
 * the caller releases them with the matching Free function. A failed parser
 * has released everything it allocated and logged the cause.
 */

/* ParseType reads one identifier octet and returns it when it is a value
 * type, SEQUENCE_TYPE or a PDU type, else -1 (the octet is consumed). */
VESK_API int ParseType(const unsigned char **cursor, const unsigned char *end);
/* ParseLength reads definite length octets (short form, or 0x81 to 0x84
 * followed by that many octets, leading zeros allowed) and returns the
 * length, or -1. A length of 2^31 or more comes back negative; FF FF FF FF
 * reads as -1. */
VESK_API int32_t ParseLength(const unsigned char **cursor, const unsigned char *end);
/* ParseSequence reads the identifier and length of a SEQUENCE and leaves the
 * position at its first content octet. Returns the content length, not
 * compared with the data, or -1; *type is 0x30, or -1 for another tag. */
VESK_API int32_t ParseSequence(const unsigned char **cursor, const unsigned char *end,
                               int16_t *type);
/* ParseNull reads a NULL element of length 0. Returns 0, or -1; *type is
 * 0x05, or -1 for another tag. */
VESK_API int ParseNull(const unsigned char **cursor, const unsigned char *end, int16_t *type);
/* ParseUInt reads an element of any known tag with unsigned contents of at
 * most 4 octets, or 5 beginning 0x00, and returns the value; *type is the tag.
 * On failure it returns 0 with *type -1, the only failure signal. */
VESK_API uint32_t ParseUInt(const unsigned char **cursor, const unsigned char *end,
                            int16_t *type);
/* ParseInt reads an element of any known tag with two's-complement contents
 * of at most 4 octets and returns the value sign-extended to 32 bits; *type
 * is the tag. On failure it returns 0 with *type -1. */
VESK_API int32_t ParseInt(const unsigned char **cursor, const unsigned char *end,
                          int16_t *type);
/* ParseOctetString reads an element of any known tag with byte contents (at
 * most 8192) and returns a new OctetString holding a copy, or null; *type is
 * the tag, still the tag after a length error, -1 after a later failure. */
VESK_API OctetString *ParseOctetString(const unsigned char **cursor, const unsigned char *end,
                                       int16_t *type);
/* ParseOID reads an OBJECT IDENTIFIER element of at most 128 content octets
 * and 128 sub-identifiers and returns a new OID, or null. Contents 06 00
 * give an empty identifier with a null oid_ptr; an incomplete last
 * sub-identifier is dropped; sub-identifiers wider than 32 bits are kept
 * modulo 2^32 as long as they take at most five octets (six after 0x80 to
 * 0x8F). */
VESK_API OID *ParseOID(const unsigned char **cursor, const unsigned char *end);
/* ParseVarBind reads one binding: a SEQUENCE header, whose length is not
 * used, the name and a value of a type of the value-type table. Returns a
 * new VarBind with a null next, name_tlv_size and value_tlv_size set to the
 * octets the two elements took and content_length 0, or null. */
VESK_API VarBind *ParseVarBind(const unsigned char **cursor, const unsigned char *end);
/* ParsePdu decodes the PDU held in auth->packlet into a new Pdu with its
 * bindings, or returns null. The PDU's length must lie within the data but
 * is not used further: fields and bindings are read up to the end of the
 * packlet. auth is not changed and may be released at once; the caller
 * releases the result with FreePdu. */
VESK_API Pdu *ParsePdu(const Authentication *auth);

/* --- Community message --- */

/* BuildAuthentication replaces auth->packlet with the whole message, a
 * SEQUENCE of version (unsigned contents, INTEGER tag), community (OCTET
 * STRING) and a copy of pdu->packlet, in one buffer of exactly its size.
 * pdu must have been encoded by BuildPdu; it is not changed. Returns 0, or
 * -1 with no packlet: for a null auth, a pdu without packlet, a null
 * community or one of negative length, or a message of 16777216 or more
 * content octets. */
VESK_API int BuildAuthentication(Authentication *auth, const Pdu *pdu);
/* ParseAuthentication takes apart the message of length octets at packet,
 * a SEQUENCE of the version (0 only), the community and the PDU. It returns
 * a new record holding copies of the community and of the octets after it
 * (the PDU, for ParsePdu) in packlet, or null. The message SEQUENCE must lie
 * within the data; octets after it are ignored. *error_code is set to 0,
 * and to 10 when the version is not 0 (error_code may be null). When the
 * PDU octets cannot be copied the record comes back without packlet, which
 * ParsePdu refuses. The caller may reuse packet at once and releases the
 * result with FreeAuthentication. */
VESK_API Authentication *ParseAuthentication(const unsigned char *packet, int32_t length,
                                             int32_t *error_code);

VESK_END_DECLS

#endif /* VESK_CODEC_H */
