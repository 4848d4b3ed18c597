#include "core/install/blake3_hex.h"

#include <random>

#include <gtest/gtest.h>

#include "tests/support/tool_digest.h"

namespace kavro::install {
namespace {

std::string b3sum_of(const std::string& bytes) {
  return test_support::tool_digest("b3sum --no-names", bytes);
}

// Sizes around the 1 KiB chunk and 64-byte block edges and past the SIMD batch widths.
TEST(Blake3Hex, MatchesTheB3sumTool) {
  std::mt19937 rng(7);
  for (std::size_t size : {0u, 1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 16384u, 1048577u}) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    EXPECT_EQ(blake3_hex(bytes), b3sum_of(bytes)) << size;
  }
  EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace kavro::install
