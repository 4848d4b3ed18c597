/*
 * Keeps one tester profile as a JSON file in a given folder and copies the id from a neighbouring
 * file into it on save. Saving runs in a fixed order: build, validate, create the folder, replace
 * the file, and the first step that fails ends it with an error text. The reading methods fold
 * their failures into an empty result instead. Nothing is cached between calls, so the files
 * themselves are the shared state.
 */
#include "launcher/records/tester_profile_store.h"

#include "core/common/file_io.h"
#include "core/common/file_ops.h"
#include "core/common/text.h"
#include "launcher/records/home.h"

namespace kavro::records {

TesterProfileOptions TesterProfileOptions::current() {
  using namespace session_format;
  return {std::vector<std::string>(kPlatforms.begin(), kPlatforms.end()),
          std::vector<std::string>(kRegions.begin(), kRegions.end()), kMaxGenreChars,
          kMaxListItems};
}

std::filesystem::path tester_profile_dir(const EnvLookup& env) {
  if (auto home = env("KAVRO_HOME"); home && !home->empty()) return *home;
  return local_data_base(env) / "Kavro";
}

std::optional<TesterProfile> TesterProfileStore::load() const {
  // A missing file and one that does not parse give the same empty result, so a caller cannot tell
  // them apart.
  const auto bytes = read_file(dir_ / kTesterProfileFile);
  if (!bytes) return std::nullopt;
  auto profile = json::read_text<TesterProfile>(*bytes);
  if (!profile) return std::nullopt;
  return std::move(*profile);
}

std::expected<TesterProfile, std::string> TesterProfileStore::save(
    const TesterProfileInput& input, std::string_view recorded_utc) const {
  // The values are matched to the fields by position, so this order must follow the declaration of
  // TesterProfile. A missing id does not stop the save; the field just stays empty.
  TesterProfile profile{std::string(session_format::kTesterProfileSchemaId),
                        tester_local_id(),
                        input.age_min,
                        input.age_max,
                        input.platforms,
                        input.genres,
                        input.regions,
                        std::string(recorded_utc)};
  // Runs before the disk is touched, so refused input does not even create the folder.
  if (auto valid = profile.validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (auto made = create_folders(dir_); !made) return std::unexpected(made.error().text());
  if (auto written =
          replace_file(dir_ / kTesterProfileFile, ".tmp", json::to_pretty(profile),
                       {.leftovers = Leftovers::kAnyStem, .temp_folder = kRecordsTempFolder});
      !written) {
    return std::unexpected(written.error().text());
  }
  return profile;
}

std::expected<void, std::string> TesterProfileStore::clear() const {
  if (auto removed = remove_file(dir_ / kTesterProfileFile); !removed) {
    return std::unexpected(removed.error().text());
  }
  return {};
}

std::optional<std::string> TesterProfileStore::tester_local_id() const {
  const auto bytes = read_file(dir_ / kTesterIdFile);
  // The whole file is checked before trimming, so one bad byte at the end rejects an otherwise
  // good id.
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  const std::string_view id = text::trim(*bytes);
  // The limits count bytes after trimming: two accented letters of two bytes each pass with 4,
  // while "abc" fails with 3.
  if (id.size() < 4 || id.size() > 64) return std::nullopt;
  return std::string(id);
}

}  // namespace kavro::records
