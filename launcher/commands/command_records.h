// The records the page and the commands exchange besides the error and the redemption outcome:
// the install's answer and progress snapshot, the NDA acceptance argument, the kept-copy
// answers, the size answer of the remove dialog and the answer of parse_input. Written as
// compact JSON with keys in field order and absent values as null. Plain data; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/common/json_record.h"
#include "core/install/progress.h"
#include "launcher/broker/code_calls.h"
#include "launcher/broker/invite_code.h"
#include "launcher/commands/wire_enum.h"
#include "launcher/records/game_store.h"

namespace kavro::commands {

// Mirrors the engine's phase, same order and numbering.
enum class InstallPhase : std::uint8_t {
  kChecking = 0,
  kDownloading = 1,
  kApplying = 2,
};

template <>
struct WireNames<InstallPhase> {
  static constexpr std::array<std::string_view, 3> kNames = {"checking", "downloading", "applying"};
  static constexpr std::string_view kTypeName = "InstallPhase";
};

struct InstallProgress {
  InstallPhase phase = InstallPhase::kChecking;
  std::uint64_t chunks_done = 0;
  std::uint64_t chunks_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;

  bool operator==(const InstallProgress&) const = default;

  // The engine's report, field for field.
  static InstallProgress from(const install::Progress& p);

  static constexpr std::string_view json_name = "InstallProgress";
  static constexpr auto json_fields() {
    return std::tuple{json::field("phase", &InstallProgress::phase),
                      json::field("chunks_done", &InstallProgress::chunks_done),
                      json::field("chunks_total", &InstallProgress::chunks_total),
                      json::field("bytes_done", &InstallProgress::bytes_done),
                      json::field("bytes_total", &InstallProgress::bytes_total)};
  }
};

// What the page gets after a redemption and hands back unchanged to the install and the
// re-check. Read as an object (the four texts required, the two texts may be missing or null)
// or as an array of exactly six elements.
struct RedeemOutcome {
  broker::Redemption redemption;
  std::string display_name;  // empty when the broker gave none
  std::string project_id;
  std::string branch;
  std::optional<records::NdaText> nda;
  std::optional<records::PrivacyNoticeText> privacy_notice;

  bool operator==(const RedeemOutcome&) const = default;

  static constexpr std::string_view json_name = "RedeemOutcome";
  static constexpr auto json_fields() {
    return std::tuple{json::field("redemption", &RedeemOutcome::redemption),
                      json::field("display_name", &RedeemOutcome::display_name),
                      json::field("project_id", &RedeemOutcome::project_id),
                      json::field("branch", &RedeemOutcome::branch),
                      json::field("nda", &RedeemOutcome::nda),
                      json::field("privacy_notice", &RedeemOutcome::privacy_notice)};
  }
};

struct InstallOutcome {
  records::Game game;  // as stored after the install
  std::uint64_t chunks_fetched = 0;
  std::uint64_t bytes_fetched = 0;  // as received, compressed where the chunk is
  bool up_to_date = false;

  static constexpr std::string_view json_name = "InstallOutcome";
  static constexpr auto json_fields() {
    return std::tuple{json::field("game", &InstallOutcome::game),
                      json::field("chunks_fetched", &InstallOutcome::chunks_fetched),
                      json::field("bytes_fetched", &InstallOutcome::bytes_fetched),
                      json::field("up_to_date", &InstallOutcome::up_to_date)};
  }
};

// The tester accepted the outcome's NDA; only its presence matters to the install.
struct NdaAccept {
  std::string code;

  bool operator==(const NdaAccept&) const = default;

  static constexpr std::string_view json_name = "NdaAccept";
  static constexpr auto json_fields() { return std::tuple{json::field("code", &NdaAccept::code)}; }
};

// The kept NDA text with the record of its acceptance.
struct NdaCopy {
  std::string game;  // the game's display name
  std::string version;
  std::string sha256;
  std::string accepted_utc;
  std::string text;

  static constexpr std::string_view json_name = "NdaCopy";
  static constexpr auto json_fields() {
    return std::tuple{
        json::field("game", &NdaCopy::game), json::field("version", &NdaCopy::version),
        json::field("sha256", &NdaCopy::sha256),
        json::field("accepted_utc", &NdaCopy::accepted_utc), json::field("text", &NdaCopy::text)};
  }
};

// The kept privacy-notice text with the record of when it was shown.
struct NoticeCopy {
  std::string game;
  std::string version;
  std::string sha256;
  std::string shown_utc;
  std::string text;

  static constexpr std::string_view json_name = "NoticeCopy";
  static constexpr auto json_fields() {
    return std::tuple{
        json::field("game", &NoticeCopy::game), json::field("version", &NoticeCopy::version),
        json::field("sha256", &NoticeCopy::sha256),
        json::field("shown_utc", &NoticeCopy::shown_utc), json::field("text", &NoticeCopy::text)};
  }
};

struct GameFiles {
  std::uint64_t bytes = 0;

  static constexpr std::string_view json_name = "GameFiles";
  static constexpr auto json_fields() {
    return std::tuple{json::field("bytes", &GameFiles::bytes)};
  }
};

}  // namespace kavro::commands

namespace kavro::json {

// The answer of parse_input: {"code": text}.
template <>
struct Codec<broker::ParsedInput> {
  static void read(const Value& v, broker::ParsedInput& out, detail::Reader& r);
  static Value write(const broker::ParsedInput& p) { return Value{{"code", p.code}}; }
};

}  // namespace kavro::json
