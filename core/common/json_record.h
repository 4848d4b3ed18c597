// JSON records described once. A record type lists its fields in declaration order:
//
//   struct BuildChunk {
//     std::string hash;
//     std::uint32_t size = 0;
//     bool compressed = false;
//     static constexpr std::string_view json_name = "BuildChunk";
//     static constexpr auto json_fields() {
//       return std::tuple{json::field("hash", &BuildChunk::hash),
//                         json::field("size", &BuildChunk::size),
//                         json::field("compressed", &BuildChunk::compressed)};
//     }
//   };
//
// and one reader and one writer serve every record. Reading accepts the object form (unknown
// keys ignored, optional fields missing or null read as none, "missing field `x`", "duplicate
// field `x`" where the raw text repeats a key) and the positional-array form in declaration
// order. A record may set `json_min_elements` when trailing optional fields may be left out of
// the array form; a field described with `field_empty_when_missing` reads a missing key as empty.
// Writing keeps declaration order and writes none as null, except for fields described with
// `field_omitted_when_none`.
//
// The reader's texts follow one style: "invalid type: string \"x\", expected u32", "invalid
// length 2, expected struct NdaText with 2 elements", and, when read from raw text, the line and
// column where reading stopped (" at line 3 column 14"). Every text is valid UTF-8, whatever the
// input held. Raw text nested deeper than kMaxDepth arrays and objects fails with "recursion
// limit exceeded"; running out of memory fails with "out of memory while reading JSON" instead of
// ending the process. Reading takes time linear in the text (plus n log n at worst), however many
// keys an object holds or repeats.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavro::json {

using Value = nlohmann::ordered_json;

struct [[nodiscard]] ReadError {
  std::string message;
};

// Arrays and objects opened inside one another in raw text, at most.
inline constexpr std::size_t kMaxDepth = 64;

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  bool omitted_when_none;
  bool empty_when_missing = false;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member, false};
}

// An optional field that the writer leaves out, instead of writing null, when it is none.
template <class R, class M>
constexpr Field<R, M> field_omitted_when_none(std::string_view key, M R::*member) {
  return {key, member, true};
}

template <class T>
concept Record = requires {
  T::json_fields();
  { T::json_name } -> std::convertible_to<std::string_view>;
};

// A required field that reads as its empty value (M{}) when the key is missing; null and every
// other wrong type are still refused. For lists that a file may leave out.
template <class R, class M>
constexpr Field<R, M> field_empty_when_missing(std::string_view key, M R::*member) {
  return {key, member, false, true};
}

// A type with its own JSON form specialises Codec<T> with
//   static void read(const Value&, T&, detail::Reader&);
//   static Value write(const T&);
template <class T, class Enable = void>
struct Codec;

namespace detail {

// One step from a value to one of its children.
struct PathStep {
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;
};

// A key that raw text repeated inside one object, and where the repetition was read.
struct Duplicate {
  std::string key;
  std::size_t offset;
};

// The repeated keys of raw text by the path of the object that repeated them, in text order.
using Duplicates = std::unordered_map<std::string, std::vector<Duplicate>>;

// Thrown inside the reader only; read_text and read_value turn it into a ReadError.
struct Failure {
  std::string message;
  std::string path;                   // of the value where reading stopped
  std::optional<std::size_t> offset;  // where it stopped, when already known
};

std::string encode_path(const std::vector<PathStep>& steps);
std::string describe_unexpected(const Value& v);

class Reader {
 public:
  explicit Reader(const Duplicates* duplicates) : duplicates_(duplicates) {}

  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_type(const Value& v, std::string_view expected) const;

  void push_key(std::string_view key) { path_.push_back({key, 0, false}); }
  void push_index(std::size_t index) { path_.push_back({{}, index, true}); }
  void pop() { path_.pop_back(); }

  // The first field key that the raw text repeated in the object being read, if any.
  template <class Fields>
  void check_duplicates(const Fields& fields) const {
    if (duplicates_ == nullptr || duplicates_->empty()) return;
    const std::string here = encode_path(path_);
    const auto found = duplicates_->find(here);
    if (found == duplicates_->end()) return;
    for (const Duplicate& d : found->second) {
      bool is_field = false;
      std::apply([&](const auto&... f) { ((is_field = is_field || f.key == d.key), ...); }, fields);
      if (is_field) throw Failure{"duplicate field `" + d.key + "`", here, d.offset};
    }
  }

