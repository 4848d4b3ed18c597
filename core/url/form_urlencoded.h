// Reading a URL's query as application/x-www-form-urlencoded name-value pairs: split on "&"
// skipping empty pieces, split each piece at its first "=" (no "=" gives an empty value), and
// in both name and value turn "+" into a space, decode percent escapes and read the bytes as
// UTF-8 with U+FFFD for invalid sequences. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavro::url {

struct FormPair {
  std::string name;
  std::string value;

  friend bool operator==(const FormPair&, const FormPair&) = default;
};

// The decoded name or value of one piece of a query.
std::string form_decode(std::string_view raw);

// Calls `visit(FormPair)` for each pair in order until it returns false, so that a caller
// looking for one name reads no further than the pair it wants.
template <class Visit>
void for_each_form_pair(std::string_view query, Visit visit) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (!visit(FormPair{form_decode(name), form_decode(value)})) return;
  }
}

std::vector<FormPair> parse_form_urlencoded(std::string_view query);

}  // namespace kavro::url
