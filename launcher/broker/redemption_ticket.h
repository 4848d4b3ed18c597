// The content of "kavro-ticket.json", left beside an installed game for the game's own side:
// which broker, campaign and session the install belongs to, the session's upload ticket, and
// the campaign's capture-health switch, marks and age gate. The file is not signed and the
// tester can edit it, so the reading side may only let its values narrow what a session
// records. Pure; safe from any thread.
#pragma once

#include <string_view>

#include "core/common/json_record.h"
#include "launcher/broker/code_calls.h"

namespace kavro::broker {

inline constexpr std::string_view kTicketSchema = "kavro.broker-redemption/v1";

// "schema", "broker" (the base URL as configured), the redemption's five texts and
// "capture_health", then "marks" and "age" only when the redemption has them (never null).
// The redemption's own events_only is not written; it travels inside "age".
json::Value to_ticket_json(const Redemption& redemption, std::string_view broker_url);

}  // namespace kavro::broker
