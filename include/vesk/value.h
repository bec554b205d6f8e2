/*
 * value.h - the SNMP value model: octet strings, object identifiers, tagged
 * values, variable bindings, PDUs and community message records.
 *
 * The records are plain data; callers read and write their members. Every
 * record is made by a constructor (Make..., Clone..., Parse...) that returns
 * the new record or null after logging the cause, and released by the
 * matching Free... function, which accepts null. A constructor takes over an
 * argument only when it succeeds (make_varbind is the one exception, see
 * there).
 *
 * Every record and buffer is an ordinary C-allocator block: the library's
 * Free functions release records built with malloc (a platform library's,
 * say, or a caller's own buffer put in octet_ptr), and free() releases
 * what the library made, member by member.
 */
#ifndef VESK_VALUE_H
#define VESK_VALUE_H

#include <stdint.h>

#include "vesk/export.h"

VESK_BEGIN_DECLS

/* Value-type tags (RFC 1155, RFC 1157). */
#define INTEGER_TYPE 0x02
#define OCTET_STRING_TYPE 0x04
#define NULL_TYPE 0x05
#define OBJECT_ID_TYPE 0x06
#define IP_ADDRESS_TYPE 0x40
#define COUNTER_TYPE 0x41
#define GAUGE_TYPE 0x42
#define TIME_TICKS_TYPE 0x43
#define OPAQUE_TYPE 0x44

/* The BER SEQUENCE that wraps a binding and a binding list. */
#define SEQUENCE_TYPE 0x30

/* PDU tags (RFC 1157). */
#define GET_REQUEST_TYPE 0xA0
#define GET_NEXT_REQUEST_TYPE 0xA1
#define GET_RESPONSE_TYPE 0xA2
#define SET_REQUEST_TYPE 0xA3
#define TRAP_TYPE 0xA4

/* Longest string MakeOctetString makes (and so every decoded string). */
#define OCTET_STRING_MAX_LENGTH 8192
/* Most sub-identifiers MakeOID and CatOID make. */
#define OID_MAX_SUBIDS 128
/* Most items MakeOctetStringFromHex and MakeOIDFromHex convert. */
#define HEX_TEXT_MAX_ITEMS 40

/* OctetString: a counted byte string, not NUL-terminated. A string made by
 * this library always has a buffer of at least one byte. */
typedef struct OctetString {
  unsigned char *octet_ptr; /* owned */
  int32_t length;
} OctetString;

/* OID: an object identifier. Count first, pointer second. oid_ptr is null
 * only in an empty identifier copied by CloneOID or ClonePartialOID. */
typedef struct OID {
  int32_t length;
  uint32_t *oid_ptr; /* owned */
} OID;

/* ObjectSyntax: a tagged value; type selects the member in use. */
typedef struct ObjectSyntax {
  int16_t type;
  union {
    int32_t sl_value;       /* INTEGER */
    uint32_t ul_value;      /* Counter, Gauge, TimeTicks */
    OctetString *os_value;  /* OCTET STRING, IpAddress, Opaque: owned */
    OID *oid_value;         /* OBJECT IDENTIFIER: owned */
  };
} ObjectSyntax;

/* VarBind: one variable binding and a link of a singly linked list.
 * name_tlv_size and value_tlv_size cache the BER element sizes of name and
 * value; after changing either, call NormalizeVarBindListLengths before
 * encoding. */
typedef struct VarBind {
  int32_t content_length; /* name_tlv_size + value_tlv_size, set by the encoder */
  OID *name;              /* owned */
  int16_t name_tlv_size;
  ObjectSyntax value;     /* embedded */
  int16_t value_tlv_size;
  struct VarBind *next;   /* not released by FreeVarBind */
} VarBind;

/* Pdu: one SNMPv1 PDU. The request fields and the trap fields overlay each
 * other; type chooses which are in use. */
typedef struct Pdu {
  OctetString *packlet; /* the encoding, once BuildPdu made it: owned */
  int16_t type;
  int32_t vb_count;
  VESK_EXTENSION union {
    struct { /* GetRequest, GetNextRequest, GetResponse, SetRequest */
      int32_t request_id;
      int32_t error_status;
      int32_t error_index;
    };
    struct { /* Trap */
      OID *enterprise;         /* owned */
      OctetString *agent_addr; /* owned */
      int32_t generic_trap;
      int32_t specific_trap;
      uint32_t time_ticks;
    };
  };
  VarBind *vb_list; /* owned */
  VarBind *vb_tail; /* last of vb_list, where LinkVarBind appends */
} Pdu;

