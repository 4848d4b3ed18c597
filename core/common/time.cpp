/*
 * Formats a time point as UTC text by splitting it into whole days, turned into a calendar date,
 * and the seconds left in the day.
 */
#include "core/common/time.h"

#include <fmt/format.h>

namespace kavro {

std::string format_utc_millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = duration_cast<nanoseconds>(t.time_since_epoch());
  // Clamped before the split, because a negative count would leave negative remainders in the time
  // fields.
  if (since.count() < 0) since = nanoseconds::zero();
  const auto secs = duration_cast<seconds>(since);
  const auto millis = duration_cast<milliseconds>(since - secs).count();
  const auto day_count = static_cast<long long>(secs.count() / 86400);
  const auto rest = static_cast<long long>(secs.count() % 86400);
  const year_month_day ymd{sys_days{days{day_count}}};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     rest / 3600, rest / 60 % 60, rest % 60, millis);
}

}  // namespace kavro
