// Records and buffers of the value model are ordinary C-allocator blocks,
// through the shared library as programs use it (the allocation seam is off
// here, so an optimised build keeps released blocks on its free lists):
// records built with malloc() are released by the library's Free
// functions, what the library made is released with free(), and both on
// other threads than the one that made them. After each case the heap is
// put to work with strings of every size class, whose contents are checked:
// a block filed under a class larger than itself would be overrun there
// (valgrind's memcheck, which runs this program too, reports the first
// stray write).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "vesk.h"

namespace {

const uint32_t kSysDescr[] = {1, 3, 6, 1, 2, 1, 1, 1, 0};

// Churn makes and checks strings of 0 to 600 bytes, three rounds, so that
// every class of the free lists hands its blocks out and takes them back.
void Churn() {
  for (int round = 0; round < 3; ++round) {
    std::vector<OctetString *> strings;
    for (int32_t n = 0; n <= 600; n += 7) {
      std::vector<unsigned char> bytes(static_cast<size_t>(n), static_cast<unsigned char>(n));
      OctetString *os = MakeOctetString(bytes.data(), n);
      ASSERT_NE(os, nullptr);
      strings.push_back(os);
    }
    for (OctetString *os : strings) {
      for (int32_t i = 0; i < os->length; ++i)
        ASSERT_EQ(os->octet_ptr[i], static_cast<unsigned char>(os->length));
      FreeOctetString(os);
    }
  }
}

// --- Records built with malloc(), as a platform library may build them ---

template <class T>
T *c_record() {
  return static_cast<T *>(std::calloc(1, sizeof(T)));
}

OctetString *c_string(size_t room, int32_t length) {
  auto *os = c_record<OctetString>();
  os->octet_ptr = static_cast<unsigned char *>(std::malloc(room));
  if (length > 0) std::memset(os->octet_ptr, 'c', static_cast<size_t>(length));
  os->length = length;
  return os;
}

OID *c_oid(const uint32_t *sids, int32_t length) {
  auto *oid = c_record<OID>();
  oid->oid_ptr = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t) * static_cast<size_t>(length)));
  std::memcpy(oid->oid_ptr, sids, sizeof(uint32_t) * static_cast<size_t>(length));
  oid->length = length;
  return oid;
}

VarBind *c_binding(OctetString *value) {
  auto *vb = c_record<VarBind>();
  vb->name = c_oid(kSysDescr, 9);
  vb->name_tlv_size = 10;
  if (value != nullptr) {
    vb->value.type = OCTET_STRING_TYPE;
    vb->value.os_value = value;
    vb->value_tlv_size = static_cast<int16_t>(2 + value->length);
  } else {
    vb->value.type = NULL_TYPE;
    vb->value_tlv_size = 2;
  }
  return vb;
}

