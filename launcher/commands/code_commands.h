// The two commands through which an invite code reaches the broker: check_code (what the code's
// campaign shows before the code is spent) and redeem_code (spends it with a fresh session id,
// remembers the upload ticket and reads the campaign's project, branch and current texts).
// Both fail with the broker client's LauncherError.
//
// Threads: the event-loop thread; both block it for their broker requests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "launcher/broker/code_calls.h"
#include "launcher/commands/app_state.h"
#include "launcher/commands/command_records.h"

namespace kavro::commands {

// The refusal when the code redeemed but the campaign lookup gave nothing.
inline constexpr std::string_view kUnknownCampaignMessage =
    "The code redeemed, but this launcher doesn't know this campaign's project or branch yet "
    "(see launcher/CLAUDE.md, `campaign`).";

// 26 characters of Crockford's base32 over 16 bytes in the ULID layout: the low 48 bits of the
// milliseconds since the Unix epoch (most significant first), then 10 random bytes.
std::string encode_session_id(std::uint64_t unix_millis,
                              const std::array<std::uint8_t, 10>& random);

// Whole milliseconds since the Unix epoch; 0 for a time before it.
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);

// A session id for now, with bytes from the system's strong random source.
std::string new_session_id();

// The broker's preview of the code, passed on unchanged; the code goes as the page sent it.
[[nodiscard]] std::expected<broker::NdaPreview, broker::LauncherError> check_code(
    const AppState& state, const std::string& code);

// Redeems (sending "age_ok" only when an answer is given), remembers the ticket, looks the
// campaign up. A lookup without an answer fails with code broker and kUnknownCampaignMessage;
// the code is spent by then and its ticket stays remembered.
[[nodiscard]] std::expected<RedeemOutcome, broker::LauncherError> redeem_code(
    const AppState& state, const std::string& code, std::optional<bool> age_ok);

}  // namespace kavro::commands
