// The commands' error record: the words shown to the tester and, for the install failures the
// page names apart, a kind. Made from an install failure, an I/O failure or a plain text.
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/common/io_error.h"
#include "core/common/json_record.h"
#include "core/install/install_error.h"
#include "launcher/commands/wire_enum.h"

namespace kavro::commands {

// Declaration order is the wire order; the page reads the snake-case names.
enum class CmdErrorKind : std::uint8_t {
  kDiskFull,
  kVerifyFailed,
  kUnreachable,
  kCampaignStopped,
  kCancelled,
  kNoticeChanged,
};

template <>
struct WireNames<CmdErrorKind> {
  static constexpr std::array<std::string_view, 6> kNames = {"disk_full",   "verify_failed",
                                                             "unreachable", "campaign_stopped",
                                                             "cancelled",   "notice_changed"};
  static constexpr std::string_view kTypeName = "CmdErrorKind";
};

struct [[nodiscard]] CmdError {
  std::string message;
  std::optional<CmdErrorKind> kind;  // written as null when none; never left out

  bool operator==(const CmdError&) const = default;

  static constexpr std::string_view json_name = "CmdError";
  static constexpr auto json_fields() {
    return std::tuple{json::field("message", &CmdError::message),
                      json::field("kind", &CmdError::kind)};
  }
};

// The engine's message, and a kind where the tester can act on the failure: signed data that
// did not check out, the campaign stopped, the notice changed, no network, a full disk, a
// cancel. Texts are matched case-sensitively inside the variant's own text only.
CmdError from_install_error(install::InstallError error);

// The error's display text, no kind.
CmdError from_io_error(const IoError& error);

// The text unchanged, no kind.
CmdError from_message(std::string text);

// Whether an I/O error means the drive (or the user's quota on it) is full.
bool is_disk_full(const IoError& error);

}  // namespace kavro::commands
