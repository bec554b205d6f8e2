// The wipe of blocks that held a community or a whole message: every byte
// of the block is zeroed and none beside it, at every size up to past the
// largest inline one.

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "internal/wipe.h"

namespace {

TEST(Wipe, ZeroesExactlyTheBlockAtEverySize) {
  constexpr std::size_t kGuard = 32;
  for (std::size_t size = 0; size <= vesk::kInlineWipe + 40; ++size) {
    for (std::size_t offset : {0u, 1u, 7u}) {  // any alignment
      SCOPED_TRACE(testing::Message() << "size " << size << ", offset " << offset);
      std::vector<unsigned char> bytes(kGuard + offset + size + kGuard, 0xA5);
      vesk::wipe(bytes.data() + kGuard + offset, size);
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        const bool inside = i >= kGuard + offset && i < kGuard + offset + size;
        if (bytes[i] != (inside ? 0 : 0xA5)) ++wrong;
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

}  // namespace
