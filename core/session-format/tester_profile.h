// The tester's optional self-description as saved: the TesterProfile record, its schema id, the
// closed choice lists and bounds, and the rules a profile must meet before it is saved. Plain
// data and pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/common/json_record.h"

namespace kavro::session_format {

inline constexpr std::string_view kTesterProfileSchemaId = "kavro.tester-profile/v1";

inline constexpr std::array<std::string_view, 9> kPlatforms = {
    "windows", "mac", "linux", "playstation", "xbox", "switch", "mobile", "vr", "web"};

inline constexpr std::array<std::string_view, 6> kRegions = {
    "north_america", "south_america", "europe", "middle_east_africa", "asia_pacific", "worldwide"};

// A genre's length in Unicode scalar values, white space included.
inline constexpr std::uint32_t kMaxGenreChars = 32;
inline constexpr std::uint32_t kMaxListItems = 10;

struct TesterProfile {
  std::string schema;                          // kTesterProfileSchemaId when saved
  std::optional<std::string> tester_local_id;  // the returning-tester id at the time of saving
  std::optional<std::uint32_t> age_min;
  std::optional<std::uint32_t> age_max;
  std::vector<std::string> platforms;
  std::vector<std::string> genres;
  std::vector<std::string> regions;
  std::string recorded_utc;

  bool operator==(const TesterProfile&) const = default;

  // Nothing, or the message of the first rule broken: the age range (its order, then each end
  // at most 99), then platforms, regions and genres, each list's count before its items.
  [[nodiscard]] std::expected<void, std::string> validate() const;

  // Reading leaves the values unchecked; a list may be missing (empty) but not null.
  static constexpr std::string_view json_name = "TesterProfile";
  static constexpr auto json_fields() {
    return std::tuple{json::field("schema", &TesterProfile::schema),
                      json::field("tester_local_id", &TesterProfile::tester_local_id),
                      json::field("age_min", &TesterProfile::age_min),
                      json::field("age_max", &TesterProfile::age_max),
                      json::field_empty_when_missing("platforms", &TesterProfile::platforms),
                      json::field_empty_when_missing("genres", &TesterProfile::genres),
                      json::field_empty_when_missing("regions", &TesterProfile::regions),
                      json::field("recorded_utc", &TesterProfile::recorded_utc)};
  }
};

}  // namespace kavro::session_format
