// The two files written beside an installed game for the game's own side to read: the build
// identity "kavro-build.json" and the redemption ticket "kavro-ticket.json". The launcher never
// reads them back.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/common/io_error.h"
#include "core/common/json_record.h"

namespace kavro::records {

inline constexpr std::string_view kBuildIdentitySchemaId = "kavro.build-identity/v1";
inline constexpr std::string_view kBuildIdentityFile = "kavro-build.json";
inline constexpr std::string_view kTicketFile = "kavro-ticket.json";

struct BuildIdentity {
  std::string schema;
  std::string project_id;
  std::string branch;
  std::string build_id;
  std::optional<std::string> campaign_id;  // left out of the file when none
  std::string installed_utc;

  // The identity of a build installed at `now`, with no campaign_id.
  static BuildIdentity make(
      std::string_view project_id, std::string_view branch, std::string_view build_id,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // Writes "kavro-build.json" in the folder, created with its parents, as every record is written
  // (replace_file): whatever stands at the name, a link or a FIFO included, is replaced, never
  // followed or opened.
  [[nodiscard]] std::expected<void, IoError> write(const std::filesystem::path& folder) const;

  static constexpr std::string_view json_name = "BuildIdentity";
  static constexpr auto json_fields() {
    return std::tuple{json::field("schema", &BuildIdentity::schema),
                      json::field("project_id", &BuildIdentity::project_id),
                      json::field("branch", &BuildIdentity::branch),
                      json::field("build_id", &BuildIdentity::build_id),
                      json::field_omitted_when_none("campaign_id", &BuildIdentity::campaign_id),
                      json::field("installed_utc", &BuildIdentity::installed_utc)};
  }
};

// Writes the ticket value, pretty, to "kavro-ticket.json" in the folder (created with its
// parents), as BuildIdentity::write does. The ticket carries the session's upload token, so the
// file is readable and writable by its owner only from the moment it is created.
[[nodiscard]] std::expected<void, IoError> write_ticket_file(const std::filesystem::path& folder,
                                                             const json::Value& ticket);

}  // namespace kavro::records
