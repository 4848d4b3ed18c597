// The shapes of one call from the page (name, JSON arguments, one-shot reply) and the runtime
// that runs blocking commands, as the command layer defines them: the host's bridges hand
// calls to it unchanged.
#pragma once

#include "launcher/commands/dispatch.h"

namespace kavro::host {

using commands::Call;
using commands::Json;
using commands::Reply;
using commands::TaskRunner;

}  // namespace kavro::host
