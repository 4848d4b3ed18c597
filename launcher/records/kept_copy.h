// The word-for-word copies of an accepted NDA and a shown privacy notice, kept per game in the
// launcher home, and the small records on the game that say which text was accepted or shown.
// A copy is only handed back while its bytes still hash to the recorded SHA-256.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/common/io_error.h"
#include "core/common/json_record.h"

namespace kavro::records {

// A text as the broker sends it: the words exactly as received, and the studio's version.
template <class Kind>
struct BrokerText {
  std::string text;
  std::string version;

  bool operator==(const BrokerText&) const = default;

  static constexpr std::string_view json_name = Kind::json_name;
  static constexpr auto json_fields() {
    return std::tuple{json::field("text", &BrokerText::text),
                      json::field("version", &BrokerText::version)};
  }
};

struct NdaTextKind {
  static constexpr std::string_view json_name = "NdaText";
};
struct PrivacyNoticeTextKind {
  static constexpr std::string_view json_name = "PrivacyNoticeText";
};

using NdaText = BrokerText<NdaTextKind>;
using PrivacyNoticeText = BrokerText<PrivacyNoticeTextKind>;

// Which NDA the tester accepted for a game.
struct NdaState {
  std::string version;
  std::string sha256;  // sha256_hex of the exact text
  std::string accepted_utc;

  bool operator==(const NdaState&) const = default;

  static constexpr std::string_view json_name = "NdaState";
  static constexpr auto json_fields() {
    return std::tuple{json::field("version", &NdaState::version),
                      json::field("sha256", &NdaState::sha256),
                      json::field("accepted_utc", &NdaState::accepted_utc)};
  }
};

// Which privacy notice the tester was shown for a game.
struct NoticeState {
  std::string version;
  std::string sha256;  // sha256_hex of the exact text
  std::string shown_utc;

  bool operator==(const NoticeState&) const = default;

  static constexpr std::string_view json_name = "NoticeState";
  static constexpr auto json_fields() {
    return std::tuple{json::field("version", &NoticeState::version),
                      json::field("sha256", &NoticeState::sha256),
                      json::field("shown_utc", &NoticeState::shown_utc)};
  }
};

// The copy folders of the launcher home.
inline constexpr std::string_view kNdaFolder = "nda";
inline constexpr std::string_view kPrivacyNoticeFolder = "privacy-notice";

// An id may name a file only when it is one or more of A-Z, a-z, 0-9, '-' and '_', so that no
// id can climb out of its folder or name a device.
bool is_copy_file_id(std::string_view id);

// Writes "<id>.txt" in the folder (created with its parents) through "<id>.<pid>-<n>.txt.part"
// and a rename, so a reader never sees half a copy and two writers never share a file. A bad id
// fails with kInvalidInput "not a game id this launcher made" before anything is created.
[[nodiscard]] std::expected<void, IoError> write_text_copy(const std::filesystem::path& folder,
                                                           std::string_view id,
                                                           std::string_view text);

// The copy's whole text when it is valid UTF-8 and its SHA-256 hex equals `expected` exactly;
// none for every other outcome (bad id, missing, unreadable, changed).
std::optional<std::string> read_text_copy(const std::filesystem::path& folder, std::string_view id,
                                          std::string_view expected);

// Deletes the copy; every failure is ignored and a bad id does nothing.
void remove_text_copy(const std::filesystem::path& folder, std::string_view id);

}  // namespace kavro::records
