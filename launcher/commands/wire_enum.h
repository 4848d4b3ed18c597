// Enumerations that travel to the page by their snake-case wire names. An enumeration opts in by
// specialising WireNames with its names in declaration order and the name of its type.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/common/json_record.h"

namespace kavro::commands {

template <class E>
struct WireNames;

template <class E>
concept WireEnum = requires {
  WireNames<E>::kNames;
  WireNames<E>::kTypeName;
};

template <WireEnum E>
std::string_view wire_name(E value) {
  return WireNames<E>::kNames[static_cast<std::size_t>(value)];
}

}  // namespace kavro::commands

namespace kavro::json {

template <commands::WireEnum E>
struct Codec<E> {
  static void read(const Value& v, E& out, detail::Reader& r) {
    if (!v.is_string())
      r.fail_type(v, std::string("enum ") + std::string(commands::WireNames<E>::kTypeName));
    const auto& name = v.get_ref<const std::string&>();
    const auto& names = commands::WireNames<E>::kNames;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        out = static_cast<E>(i);
        return;
      }
    }
    r.fail("unknown variant `" + name + "`");
  }
  static Value write(E value) { return std::string(commands::wire_name(value)); }
};

}  // namespace kavro::json
