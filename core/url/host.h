// Host parsing and serialisation by the URL Standard: domains (through ICU's UTS #46
// domain-to-ASCII with the Standard's options), IPv4 in every number form the Standard accepts,
// IPv6, and the opaque hosts of non-special schemes. Pure functions; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kavro::url {

enum class HostKind { kDomain, kIpv4, kIpv6, kOpaque, kEmpty };

// A parsed host, kept in its serialised form: a domain in ASCII ("example.com"), IPv4 in
// dotted decimal ("127.0.0.1"), IPv6 compressed in brackets ("[::1]"), an opaque host with
// its percent-encoding, or the empty host of a file URL.
struct Host {
  HostKind kind = HostKind::kEmpty;
  std::string serialized;

  friend bool operator==(const Host&, const Host&) = default;
};

enum class HostError {
  kInvalidIpv6,
  kInvalidIpv4,
  kDomainToAscii,  // UTS #46 refused the domain, or it came out empty
  kForbiddenCodePoint,
};

// The host parser. `opaque` is true for the hosts of non-special schemes, where an empty
// `input` gives the empty host; `input` is UTF-8 and not empty otherwise.
[[nodiscard]] std::expected<Host, HostError> parse_host(std::string_view input, bool opaque);

}  // namespace kavro::url