/* Authentication: one SNMPv1 community message, being built or parsed. */
typedef struct Authentication {
  uint32_t version;       /* 0: SNMPv1 */
  OctetString *community; /* owned */
  OctetString *packlet;   /* whole message once built; the PDU alone once parsed: owned */
  int32_t pdu_offset;     /* octets before the PDU in a parsed message */
} Authentication;

/* MibObject: a MIB object's description, supplied by the caller. Only oid
 * and type are read; a caller's own description may carry more members
 * after them. */
typedef struct MibObject {
  OID oid;      /* the object's identifier, embedded */
  uint8_t type; /* its value-type tag */
} MibObject;

/* --- Construction and release --- */

/* MakeOctetString returns a new string holding a copy of length bytes.
 * length must be 0 to 8192; bytes may be null only when length is 0. */
VESK_API OctetString *MakeOctetString(const unsigned char *bytes, int32_t length);
/* CloneOctetString returns MakeOctetString(os->octet_ptr, os->length). */
VESK_API OctetString *CloneOctetString(const OctetString *os);
/* MakeOID returns a new identifier holding a copy of length (0 to 128)
 * sub-identifiers; its array is never null. */
VESK_API OID *MakeOID(const uint32_t *sids, int32_t length);
/* CloneOID returns a copy of oid of any length; null in, null out. An
 * identifier without sub-identifiers (length 0 or less, or no array) copies
 * as the empty identifier, whose oid_ptr is null. */
VESK_API OID *CloneOID(const OID *oid);
/* CatOID returns first followed by second, at most 128 sub-identifiers;
 * neither may be null or have a negative length. */
VESK_API OID *CatOID(const OID *first, const OID *second);

/*
 * The binding constructors make the name from the object's identifier
 * followed by instance (when not null); neither is taken over. value means,
 * by type: for INTEGER, Counter, Gauge and TimeTicks a pointer to the 32-bit
 * number, which is copied; for OCTET STRING, IpAddress and Opaque an
 * OctetString, for OBJECT IDENTIFIER an OID, which the binding takes over;
 * for NULL nothing. A null value for any type but NULL is refused.
 */
VESK_API VarBind *MakeVarBind(const MibObject *object, const OID *instance, void *value);
VESK_API VarBind *MakeVarBindWithValue(const OID *object, const OID *instance, int32_t type,
                                       void *value);
VESK_API VarBind *MakeVarBindWithNull(const OID *object, const OID *instance);
/* make_varbind takes name over and stores the candidate value that type
 * names. On a tag outside the value-type table it releases name too; when
 * the value that type names is null, or its own allocation fails, name
 * stays the caller's. */
VESK_API VarBind *make_varbind(OID *name, int32_t type, uint32_t ul_value, int32_t sl_value,
                               OctetString *os_value, OID *oid_value);

/* MakePdu returns a PDU with an empty binding list. Request types store the
 * three request fields; TRAP_TYPE needs enterprise and agent_addr and takes
 * them over. */
VESK_API Pdu *MakePdu(int32_t type, int32_t request_id, int32_t error_status,
                      int32_t error_index, OID *enterprise, OctetString *agent_addr,
                      int32_t generic_trap, int32_t specific_trap, uint32_t time_ticks);
/* LinkVarBind appends vb (whose next must be null) to pdu's list and takes it
 * over; vb_count is not changed. Returns 0, or -1. */
VESK_API int LinkVarBind(Pdu *pdu, VarBind *vb);
/* MakeAuthentication returns a version-0 message record that takes
 * community over. */
VESK_API Authentication *MakeAuthentication(OctetString *community);

VESK_API void FreeOctetString(OctetString *os);
VESK_API void FreeOID(OID *oid);
VESK_API void FreeObjectSyntax(ObjectSyntax *syntax);
VESK_API void FreeVarBind(VarBind *vb);
VESK_API void FreeVarBindList(VarBind *vb);
VESK_API void FreePdu(Pdu *pdu);
VESK_API void FreeAuthentication(Authentication *auth);

/* --- Copies, comparison and conversions ---
 *
 * Every result is a new record that the caller owns and releases with the
 * Free function of its type; no argument is changed or taken over. A
 * function that fails returns null and leaves nothing allocated. */

/* CloneObjectSyntax returns a deep copy of syntax (release it with
 * FreeObjectSyntax): the number for the integer types, a new string or
 * identifier for the others, no value for NULL and SEQUENCE_TYPE. A null
 * syntax, an unknown tag, a failed allocation and a string or identifier
 * that cannot be copied (a null os_value or oid_value among them) give null
 * and no record. It logs nothing itself; CloneOctetString and CloneOID log
 * their own failures (CloneOID of a missing identifier is silent). */
VESK_API ObjectSyntax *CloneObjectSyntax(const ObjectSyntax *syntax);
/* CmpOctetStrings returns 0 when a and b are equal, else the difference of
 * the first unequal bytes as unsigned values, else the difference of the
 * lengths (a prefix orders first). A null argument is logged and orders
 * before every string. */
