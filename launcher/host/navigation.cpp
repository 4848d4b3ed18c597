/*
 * Answers by the kind of request first, then by comparing the address's leading text; no URL is
 * parsed.
 */
#include "launcher/host/navigation.h"

#include <string>

#include "launcher/host/settings.h"

namespace kavro::host {

bool is_own_page(std::string_view uri) {
  return uri.starts_with(std::string(kPageOrigin) + "/");
}

PolicyAnswer navigation_policy(PolicyKind kind, std::string_view uri) {
  switch (kind) {
    case PolicyKind::kResponse:
      return PolicyAnswer::kDefault;
    case PolicyKind::kNewWindow:
      return PolicyAnswer::kIgnore;
    case PolicyKind::kNavigation:
      if (uri.starts_with("blob:") && is_own_page(uri.substr(5))) return PolicyAnswer::kDownload;
      return is_own_page(uri) || uri == "about:blank" ? PolicyAnswer::kUse : PolicyAnswer::kIgnore;
  }
  return PolicyAnswer::kIgnore;
}

}  // namespace kavro::host