TEST(ForeignRecords, ReleasedByTheLibrary) {
  const struct {
    const char *what;
    std::function<void()> run;
  } cases[] = {
      {"identifier and array of three sub-identifiers, then a 120-byte string",
       [] {
         FreeOID(c_oid(kSysDescr, 3));
         std::vector<unsigned char> bytes(120, 0x5A);
         OctetString *os = MakeOctetString(bytes.data(), 120);
         ASSERT_NE(os, nullptr);
         EXPECT_EQ(std::memcmp(os->octet_ptr, bytes.data(), 120), 0);
         FreeOctetString(os);
       }},
      {"identifiers of every length",
       [] {
         std::vector<uint32_t> sids(128, 7);
         for (int32_t n : {1, 2, 4, 5, 9, 14, 16, 17, 33, 64, 65, 100, 128}) FreeOID(c_oid(sids.data(), n));
       }},
      {"strings of every size",
       [] {
         for (size_t room : {0, 1, 6, 8, 15, 16, 17, 24, 40, 56, 57, 64, 100, 120, 128, 200, 256,
                             300, 511, 512, 600, 5000, 200000})
           FreeOctetString(c_string(room, room > 0 && room < 8192 ? static_cast<int32_t>(room) : 0));
       }},
      {"blocks of calloc and aligned_alloc",
       [] {
         auto *os = c_record<OctetString>();
         os->octet_ptr = static_cast<unsigned char *>(std::aligned_alloc(64, 128));
         os->length = 128;
         FreeOctetString(os);
         auto *oid = static_cast<OID *>(std::aligned_alloc(16, 16));
         oid->oid_ptr = static_cast<uint32_t *>(std::calloc(3, sizeof(uint32_t)));
         oid->length = 3;
         FreeOID(oid);
       }},
      {"a caller's own buffer put in a library string",
       [] {
         OctetString *os = MakeOctetString(reinterpret_cast<const unsigned char *>("public"), 6);
         std::free(os->octet_ptr);
         os->octet_ptr = static_cast<unsigned char *>(std::malloc(3));
         std::memcpy(os->octet_ptr, "abc", 3);
         os->length = 3;
         FreeOctetString(os);
       }},
      {"a binding and a list",
       [] {
         FreeVarBind(c_binding(c_string(40, 40)));
         VarBind *list = c_binding(nullptr);
         list->next = c_binding(c_string(7, 7));
         FreeVarBindList(list);
       }},
      {"a trap with its fields and bindings",
       [] {
         auto *pdu = c_record<Pdu>();
         pdu->type = TRAP_TYPE;
         pdu->enterprise = c_oid(kSysDescr, 7);
         pdu->agent_addr = c_string(4, 4);
         pdu->vb_list = c_binding(nullptr);
         pdu->vb_list->next = pdu->vb_tail = c_binding(c_string(60, 60));
         ASSERT_EQ(BuildPdu(pdu), 0);  // the library's packlet beside the caller's records
         FreePdu(pdu);
       }},
      {"a message record, encoded and released by the library",
       [] {
         auto *auth = c_record<Authentication>();
         auth->community = c_string(6, 6);
         Pdu *pdu = MakePdu(GET_REQUEST_TYPE, 1, 0, 0, nullptr, nullptr, 0, 0, 0);
         OID *name = MakeOID(kSysDescr, 9);
         ASSERT_EQ(LinkVarBind(pdu, MakeVarBindWithNull(name, nullptr)), 0);
         ASSERT_EQ(BuildPdu(pdu), 0);
         ASSERT_EQ(BuildAuthentication(auth, pdu), 0);
         FreeAuthentication(auth);
         FreePdu(pdu);
         FreeOID(name);
       }},
      {"an object syntax",
       [] {
         auto *syntax = c_record<ObjectSyntax>();
         syntax->type = OBJECT_ID_TYPE;
         syntax->oid_value = c_oid(kSysDescr, 5);
         FreeObjectSyntax(syntax);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 50; ++i) c.run();
    Churn();
  }
}

// --- Library blocks released with free() ---

// FreeWithC releases each record member by member with free(), as a C
// caller that knows the records may.
void FreeWithC(OctetString *os) {
  if (os == nullptr) return;
  std::free(os->octet_ptr);
  std::free(os);
}
void FreeWithC(OID *oid) {
  if (oid == nullptr) return;
  std::free(oid->oid_ptr);
  std::free(oid);
}
void FreeWithC(VarBind *vb) {
  while (vb != nullptr) {
    VarBind *next = vb->next;
    FreeWithC(vb->name);
    if (vb->value.type == OCTET_STRING_TYPE) FreeWithC(vb->value.os_value);
    if (vb->value.type == OBJECT_ID_TYPE) FreeWithC(vb->value.oid_value);
    std::free(vb);
    vb = next;
  }
}
void FreeWithC(Pdu *pdu) {
  FreeWithC(pdu->packlet);
  if (pdu->type == TRAP_TYPE) {
    FreeWithC(pdu->enterprise);
    FreeWithC(pdu->agent_addr);
  }
  FreeWithC(pdu->vb_list);
  std::free(pdu);
}
void FreeWithC(Authentication *auth) {
  FreeWithC(auth->community);
  FreeWithC(auth->packlet);
  std::free(auth);
}

TEST(LibraryBlocks, ReleasedWithFree) {
  OID *name = MakeOID(kSysDescr, 9);
  const auto message = [name] {
    Pdu *pdu = MakePdu(GET_RESPONSE_TYPE, 77, 0, 0, nullptr, nullptr, 0, 0, 0);
    OctetString *text = MakeOctetString(reinterpret_cast<const unsigned char *>("forty"), 5);
    EXPECT_EQ(LinkVarBind(pdu, MakeVarBindWithValue(name, nullptr, OCTET_STRING_TYPE, text)), 0);
    EXPECT_EQ(LinkVarBind(pdu, MakeVarBindWithValue(name, nullptr, OBJECT_ID_TYPE, CloneOID(name))),
              0);
    EXPECT_EQ(BuildPdu(pdu), 0);
    Authentication *out = MakeAuthentication(MakeOctetString(reinterpret_cast<const unsigned char *>("public"), 6));
    EXPECT_EQ(BuildAuthentication(out, pdu), 0);
    return std::make_pair(pdu, out);
  };
  const struct {
    const char *what;
    std::function<void()> run;
  } cases[] = {
      {"strings and identifiers",
       [] {
         for (int32_t n : {0, 1, 16, 40, 57, 200, 300, 4000}) {
           std::vector<unsigned char> bytes(static_cast<size_t>(n), 'x');
           FreeWithC(MakeOctetString(bytes.data(), n));
         }
         FreeWithC(MakeOID(kSysDescr, 9));
         FreeWithC(MakeOID(kSysDescr, 0));
       }},
      {"a string grown with realloc, then released by the library",
       [] {
         OctetString *os = MakeOctetString(reinterpret_cast<const unsigned char *>("abc"), 3);
         os->octet_ptr = static_cast<unsigned char *>(std::realloc(os->octet_ptr, 1000));
         std::memset(os->octet_ptr, 'y', 1000);
         os->length = 1000;
         FreeOctetString(os);
       }},
      {"built and parsed messages",
       [&] {
         auto [pdu, out] = message();
         int32_t error = -1;
         Authentication *in =
             ParseAuthentication(out->packlet->octet_ptr, out->packlet->length, &error);
         ASSERT_NE(in, nullptr);
         Pdu *back = ParsePdu(in);
         ASSERT_NE(back, nullptr);
         EXPECT_EQ(back->vb_count, 2);
         FreeWithC(back);
         FreeWithC(in);
         FreeWithC(out);
         FreeWithC(pdu);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Churn();  // the lists are full: what follows is made from kept blocks
    for (int i = 0; i < 50; ++i) c.run();
    Churn();
  }
  FreeOID(name);
}

// --- Across threads ---

// Records made on one thread are released on another, both ways: library
// records with free(), records built with malloc() by the library; then
// both threads end, giving back what their lists kept.
TEST(Threads, ReleasedOnAnotherThread) {
  for (int round = 0; round < 10; ++round) {
    std::vector<OctetString *> made(600);
    std::vector<OID *> foreign(600);
    std::thread maker([&] {
      for (size_t i = 0; i < made.size(); ++i) {
        std::vector<unsigned char> bytes(i % 300, static_cast<unsigned char>(i));
        made[i] = MakeOctetString(bytes.data(), static_cast<int32_t>(bytes.size()));
        foreign[i] = c_oid(kSysDescr, static_cast<int32_t>(1 + i % 9));
      }
      Churn();
    });
    maker.join();
    std::thread releaser([&] {
      for (size_t i = 0; i < made.size(); ++i) {
        ASSERT_EQ(made[i]->length, static_cast<int32_t>(i % 300));
        if (i % 2 == 0)
          FreeWithC(made[i]);
        else
          FreeOctetString(made[i]);
        FreeOID(foreign[i]);
      }
      Churn();
    });
    releaser.join();
  }
  Churn();
}

}  // namespace
