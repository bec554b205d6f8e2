/*
 * vesk_example.c - libvesk in a few calls: build the SNMPv1 GetRequest for
 * sysDescr.0 with the community "public", encode it, print it in hex, then
 * decode it back and print what came out.
 *
 *   cc vesk_example.c $(pkg-config --cflags --libs vesk)
 */
#include <stdio.h>
#include <string.h>

#include <vesk.h>

static const uint32_t sys_descr_0[] = {1, 3, 6, 1, 2, 1, 1, 1, 0};

/* build_request returns the encoded message record, or null. */
static Authentication *build_request(void) {
  const char *community = "public";
  Pdu *pdu = MakePdu(GET_REQUEST_TYPE, 1, 0, 0, NULL, NULL, 0, 0, 0);
  OID *name = MakeOID(sys_descr_0, sizeof sys_descr_0 / sizeof sys_descr_0[0]);
  VarBind *vb = name != NULL ? MakeVarBindWithNull(name, NULL) : NULL;
  Authentication *auth = NULL;

  FreeOID(name); /* the binding holds its own copy */
  if (pdu != NULL && vb != NULL && LinkVarBind(pdu, vb) == 0) {
    vb = NULL; /* the PDU owns it now */
    if (BuildPdu(pdu) == 0) {
      OctetString *text = MakeOctetString((const unsigned char *)community,
                                          (int32_t)strlen(community));
      auth = text != NULL ? MakeAuthentication(text) : NULL;
      if (auth == NULL) {
        FreeOctetString(text);
      } else if (BuildAuthentication(auth, pdu) != 0) {
        FreeAuthentication(auth);
        auth = NULL;
      }
    }
  }
  FreeVarBind(vb);
  FreePdu(pdu);
  return auth;
}

int main(void) {
  Authentication *request = build_request();
  if (request == NULL) {
    fprintf(stderr, "vesk_example: cannot build the request\n");
    return 1;
  }
  const OctetString *message = request->packlet;
  printf("message (%d octets):", message->length);
  for (int32_t i = 0; i < message->length; ++i) printf(" %02X", message->octet_ptr[i]);
  printf("\n");

  Authentication *parsed = ParseAuthentication(message->octet_ptr, message->length, NULL);
  Pdu *pdu = parsed != NULL ? ParsePdu(parsed) : NULL;
  int status = 1;
  if (pdu != NULL && pdu->vb_list != NULL) {
    printf("community \"%.*s\", GetRequest %d, %d binding(s):", parsed->community->length,
           (const char *)parsed->community->octet_ptr, pdu->request_id, pdu->vb_count);
    const OID *name = pdu->vb_list->name;
    for (int32_t i = 0; i < name->length; ++i) printf("%s%u", i == 0 ? " " : ".", name->oid_ptr[i]);
    printf(" = %s\n", pdu->vb_list->value.type == NULL_TYPE ? "NULL" : "?");
    status = 0;
  } else {
    fprintf(stderr, "vesk_example: cannot decode the message\n");
  }
  FreePdu(pdu);
  FreeAuthentication(parsed);
  FreeAuthentication(request);
  return status;
}
