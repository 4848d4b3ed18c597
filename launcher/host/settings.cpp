/*
 * Hands out the values that the build defines and puts together the page's content-security
 * policy.
 */
#include "launcher/host/settings.h"

namespace kavro::host {

std::string_view application_id() {
  return KAVRO_APPLICATION_ID;
}
std::string_view default_broker_url() {
  return KAVRO_DEFAULT_BROKER_URL;
}
std::string_view update_host() {
  return KAVRO_UPDATE_HOST;
}
std::string_view release_public_key_hex() {
  return KAVRO_RELEASE_PUBLIC_KEY;
}
std::string_view update_public_key() {
  return KAVRO_UPDATE_PUBLIC_KEY;
}

std::string content_security_policy(std::span<const std::string_view> bridge_origins) {
  std::string sources = "'self'";
  // The space comes before each origin, so an empty list leaves just 'self'.
  for (const auto origin : bridge_origins) {
    sources += ' ';
    sources += origin;
  }
  // These three lists replace default-src for their kinds, so the bridge's origins supply no
  // images, styles or fonts.
  return "default-src " + sources + "; connect-src " + sources +
         "; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:";
}

}  // namespace kavro::host