 private:
  const Duplicates* duplicates_;
  std::vector<PathStep> path_;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Empties every container from the innermost out, so that destroying the value allocates
// nothing (nlohmann's own destructor gathers children in a vector first, and a bad_alloc there
// would end the process). Recursive: only for values no deeper than kMaxDepth.
void release(Value& v) noexcept;

struct ParsedText {
  ParsedText() = default;
  ParsedText(ParsedText&&) = default;
  ParsedText& operator=(ParsedText&&) = default;
  ~ParsedText() { release(value); }

  Value value;
  Duplicates duplicates;
};

[[nodiscard]] std::expected<ParsedText, ReadError> parse_with_duplicates(std::string_view text);
ReadError locate(std::string_view text, const Failure& failure);
ReadError out_of_memory();

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(R::json_fields())>;
}

template <class R>
constexpr std::size_t min_elements() {
  if constexpr (requires { R::json_min_elements; }) {
    return R::json_min_elements;
  } else {
    return field_count<R>();
  }
}

}  // namespace detail

template <>
struct Codec<std::string> {
  static void read(const Value& v, std::string& out, detail::Reader& r) {
    if (!v.is_string()) r.fail_type(v, "a string");
    out = v.get_ref<const std::string&>();
  }
  static Value write(const std::string& s) { return s; }
};

template <>
struct Codec<bool> {
  static void read(const Value& v, bool& out, detail::Reader& r) {
    if (!v.is_boolean()) r.fail_type(v, "a boolean");
    out = v.get<bool>();
  }
  static Value write(bool b) { return b; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string type_name() {
    // Built in two steps: GCC 12 at -O3 warns falsely (-Wrestrict) on `"u" + std::string`.
    std::string name = std::is_signed_v<T> ? "i" : "u";
    name += std::to_string(sizeof(T) * 8);
    return name;
  }
  static void read(const Value& v, T& out, detail::Reader& r) {
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        r.fail("invalid value: integer `" + std::to_string(n) + "`, expected " + type_name());
      }
      out = static_cast<T>(n);
    } else if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      if (!std::is_signed_v<T> || n < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        r.fail("invalid value: integer `" + std::to_string(n) + "`, expected " + type_name());
      }
      out = static_cast<T>(n);
    } else {
      r.fail_type(v, type_name());
    }
  }
  static Value write(T n) { return n; }
};

template <class T>
struct Codec<std::optional<T>> {
  static void read(const Value& v, std::optional<T>& out, detail::Reader& r) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    T inner{};
    Codec<T>::read(v, inner, r);
    out = std::move(inner);
  }
  static Value write(const std::optional<T>& o) { return o ? Codec<T>::write(*o) : Value(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void read(const Value& v, std::vector<T>& out, detail::Reader& r) {
    if (!v.is_array()) r.fail_type(v, "a sequence");
    out.clear();
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      r.push_index(i);
      Codec<T>::read(v[i], out.emplace_back(), r);
      r.pop();
    }
  }
  static Value write(const std::vector<T>& items) {
    Value a = Value::array();
    for (const T& item : items) a.push_back(Codec<T>::write(item));
    return a;
  }
};

template <>
struct Codec<std::filesystem::path> {
  static void read(const Value& v, std::filesystem::path& out, detail::Reader& r) {
    if (!v.is_string()) r.fail_type(v, "path string");
    out = std::filesystem::path(v.get_ref<const std::string&>());
  }
  static Value write(const std::filesystem::path& p) { return p.string(); }
};

// A value kept as it stands (an object whose keys are not fixed, for example).
template <>
struct Codec<Value> {
  static void read(const Value& v, Value& out, detail::Reader&) { out = v; }
  static Value write(const Value& v) { return v; }
};

