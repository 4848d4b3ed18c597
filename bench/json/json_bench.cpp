// The JSON reader over objects with very many keys: one object of 200,000 distinct keys read as
// a value, and a games.json whose one entry carries 80,000 keys it does not know. Best of five.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/common/json_record.h"
#include "launcher/records/game_store.h"

namespace {

template <class F>
double best_ms(F&& run) {
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

std::string object_with_keys(int count, std::string_view first) {
  std::string text = "{";
  text += first;
  for (int i = 0; i < count; ++i) {
    if (i > 0 || !first.empty()) text += ",";
    text += fmt::format(R"("key-{}":{})", i, i);
  }
  text += "}";
  return text;
}

}  // namespace

int main() {
  using kavro::json::Value;
  const std::string keys = object_with_keys(200'000, "");
  const double keys_ms = best_ms([&] {
    if (!kavro::json::read_text<Value>(keys)) std::abort();
  });

  const std::string game = object_with_keys(
      80'000,
      R"("id":"00112233445566778899aabbccddeeff","display_name":"d","project_id":"p",)"
      R"("branch":"b","campaign_id":"c","requires_nda":false,"install_dir":"/g","added_utc":"t")");
  const std::string library = "[" + game + "]";
  const double library_ms = best_ms([&] {
    if (!kavro::json::read_text<std::vector<kavro::records::Game>>(library)) std::abort();
  });

  std::printf("json_keys_200k_bytes: %zu\n", keys.size());
  std::printf("json_keys_200k_ms: %.1f\n", keys_ms);
  std::printf("games_json_80k_keys_ms: %.1f\n", library_ms);
  return 0;
}
