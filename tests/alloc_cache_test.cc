// The allocation seam with the test seam off, as the library runs in a
// program: small blocks come back from the thread's lists, every block is
// large enough and remains a malloc() block, and blocks move between
// threads. Runs without the counting test main.

#include <gtest/gtest.h>

#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "internal/alloc.h"
#include "vesk/value.h"

namespace {

TEST(AllocationCache, BlocksAreLargeEnoughForEverySize) {
  std::vector<void *> blocks;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t n = 0; n <= 300; ++n) {
      void *block = vesk::allocate(n);
      ASSERT_NE(block, nullptr);
      EXPECT_GE(malloc_usable_size(block), n == 0 ? 1 : n) << n;
      blocks.push_back(block);
    }
    // Released in another order than taken, so that classes mix.
    for (std::size_t i = 0; i < blocks.size(); i += 2) vesk::release(blocks[i]);
    for (std::size_t i = 1; i < blocks.size(); i += 2) vesk::release(blocks[i]);
    blocks.clear();
  }
  vesk::release(nullptr);
}

TEST(AllocationCache, ReleasedRecordsAreReused) {
  const unsigned char abc[] = "abc";
  OctetString *first = MakeOctetString(abc, 3);
  ASSERT_NE(first, nullptr);
  void *record = first;
  FreeOctetString(first);
  OctetString *second = MakeOctetString(abc, 3);
  ASSERT_NE(second, nullptr);
  // Under AddressSanitizer every record is its own allocation.
  if (VESK_BLOCK_CACHE) {
    EXPECT_EQ(static_cast<void *>(second), record);
  }
  EXPECT_EQ(second->length, 3);
  FreeOctetString(second);
}

TEST(AllocationCache, BlocksMayBeFreedByTheCaller) {
  void *block = vesk::allocate(40);
  ASSERT_NE(block, nullptr);
  std::free(block);
  block = std::malloc(40);  // and a caller's block may be released
  ASSERT_NE(block, nullptr);
  vesk::release(block);
}

TEST(AllocationCache, ReleaseKeepsErrno) {
  void *block = vesk::allocate(24);
  errno = ENOMEM;
  vesk::release(block);
  EXPECT_EQ(errno, ENOMEM);
}

TEST(AllocationCache, RecordsCrossThreads) {
  // Made on one thread, released on another that then ends with its lists
  // full; made again on this one.
  std::vector<OID *> oids;
  const uint32_t sids[] = {1, 3, 6, 1, 2, 1, 1, 1, 0};
  for (int i = 0; i < 200; ++i) oids.push_back(MakeOID(sids, 9));
  std::thread([&] {
    for (OID *o : oids) FreeOID(o);
    for (int i = 0; i < 50; ++i) FreeOID(MakeOID(sids, 9));
  }).join();
  for (int i = 0; i < 200; ++i) {
    OID *o = MakeOID(sids, 9);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->oid_ptr[8], 0u);
    FreeOID(o);
  }
}

}  // namespace
