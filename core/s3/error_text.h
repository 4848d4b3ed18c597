// The rule that keeps URLs out of the client's error texts: a facility's description is cut just
// before its first "http", trailing white space removed. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace kavro::s3 {

// Cut before the first "http" in exactly that case.
std::string cut_before_http(std::string_view description);

// Cut before the first "http" in any letter case (a 2xx body read failure of get_streaming).
std::string cut_before_http_any_case(std::string_view description);

}  // namespace kavro::s3
