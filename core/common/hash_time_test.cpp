/*
 * Checks the digest function against an independent tool and the UTC time formatter against fixed
 * texts. The two tests share nothing but this program.
 */
#include <gtest/gtest.h>

#include "core/common/hash.h"
#include "core/common/time.h"
#include "tests/support/tool_digest.h"

namespace kavro {
namespace {

std::string sha256sum_of(const std::string& bytes) {
  return test_support::tool_digest("sha256sum", bytes);
}

TEST(Sha256Hex, MatchesTheSha256sumTool) {
  // The explicit length 3 keeps the leading NUL in the input; built from the bare literal, that
  // string would be empty.
  const std::string inputs[] = {"", "abc", "NDA text\n", std::string("\0\xff\x80", 3),
                                std::string(100000, 'x')};
  for (const std::string& in : inputs) {
    const std::string ours = sha256_hex(in);
    EXPECT_EQ(ours.size(), 64u);
    EXPECT_EQ(ours, sha256sum_of(in));
  }
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NE(sha256_hex("text"), sha256_hex("text\n"));
}

TEST(FormatUtcMillis, Table) {
  using namespace std::chrono;
  using tp = system_clock::time_point;
  struct Case {
    tp t;
    const char* text;
  };
  // Digits below a millisecond are cut, not rounded: 999,999,900 ns gives .999 and leaves the
  // second alone. Times before the epoch, even by 1 ns, come out as the epoch itself.
  const Case cases[] = {
      {tp{}, "1970-01-01T00:00:00.000Z"},
      {tp{seconds{1790589600}}, "2026-09-28T10:00:00.000Z"},
      {tp{seconds{1790589600} + nanoseconds{999'999'900}}, "2026-09-28T10:00:00.999Z"},
      {tp{seconds{951782400}}, "2000-02-29T00:00:00.000Z"},
      {tp{seconds{-1}}, "1970-01-01T00:00:00.000Z"},
      {tp{-nanoseconds{1}}, "1970-01-01T00:00:00.000Z"},
      {tp{seconds{9214646400} + milliseconds{7}}, "2262-01-01T00:00:00.007Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_utc_millis(c.t), c.text);
}

}  // namespace
}  // namespace kavro
