// Churn puts the heap of the value model to work: it makes and checks
// strings of 0 to 600 bytes, three rounds, so that every size class of the
// record free lists hands its blocks out and takes them back. A block filed
// under a class larger than itself would be overrun here, and a block handed
// out twice would show the other string's contents.

#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vesk.h"

inline void Churn() {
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
