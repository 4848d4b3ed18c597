/*
 * Previews an invite code, or spends it and gathers what the page needs next. A redemption runs
 * from a fresh session id through the broker's redeem call into the shared campaign directory,
 * first to store the ticket and then to look the code up, and ends as one record. The id encoder
 * takes time and random bytes as arguments, so fixed inputs give fixed ids.
 */
#include "launcher/commands/code_commands.h"

#include <sodium.h>

#include "core/common/sodium_ready.h"
#include "launcher/broker/campaign_directory.h"

namespace kavro::commands {

namespace {
// Exactly 32 symbols, one for each 5-bit value from 0 to 31; I, L, O and U are left out.
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
}  // namespace

std::string encode_session_id(std::uint64_t unix_millis,
                              const std::array<std::uint8_t, 10>& random) {
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 6; ++i) {
    // The shift falls from 40 to 0 and the cast keeps the lowest byte, which drops time bits above
    // the 48th.
    bytes[i] = static_cast<std::uint8_t>(unix_millis >> (8 * (5 - i)));
  }
  for (std::size_t i = 0; i < random.size(); ++i) bytes[6 + i] = random[i];
  // 26 groups of 5 bits cover 130 bits: two zero bits stand in front of the 128.
  std::string out(26, '0');
  for (int c = 0; c < 26; ++c) {
    // Character 0 starts at -2 and so holds three real bits, at most 7; character 25 covers bits
    // 123 to 127.
    const int first_bit = c * 5 - 2;  // bit index in the 128, from the most significant end
    unsigned value = 0;
    for (int b = first_bit; b < first_bit + 5; ++b) {
      const unsigned bit = b < 0 ? 0 : (bytes[b / 8] >> (7 - b % 8)) & 1u;
      value = (value << 1) | bit;
    }
    out[c] = kCrockford[value];
  }
  return out;
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Tested before the cast, which would turn a negative count into a huge unsigned one.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string new_session_id() {
  (void)sodium_ready();
  std::array<std::uint8_t, 10> random{};
  randombytes_buf(random.data(), random.size());
  return encode_session_id(unix_millis(std::chrono::system_clock::now()), random);
}

std::expected<broker::NdaPreview, broker::LauncherError> check_code(const AppState& state,
                                                                    const std::string& code) {
  return broker::nda_lookup(state.broker_client, state.broker_url, code);
}

std::expected<RedeemOutcome, broker::LauncherError> redeem_code(const AppState& state,
                                                                const std::string& code,
                                                                std::optional<bool> age_ok) {
  const std::string session_id = new_session_id();
  auto redemption =
      broker::redeem(state.broker_client, state.broker_url, code, session_id, std::nullopt, age_ok);
  if (!redemption) return std::unexpected(std::move(redemption.error()));
  // Stored ahead of the lookup, so the early return below can't lose the ticket of a spent code.
  state.campaigns->remember_ticket(code, redemption->upload_token);
  auto info = state.campaigns->lookup(code);
  if (!info) {
    return std::unexpected(broker::LauncherError{
        broker::LauncherErrorCode::kBroker, std::string(kUnknownCampaignMessage), std::nullopt});
  }
  return RedeemOutcome{std::move(*redemption),      std::move(info->display_name),
                       std::move(info->project_id), std::move(info->branch),
                       std::move(info->nda),        std::move(info->privacy_notice)};
}

}  // namespace kavro::commands
