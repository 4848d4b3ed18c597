/*
 * Turns the profile's saving rules into one readable message. validate() returns at the first
 * failure, and the two list checks share a template because their allowed arrays differ in size,
 * while genres are free text and get their own test. The message helpers keep the wording the same
 * for the three lists.
 */
#include "core/session-format/tester_profile.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/common/text.h"

namespace kavro::session_format {
namespace {

std::string too_many(std::string_view list) {
  return fmt::format("`{}` must have at most {} items", list, kMaxListItems);
}

std::string not_allowed(std::string_view list, std::string_view item) {
  return fmt::format("`{}` has a value that is not allowed: {}", list, text::debug_quote(item));
}

template <std::size_t N>
std::optional<std::string> check_choices(std::string_view name,
                                         const std::vector<std::string>& items,
                                         const std::array<std::string_view, N>& allowed) {
  // The count comes first, so an overlong list never has its items looked at. Items must match
  // exactly: "Windows" is refused, while "windows" given twice passes.
  if (items.size() > kMaxListItems) return too_many(name);
  for (const std::string& item : items) {
    if (std::ranges::find(allowed, item) == allowed.end()) return not_allowed(name, item);
  }
  return std::nullopt;
}

bool is_good_genre(std::string_view genre) {
  // Trimming serves only the blank test; a space plus 32 letters counts as 33 and is refused.
  return !text::trim(genre).empty() && text::count_chars(genre) <= kMaxGenreChars;
}

}  // namespace

std::expected<void, std::string> TesterProfile::validate() const {
  // Compared before the bounds, so 150 to 120 reports the order.
  if (age_min && age_max && *age_max < *age_min) {
    return std::unexpected("`age_max` must not be less than `age_min`");
  }
  if (age_min && *age_min > 99) return std::unexpected("`age_min` must be 0-99");
  if (age_max && *age_max > 99) return std::unexpected("`age_max` must be 0-99");
  if (auto broken = check_choices("platforms", platforms, kPlatforms)) {
    return std::unexpected(std::move(*broken));
  }
  if (auto broken = check_choices("regions", regions, kRegions)) {
    return std::unexpected(std::move(*broken));
  }
  if (genres.size() > kMaxListItems) return std::unexpected(too_many("genres"));
  for (const std::string& genre : genres) {
    if (!is_good_genre(genre)) return std::unexpected(not_allowed("genres", genre));
  }
  return {};
}

}  // namespace kavro::session_format