template <Record R>
struct Codec<R> {
  static void read(const Value& v, R& out, detail::Reader& r) {
    constexpr auto fields = R::json_fields();
    constexpr std::size_t n = detail::field_count<R>();
    const std::string expected = "struct " + std::string(R::json_name);
    if (v.is_object()) {
      r.check_duplicates(fields);
      std::apply([&](const auto&... f) { (read_member(v, f, out, r), ...); }, fields);
    } else if (v.is_array()) {
      const std::size_t len = v.size();
      if (len < detail::min_elements<R>()) {
        r.fail("invalid length " + std::to_string(len) + ", expected " + expected + " with " +
               std::to_string(n) + " element" + (n == 1 ? "" : "s"));
      }
      if (len > n) {
        r.fail("invalid length " + std::to_string(len) + ", expected fewer elements in array");
      }
      std::size_t i = 0;
      std::apply([&](const auto&... f) { (read_element(v, i++, f, out, r), ...); }, fields);
    } else {
      r.fail_type(v, expected);
    }
  }

  static Value write(const R& rec) {
    Value o = Value::object();
    std::apply([&](const auto&... f) { (write_member(o, f, rec), ...); }, R::json_fields());
    return o;
  }

 private:
  template <class M>
  static void read_member(const Value& obj, const Field<R, M>& f, R& out, detail::Reader& r) {
    const auto it = obj.find(f.key);
    if (it == obj.end()) {
      if constexpr (detail::IsOptional<M>::value) {
        (out.*f.member).reset();
        return;
      } else {
        if (f.empty_when_missing) {
          out.*f.member = M{};
          return;
        }
        r.fail("missing field `" + std::string(f.key) + "`");
      }
    }
    r.push_key(f.key);
    Codec<M>::read(*it, out.*f.member, r);
    r.pop();
  }

  template <class M>
  static void read_element(const Value& arr, std::size_t i, const Field<R, M>& f, R& out,
                           detail::Reader& r) {
    if (i >= arr.size()) {
      if constexpr (detail::IsOptional<M>::value) (out.*f.member).reset();
      return;
    }
    r.push_index(i);
    Codec<M>::read(arr[i], out.*f.member, r);
    r.pop();
  }

  template <class M>
  static void write_member(Value& obj, const Field<R, M>& f, const R& rec) {
    if constexpr (detail::IsOptional<M>::value) {
      if (f.omitted_when_none && !(rec.*f.member)) return;
    }
    obj[std::string(f.key)] = Codec<M>::write(rec.*f.member);
  }
};

// Reads a T from a value already parsed (the page's arguments, the broker's answers): a key
// repeated in the original text has already kept its last value. Messages carry no position.
template <class T>
[[nodiscard]] std::expected<T, ReadError> read_value(const Value& v) {
  detail::Reader r(nullptr);
  T out{};
  try {
    Codec<T>::read(v, out, r);
  } catch (const detail::Failure& f) {
    return std::unexpected(ReadError{f.message});
  } catch (const std::bad_alloc&) {
    return std::unexpected(detail::out_of_memory());
  }
  return out;
}

// Reads a T from raw JSON text: one value, white space around it, nothing else (no byte-order
// mark). Messages end with the line and column where reading stopped.
template <class T>
[[nodiscard]] std::expected<T, ReadError> read_text(std::string_view text) {
  try {
    auto parsed = detail::parse_with_duplicates(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // A value read as it stands is handed over, not copied.
    if constexpr (std::is_same_v<T, Value>) return std::move(parsed->value);
    detail::Reader r(&parsed->duplicates);
    T out{};
    try {
      Codec<T>::read(parsed->value, out, r);
    } catch (const detail::Failure& f) {
      return std::unexpected(detail::locate(text, f));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(detail::out_of_memory());
  }
}

// Parses raw JSON text with the same rules as read_text; a repeated key keeps its last value.
[[nodiscard]] std::expected<Value, ReadError> parse_text(std::string_view text);

template <class T>
Value to_value(const T& v) {
  return Codec<T>::write(v);
}

// Two-space indent, one member or element a line, [] and {} when empty, no trailing newline.
// Strings escape only `"`, `\` and characters below U+0020; everything else stays UTF-8.
std::string write_pretty(const Value& v);
// The same escaping with no white space at all.
std::string write_compact(const Value& v);

template <class T>
std::string to_pretty(const T& v) {
  return write_pretty(to_value(v));
}

template <class T>
std::string to_compact(const T& v) {
  return write_compact(to_value(v));
}

}  // namespace kavro::json
