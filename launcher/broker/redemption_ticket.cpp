/*
 * Builds the ticket's JSON object from a redemption and the broker URL, setting the keys in the
 * order in which they are to be written.
 */
#include "launcher/broker/redemption_ticket.h"

#include <string>

namespace kavro::broker {

json::Value to_ticket_json(const Redemption& redemption, std::string_view broker_url) {
  json::Value ticket = json::Value::object();
  ticket["schema"] = std::string(kTicketSchema);
  ticket["broker"] = std::string(broker_url);
  ticket["campaign_id"] = redemption.campaign_id;
  ticket["session_id"] = redemption.session_id;
  ticket["upload_token"] = redemption.upload_token;
  ticket["expires_utc"] = redemption.expires_utc;
  ticket["object_prefix"] = redemption.object_prefix;
  ticket["capture_health"] = redemption.capture_health;
  // An empty optional may not be dereferenced, and marks must be set before age to come first in
  // the text.
  if (redemption.marks) ticket["marks"] = json::to_value(*redemption.marks);
  if (redemption.age) ticket["age"] = json::to_value(*redemption.age);
  return ticket;
}

}  // namespace kavro::broker
