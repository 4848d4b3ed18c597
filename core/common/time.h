// Time stamps as the launcher writes them everywhere.
#pragma once

#include <chrono>
#include <string>

namespace kavro {

// UTC with milliseconds, as in "2026-09-28T10:00:00.000Z". Milliseconds are cut, never rounded;
// a time before 1970 gives the epoch itself; the year has at least four digits.
std::string format_utc_millis(std::chrono::system_clock::time_point t);

}  // namespace kavro
