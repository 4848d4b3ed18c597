// The application state that every command borrows: made once at start-up, read-only from then
// on. The only mutable parts are behind their own locks: the registry of running installs and
// the campaign lookup's code-to-ticket map.
//
// Threads: shared by the event-loop thread and the task runner's workers.
#pragma once

#include <memory>
#include <string>

#include "core/install/install_request.h"
#include "core/s3/http_client.h"
#include "launcher/broker/campaign_directory.h"
#include "launcher/commands/install_registry.h"
#include "launcher/records/game_store.h"
#include "launcher/records/tester_profile_store.h"

namespace kavro::commands {

// Key id to the 32-byte Ed25519 public key, as an install request takes it.
using TrustedKeys = install::TrustedKeys;

struct AppState {  // declared in this order
  records::GameStore game_store;
  std::string broker_url;
  records::TesterProfileStore tester_profiles;
  s3::HttpClient broker_client;  // every broker call of the run shares its connection pool
  TrustedKeys trusted_keys;
  std::shared_ptr<InstallRegistry> installs;
  std::shared_ptr<broker::HttpCampaignDirectory> campaigns;
};

}  // namespace kavro::commands
