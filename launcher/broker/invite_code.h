// Taking an invite code out of what the tester typed or pasted: a link carrying the code in
// its query or fragment, or the code itself. Only a typed code's shape is checked; whether a
// code is real is the broker's to say. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavro::broker {

struct ParsedInput {
  std::string code;  // as found: not upper-cased, separators kept

  friend bool operator==(const ParsedInput&, const ParsedInput&) = default;
};

// The invite code in `input`, or none when there is none. For a link (a text that parses as
// an absolute URL): the value of the first query pair named "code" or "kavro_code", unchecked
// and possibly empty; failing that, the fragment if it has the shape of a code. For any other
// text: the trimmed text if it has the shape of a code.
std::optional<ParsedInput> parse_input(std::string_view input);

// The text trimmed of White_Space when it is 1 to 64 bytes long and, without separators
// (White_Space and "-"), at least 16 ASCII letters and digits and nothing else.
std::optional<std::string> accept_code_shape(std::string_view text);

// A copy of `text` without White_Space characters and hyphen-minus.
std::string strip_separators(std::string_view text);

}  // namespace kavro::broker
