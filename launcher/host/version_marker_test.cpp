/*
 * Checks the marker search on hand-made bytes, then on a built program. The table cases hold one
 * well-formed or malformed string each and compare the versions found, in order. The second test
 * ties the search to running_version: it runs the built program, then a copy whose marker was
 * rewritten, and expects each to print the version in its own bytes.
 */
#include "launcher/host/version_marker.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/host/updater_test_support.h"

namespace kavro::host {
namespace {

using test_support::run;
using test_support::slurp;
using test_support::TempFolder;

std::string marker(std::string_view version) {
  // Lays out a marker as a program holds it: the prefix takes 23 of the 64 bytes, so a version of
  // up to 40 characters still leaves a closing NUL.
  std::string text = std::string(kVersionMarkerPrefix) + std::string(version);
  text.resize(kVersionMarkerSize, '\0');
  return text;
}

TEST(VersionMarker, FindsEachWellFormedMarker) {
  const std::string prefix(kVersionMarkerPrefix);
  // 64 - 23 = 41 digits fill the marker to its last byte, so the NUL after them falls outside it
  // and the search must refuse the text.
  const std::string too_long(kVersionMarkerSize - prefix.size(), '1');
  const struct {
    std::string name;
    std::string bytes;
    std::vector<std::string> versions;
  } kCases[] = {
      {"one", "junk" + marker("1.2.3") + "junk", {"1.2.3"}},
      {"pre-release and build", marker("1.2.3-rc.1+b7"), {"1.2.3-rc.1+b7"}},
      {"two", marker("1.0.0") + marker("2.0.0"), {"1.0.0", "2.0.0"}},
      {"prefix alone, as a reader holds it", prefix + std::string(1, '\0'), {}},
      {"no end within the marker", prefix + too_long + std::string(1, '\0'), {}},
      {"cut off at the end of the bytes", prefix + "1.2.3", {}},
      {"a character no version has", prefix + "1.2.3 " + std::string(1, '\0'), {}},
      {"none", "no marker here", {}},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> versions;
    for (const auto& found : find_version_markers(c.bytes)) versions.push_back(found.version);
    EXPECT_EQ(versions, c.versions) << c.name;
  }
  // The offset counts from the start of the bytes to the prefix, here past the two letters.
  EXPECT_EQ(find_version_markers("ab" + marker("1.0.0")).at(0).offset, 2u);
}

// A build's programs carry one marker with the build's version; a program reports what its
// marker says, so a rewritten marker is what it runs as.
TEST(VersionMarker, ProgramsCarryTheBuildsVersionAndReportTheirOwn) {
  EXPECT_EQ(running_version(), KAVRO_VERSION);
  const std::string program = slurp(KAVRO_UPDATE_STAND_IN);
  const auto markers = find_version_markers(program);
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0].version, KAVRO_VERSION);
  EXPECT_EQ(run(KAVRO_UPDATE_STAND_IN), KAVRO_VERSION "\n");

  TempFolder folder;
  const auto rewritten = folder.path() / "stand-in";
  ASSERT_TRUE(write_file(rewritten, test_support::with_version(program, "7.8.9-beta.2")));
  std::filesystem::permissions(rewritten, std::filesystem::perms::owner_all);
  EXPECT_EQ(run(rewritten), "7.8.9-beta.2\n");
}

}  // namespace
}  // namespace kavro::host
