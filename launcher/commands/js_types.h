// The page's names for the types the commands exchange, taken from the records' own field
// lists so that the page's bindings cannot drift from what the back end writes and reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/common/json_record.h"
#include "launcher/broker/code_calls.h"
#include "launcher/commands/dispatch.h"
#include "launcher/commands/wire_enum.h"

namespace kavro::commands {

template <class T, class Enable = void>
struct JsType;

template <>
struct JsType<std::string> {
  static std::string name() { return "string"; }
};
template <>
struct JsType<std::filesystem::path> {
  static std::string name() { return "string"; }
};
template <>
struct JsType<bool> {
  static std::string name() { return "boolean"; }
};
template <class T>
struct JsType<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string name() { return "number"; }
};
template <class T>
struct JsType<std::optional<T>> {
  static std::string name() { return JsType<T>::name() + " | null"; }
};
template <class T>
struct JsType<std::vector<T>> {
  static std::string name() { return "Array<" + JsType<T>::name() + ">"; }
};
template <json::Record R>
struct JsType<R> {
  static std::string name() { return std::string(R::json_name); }
};
template <WireEnum E>
struct JsType<E> {
  static std::string name() { return std::string(WireNames<E>::kTypeName); }
};
template <>
struct JsType<broker::LauncherErrorCode> {
  static std::string name() { return "LauncherErrorCode"; }
};

// A record's typedef: each key with its type; optional members may be missing or null.
template <json::Record R>
TypeBinding describe_record() {
  TypeBinding t{std::string(R::json_name), {}, {}};
  std::apply(
      [&](const auto&... f) {
        (t.fields.push_back(
             TypeField{std::string(f.key),
                       JsType<std::remove_cvref_t<decltype(std::declval<R>().*(f.member))>>::name(),
                       json::detail::IsOptional<
                           std::remove_cvref_t<decltype(std::declval<R>().*(f.member))>>::value}),
         ...);
      },
      R::json_fields());
  return t;
}

template <WireEnum E>
TypeBinding describe_enum() {
  TypeBinding t{std::string(WireNames<E>::kTypeName), {}, {}};
  for (std::string_view n : WireNames<E>::kNames) t.variants.emplace_back(n);
  return t;
}

}  // namespace kavro::commands
