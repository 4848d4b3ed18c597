// Absolute URLs by the WHATWG URL Standard: the basic URL parser with no base URL and no state
// override, and the serialisation of a URL and of each of its components as the Standard's
// API getters give them. Pure functions; safe from any thread.
//
//   auto url = kavro::url::parse("HTTPS://Example.com:443/a/../b?x#y");
//   url->href();      // "https://example.com/b?x#y"
//   url->hostname();  // "example.com"
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/url/host.h"

namespace kavro::url {

enum class ParseError {
  kMissingScheme,  // no "scheme:" at the start, which without a base URL is fatal
  kMissingHost,    // a special URL with an empty host, or credentials with no host after them
  kInvalidHost,
  kInvalidPort,  // not digits, or above 65535
};

std::string_view describe(ParseError error);

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<Host> host;
  std::optional<std::uint16_t> port;  // none also when it was the scheme's default port
  // The path as serialised: "/"-led segments, or the whole opaque path when `opaque_path`.
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool is_special() const;

  std::string href() const;
  std::string protocol() const;   // "https:"
  std::string host_port() const;  // the API's `host`: hostname, then ":port" when there is one
  std::string hostname() const;
  std::string port_text() const;
  const std::string& pathname() const { return path; }
  std::string search() const;  // "" for an absent or empty query, else "?" and the query
  std::string hash() const;    // "" for an absent or empty fragment, else "#" and the fragment

  friend bool operator==(const Url&, const Url&) = default;
};

// Parses `input` (UTF-8; invalid sequences read as U+FFFD) as an absolute URL.
[[nodiscard]] std::expected<Url, ParseError> parse(std::string_view input);

}  // namespace kavro::url