VESK_API int CmpOctetStrings(const OctetString *a, const OctetString *b);
/* MakeOctetStringFromText returns a new string holding the characters of
 * text without its terminating zero, of any length (more than 8192 bytes
 * cannot later be cloned). A null text is refused. */
VESK_API OctetString *MakeOctetStringFromText(const char *text);
/*
 * MakeOctetStringFromHex returns a new string with one byte, the low 8 bits,
 * for each hexadecimal item of text; MakeOIDFromHex returns a new identifier
 * with one sub-identifier for each. A null text, an empty one, or one whose
 * first item cannot be read gives an empty result.
 *
 * Items:
 *  - An item is a run of hexadecimal digits (either case), read as an
 *    unsigned 32-bit number. A run of more than eight digits keeps the low
 *    32 bits, that is the value of its last eight digits.
 *  - Before the first item only: white space, then + or - (a minus negates
 *    the value modulo 2^32), then a 0x or 0X prefix.
 *  - A 0x or 0X is a prefix only when a digit follows it. Otherwise its 0 is
 *    the item's only digit: a bare 0x reads as the item 0, and the x is one
 *    of the characters ignored up to the next space.
 *  - The next item starts at the first digit after the next space (0x20)
 *    that follows the item's digits. Only the space separates: 0a:0b is one
 *    item, 0a :0b two. Between that space and the digit every other
 *    character is skipped, signs included; a later item may carry a 0x
 *    prefix.
 *  - Conversion ends at the end of the text, when no space follows an item,
 *    or after HEX_TEXT_MAX_ITEMS items.
 */
VESK_API OctetString *MakeOctetStringFromHex(const char *text);
VESK_API OID *MakeOIDFromHex(const char *text);
/* ClonePartialOID returns a new identifier holding the count sub-identifiers
 * of oid from index start. A null oid gives null silently; an empty oid
 * gives an empty identifier without an array, whatever the range; a range
 * that does not lie within oid (negative start or count, start + count past
 * its length) is refused. count 0 gives an empty identifier with an array.
 * Here and below, an identifier whose length is 0 or less or whose array is
 * null counts as empty. */
VESK_API OID *ClonePartialOID(const OID *oid, int32_t start, int32_t count);
/* MakeLenOID returns a new identifier made of oid's length followed by its
 * sub-identifiers (1.3.6 gives 3.1.3.6); oid must hold 1 to 127, and a
 * negative length is refused. */
VESK_API OID *MakeLenOID(const OID *oid);
/* MakeOIDSubLen returns a new identifier made of oid's sub-identifiers
 * without the first, whatever its value (3.1.3.6 gives 1.3.6); oid must
 * hold 2 to 129. */
VESK_API OID *MakeOIDSubLen(const OID *oid);
/* CloneVarBind returns a deep copy of the one binding vb, cached sizes
 * included, with a null next (release it with FreeVarBind). A binding
 * without a name, with a tag outside the value-type table, or whose string
 * or identifier value is missing or cannot be copied is refused. */
VESK_API VarBind *CloneVarBind(const VarBind *vb);
/* CloneVarBindList returns a deep copy of the list from vb, in order
 * (release it with FreeVarBindList); if one binding cannot be copied, the
 * copies already made are released and the result is null. */
VESK_API VarBind *CloneVarBindList(const VarBind *vb);

/* --- Display strings (network virtual terminal text) ---
 *
 * A display string holds printable ASCII (0x20 to 0x7E), with every line
 * end written CR LF and every other CR written CR NUL. None of these
 * functions takes over or releases the record. */

/* IsDisplayString returns 1 if os is a display string (an empty one is),
 * 0 otherwise or when os or its buffer is null. */
VESK_API int IsDisplayString(const OctetString *os);
/* ConvertToDisplayString rewrites os into display form in a new buffer,
 * releasing the old one, and returns 1. LF becomes CR LF, a CR not already
 * followed by LF or NUL becomes CR NUL. Any other byte that is not
 * printable, a null os or buffer, a negative length or one above
 * INT32_MAX / 2, or a failed allocation gives 0 and leaves os exactly as it
 * was, buffer and length. */
VESK_API int ConvertToDisplayString(OctetString *os);
/* ConvertFromDisplayString rewrites a display string in place (CR LF to LF,
 * CR NUL to CR), shortening its length, and returns 1; for anything that is
 * not a display string, and for a negative length, it returns 0 and changes
 * nothing. */
VESK_API int ConvertFromDisplayString(OctetString *os);

VESK_END_DECLS

#endif /* VESK_VALUE_H */
