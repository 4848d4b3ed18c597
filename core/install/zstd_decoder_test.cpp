#include "core/install/detail/zstd_decoder.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>

#include "tests/support/build_publisher.h"

namespace kavro::install {
namespace {

using kavro::test_support::zstd_compress;

// Compressible, so that the plain bytes are many times the body and the output must grow.
std::string text_of(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i / 7) % 11);
  return s;
}

std::string compress_without_size(std::string_view plain) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), plain.data(), plain.size());
  ZSTD_freeCCtx(cctx);
  out.resize(n);
  return out;
}

// A 2-byte frame content size field (sizes 256 to 65791) changed to claim `claimed` bytes.
std::string with_claimed_size(std::string frame, std::size_t claimed) {
  const auto descriptor = static_cast<unsigned char>(frame[4]);
  EXPECT_EQ(descriptor >> 6, 1) << "the frame has no 2-byte size field";
  const std::size_t field = (descriptor & 0x20) != 0 ? 5 : 6;  // after the window byte if any
  frame[field] = static_cast<char>((claimed - 256) & 0xff);
  frame[field + 1] = static_cast<char>((claimed - 256) >> 8);
  return frame;
}

// What each body decodes to with its cap: the whole plain bytes, at most cap + 1 of them, or an
// error. The output buffer is the same across rows, so memory kept from a larger or smaller
// earlier result must never leak into the next.
TEST(ZstdDecoder, SizesItsOutputFromTheFrameOrByGrowingAndNeverKeepsOldBytes) {
  const std::string big = text_of(3'000'000, 'a');
  const std::string small = text_of(40'000, 'k');
  const std::string two = text_of(20'000, 'p') + text_of(500'000, 'q');
  struct Case {
    const char* name;
    std::string body;
    std::size_t cap;
    std::string want;  // empty: an error
  };
  const Case cases[] = {
      {"declared size", zstd_compress(big), big.size(), big},
      {"no declared size, grows", compress_without_size(big), big.size(), big},
      {"smaller after a larger one", zstd_compress(small), small.size(), small},
      {"two frames, the first declaring less than the whole",
       zstd_compress(two.substr(0, 20'000)) + zstd_compress(two.substr(20'000)), two.size(), two},
      {"more than the cap, declared", zstd_compress(big), 1000, big.substr(0, 1001)},
      {"more than the cap, undeclared", compress_without_size(big), 1000, big.substr(0, 1001)},
      {"a frame claiming more than it holds",
       with_claimed_size(zstd_compress(small.substr(0, 1000)), 60'000), 100'000, ""},
      {"a frame claiming less than it holds",
       with_claimed_size(zstd_compress(small.substr(0, 1000)), 300), 100'000, ""},
      {"a frame claiming more than the cap", with_claimed_size(zstd_compress(small), 65'000),
       40'000, ""},
  };
  ZstdDecoder decoder;
  std::string out;
  for (const Case& c : cases) {
    auto done = decoder.decompress_into(c.body, c.cap, out);
    if (c.want.empty()) {
      EXPECT_FALSE(done.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(done.has_value()) << c.name << ": " << done.error().text();
    EXPECT_EQ(out.size(), c.want.size()) << c.name;
    EXPECT_TRUE(out == c.want) << c.name;
  }
}

}  // namespace
}  // namespace kavro::install
