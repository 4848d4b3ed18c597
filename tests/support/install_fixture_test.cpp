/*
 * Checks tree_differences against a table of tree pairs: equal, empty, a path on one side only,
 * changed bytes, and all kinds at once, where the order of the lines matters too.
 */
#include "tests/support/install_fixture.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/install/blake3_hex.h"

namespace kavro::test_support {
namespace {

using ::testing::ElementsAreArray;

// A tree comparison that wrongly answers "equal" would hide any fault of the install engine.
TEST(TreeDifferences, NamesEveryPathThatDiffers) {
  // Spelled out here as size plus the first 16 hex digits, so a change of the digest format in
  // tree_differences fails the test.
  const std::string digest_b = "1 bytes " + install::blake3_hex("b").substr(0, 16);
  const std::string digest_x = "1 bytes " + install::blake3_hex("x").substr(0, 16);
  struct Case {
    const char* name;
    Tree actual;
    Tree expected;
    std::vector<std::string> differences;
  };
  const Case cases[] = {
      {"same", {{"a", "1"}, {"d/b", "b"}}, {{"a", "1"}, {"d/b", "b"}}, {}},
      {"both empty", {}, {}, {}},
      {"missing", {{"a", "1"}}, {{"a", "1"}, {"d/b", "b"}}, {"d/b: missing"}},
      {"not expected", {{"a", "1"}, {"z", ""}}, {{"a", "1"}}, {"z: not expected"}},
      {"other bytes",
       {{"d/b", "x"}},
       {{"d/b", "b"}},
       {"d/b: " + digest_x + ", expected " + digest_b}},
      {"all at once in path order",
       {{"a", "1"}, {"c", "x"}},
       {{"b", "2"}, {"c", "b"}},
       {"a: not expected", "b: missing", "c: " + digest_x + ", expected " + digest_b}},
  };
  for (const Case& c : cases) {
    // Length and order must match exactly, so an empty list demands an empty result.
    EXPECT_THAT(tree_differences(c.actual, c.expected), ElementsAreArray(c.differences)) << c.name;
  }
}

}  // namespace
}  // namespace kavro::test_support
