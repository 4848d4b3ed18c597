// The tester-profile folder and its store: "tester-profile.json", which the launcher saves,
// returns and forgets on the page's request, and "tester-id", the device's returning-tester id,
// which it only reads. Also the two records the page exchanges with it.
//
// Threads: the profile commands call it from the main thread only; it holds no state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/common/json_record.h"
#include "core/session-format/tester_profile.h"
#include "launcher/records/home.h"

namespace kavro::records {

using session_format::TesterProfile;

inline constexpr std::string_view kTesterProfileFile = "tester-profile.json";
inline constexpr std::string_view kTesterIdFile = "tester-id";

// What the tester fills in, as the page sends it; the store adds the schema, the id and the
// time itself so that a caller can neither forge nor leave them out.
struct TesterProfileInput {
  std::optional<std::uint32_t> age_min;
  std::optional<std::uint32_t> age_max;
  std::vector<std::string> platforms;
  std::vector<std::string> genres;
  std::vector<std::string> regions;

  static constexpr std::string_view json_name = "TesterProfileInput";
  static constexpr auto json_fields() {
    return std::tuple{json::field("age_min", &TesterProfileInput::age_min),
                      json::field("age_max", &TesterProfileInput::age_max),
                      json::field("platforms", &TesterProfileInput::platforms),
                      json::field("genres", &TesterProfileInput::genres),
                      json::field("regions", &TesterProfileInput::regions)};
  }
};

// The closed lists and bounds sent to the page, so that it never keeps a copy of its own.
struct TesterProfileOptions {
  std::vector<std::string> platforms;
  std::vector<std::string> regions;
  std::uint32_t max_genre_chars = 0;
  std::uint32_t max_list_items = 0;

  // kPlatforms, kRegions, kMaxGenreChars and kMaxListItems.
  static TesterProfileOptions current();

  static constexpr std::string_view json_name = "TesterProfileOptions";
  static constexpr auto json_fields() {
    return std::tuple{json::field("platforms", &TesterProfileOptions::platforms),
                      json::field("regions", &TesterProfileOptions::regions),
                      json::field("max_genre_chars", &TesterProfileOptions::max_genre_chars),
                      json::field("max_list_items", &TesterProfileOptions::max_list_items)};
  }
};

// KAVRO_HOME when set and not empty, unchanged; otherwise local_data_base joined with "Kavro".
// Not created here.
std::filesystem::path tester_profile_dir(const EnvLookup& env = process_env);

class TesterProfileStore {
 public:
  explicit TesterProfileStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

  // The saved profile as it reads, unchecked; none when missing or unreadable.
  std::optional<TesterProfile> load() const;

  // Builds the profile from the input, the current tester id and `recorded_utc`, validates it
  // and writes it pretty through "tester-profile.<pid>-<n>.json.tmp" and a rename, so that a
  // failed write keeps the profile saved before. Errors are the rule's message or the I/O error's
  // text.
  [[nodiscard]] std::expected<TesterProfile, std::string> save(const TesterProfileInput& input,
                                                               std::string_view recorded_utc) const;

  // Deletes the profile; a missing one is fine. "tester-id" and the folder stay.
  [[nodiscard]] std::expected<void, std::string> clear() const;

  // "tester-id" as UTF-8, trimmed of White_Space, when 4 to 64 bytes long; otherwise none.
  std::optional<std::string> tester_local_id() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace kavro::records
