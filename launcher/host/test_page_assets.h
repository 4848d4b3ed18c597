// The host's own small test page (launcher/host/test_page), embedded for the host's tests
// whether or not the real page is built.
#pragma once

#include <span>

#include "launcher/host/assets.h"

namespace kavro::host {

std::span<const Asset> test_page_assets();

}  // namespace kavro::host
