// The record free lists of the optimised build, through the shared library
// as programs use it (the allocation seam is off here, so the lists are
// live): blocks of every size class are reused without mixing contents,
// records may be released on another thread than the one that made them,
// and threads that end give their blocks back.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "support/churn.h"
#include "vesk.h"

namespace {

TEST(Pool, EverySizeKeepsItsContents) { Churn(); }

TEST(Pool, RecordsCrossThreads) {
  const uint32_t sids[] = {1, 3, 6, 1, 4, 1, 42};
  for (int round = 0; round < 20; ++round) {
    std::vector<VarBind *> made(2000);
    std::thread maker([&] {
      for (VarBind *&vb : made) {
        OID *name = MakeOID(sids, 7);
        vb = MakeVarBindWithValue(name, nullptr, OBJECT_ID_TYPE, CloneOID(name));
        FreeOID(name);
      }
    });
    maker.join();  // the maker's thread has ended; its blocks are in use here
    std::thread releaser([&] {
      for (VarBind *vb : made) {
        ASSERT_NE(vb, nullptr);
        ASSERT_EQ(vb->name->length, 7);
        ASSERT_EQ(vb->value.oid_value->oid_ptr[6], 42u);
        FreeVarBind(vb);
      }
    });
    releaser.join();
  }
}

TEST(Pool, MessagesRoundTripUnderReuse) {
  const uint32_t sys_descr[] = {1, 3, 6, 1, 2, 1, 1, 1, 0};
  OID *name = MakeOID(sys_descr, 9);
  for (int i = 0; i < 5000; ++i) {
    Pdu *pdu = MakePdu(GET_REQUEST_TYPE, i, 0, 0, nullptr, nullptr, 0, 0, 0);
    ASSERT_EQ(LinkVarBind(pdu, MakeVarBindWithNull(name, nullptr)), 0);
    ASSERT_EQ(BuildPdu(pdu), 0);
    Authentication *out = MakeAuthentication(MakeOctetString((const unsigned char *)"public", 6));
    ASSERT_EQ(BuildAuthentication(out, pdu), 0);
    int32_t error = -1;
    Authentication *in = ParseAuthentication(out->packlet->octet_ptr, out->packlet->length, &error);
    ASSERT_NE(in, nullptr);
    Pdu *back = ParsePdu(in);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->request_id, i);
    ASSERT_EQ(back->vb_count, 1);
    ASSERT_EQ(back->vb_list->name->oid_ptr[8], 0u);
    FreePdu(back);
    FreeAuthentication(in);
    FreeAuthentication(out);
    FreePdu(pdu);
  }
  FreeOID(name);
}

}  // namespace
