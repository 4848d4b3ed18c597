#include "core/common/json_record.h"

#include <iterator>
#include <new>
#include <unordered_map>

#include <fmt/format.h>

#include "core/common/text.h"

namespace kavro::json {
namespace detail {
namespace {

void append_step(std::string& path, std::string_view key) {
  path.push_back('/');
  for (char c : key) {
    if (c == '~') {
      path += "~0";
    } else if (c == '/') {
      path += "~1";
    } else {
      path.push_back(c);
    }
  }
}

void append_step(std::string& path, std::size_t index) {
  path.push_back('/');
  path += std::to_string(index);
}

// An input iterator over the text that publishes how far the parser has read, so that SAX
// events can be placed in the text.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (cursor_ != nullptr) *cursor_ = p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char** cursor_ = nullptr;
};

// Follows the path of the value being parsed, as the reader's paths are encoded.
class PathTracker {
 public:
  // Called at the start of every value; returns its path.
  const std::string& enter_value() {
    if (!frames_.empty() && !frames_.back().is_object) {
      Frame& f = frames_.back();
      path_.resize(f.base);
      append_step(path_, f.next_index++);
    }
    return path_;
  }
  void open(bool is_object) { frames_.push_back({path_.size(), is_object, 0}); }
  void key(std::string_view k) {
    path_.resize(frames_.back().base);
    append_step(path_, k);
  }
  // Called at the end of a container; returns the container's path.
  const std::string& close() {
    path_.resize(frames_.back().base);
    frames_.pop_back();
    return path_;
  }
  // The path of the innermost open container.
  std::string container_path() const { return path_.substr(0, frames_.back().base); }

 private:
  struct Frame {
    std::size_t base;
    bool is_object;
    std::size_t next_index;
  };
  std::string path_;
  std::vector<Frame> frames_;
};

struct ParseFailure {
  std::size_t offset;
  std::string detail;
};

// Builds the value like nlohmann's own DOM parser, and notes every key that an object repeats.
// Each open object has a hash index of its keys: the ordered object's own lookup is a linear
// scan, which made objects with many keys quadratic.
class DomBuilder {
 public:
  DomBuilder(Value& root, const char* begin, const char* const* cursor)
      : root_(root), begin_(begin), cursor_(cursor) {}

  bool null() { return put(nullptr); }
  bool boolean(bool b) { return put(b); }
  bool number_integer(Value::number_integer_t n) { return put(n); }
  bool number_unsigned(Value::number_unsigned_t n) { return put(n); }
  bool number_float(Value::number_float_t f, const std::string&) { return put(f); }
  bool string(std::string& s) { return put(std::move(s)); }
  bool binary(Value::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Value::object(), true); }
  bool key(std::string& k) {
    tracker_.key(k);
    Open& top = stack_.back();
    auto& members = top.value->get_ref<Value::object_t&>();
    const auto [slot, added] = top.keys.try_emplace(k, members.size());
    if (!added) {
      duplicates[tracker_.container_path()].push_back({std::move(k), offset()});
      slot_ = &(members.begin() + static_cast<std::ptrdiff_t>(slot->second))->second;
      return true;
    }
    // Appended to the ordered object's vector directly: its own insert searches first.
    members.emplace_back(std::move(k), nullptr);
    slot_ = &members.back().second;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array(), false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, column 2:
    // syntax error while parsing value - ..."; keep what comes after the position. It quotes
    // the bytes last read, which need not be UTF-8.
    const auto colon = what.find(": ");
    failure = ParseFailure{
        position,
        text::decode_utf8_lossy(colon == std::string::npos ? what : what.substr(colon + 2))};
    return false;
  }

  Duplicates duplicates;
  std::optional<ParseFailure> failure;

 private:
  struct Open {
    Value* value;
    std::unordered_map<std::string, std::size_t> keys;  // objects only: key to member index
  };

  std::size_t offset() const { return static_cast<std::size_t>(*cursor_ - begin_); }

  bool open(Value v, bool is_object) {
    if (stack_.size() >= kMaxDepth) {
      // The offset is that of the character after the bracket; parse failures count the same.
      failure = ParseFailure{offset(), "recursion limit exceeded"};
      return false;
    }
    Value* placed = place(std::move(v));
    stack_.push_back({placed, {}});
    tracker_.open(is_object);
    return true;
  }
  bool close() {
    stack_.pop_back();
    tracker_.close();
    return true;
  }

  Value* place(Value v) {
    tracker_.enter_value();
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back().value;
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(Value v) {
    place(std::move(v));
    return true;
  }

  Value& root_;
  const char* begin_;
  const char* const* cursor_;
  std::vector<Open> stack_;
  Value* slot_ = nullptr;
  PathTracker tracker_;
};

// Finds where the value at `target` ends in the text: the offset just after it.
class EndFinder {
 public:
  EndFinder(std::string target, const char* begin, const char* const* cursor)
      : target_(std::move(target)), begin_(begin), cursor_(cursor) {}

  bool null() { return scalar(false); }
  bool boolean(bool) { return scalar(false); }
  bool number_integer(Value::number_integer_t) { return scalar(true); }
  bool number_unsigned(Value::number_unsigned_t) { return scalar(true); }
  bool number_float(Value::number_float_t, const std::string&) { return scalar(true); }
  bool string(std::string&) { return scalar(false); }
  bool binary(Value::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(std::string& k) {
    tracker_.key(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  std::optional<std::size_t> found;

 private:
  std::size_t offset() const { return static_cast<std::size_t>(*cursor_ - begin_); }

  bool scalar(bool is_number) {
    if (tracker_.enter_value() != target_) return true;
    std::size_t at = offset();
    // A number is known to have ended only once the character after it was read.
    if (is_number && at > 0) {
      const char last = begin_[at - 1];
      if (!(last >= '0' && last <= '9')) --at;
    }
    found = at;
    return false;
  }
  bool open(bool is_object) {
    tracker_.enter_value();
    tracker_.open(is_object);
    return true;
  }
  bool close() {
    if (tracker_.close() != target_) return true;
    found = offset();
    return false;
  }

  std::string target_;
  const char* begin_;
  const char* const* cursor_;
  PathTracker tracker_;
};

std::string at_position(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, offset - line_start);
}

bool has_byte_order_mark(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF");
}

}  // namespace

std::string encode_path(const std::vector<PathStep>& steps) {
  std::string path;
  for (const PathStep& s : steps) {
    if (s.is_index) {
      append_step(path, s.index);
    } else {
      append_step(path, s.key);
    }
  }
  return path;
}

std::string describe_unexpected(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Value::value_t::string:
      return "string " + text::debug_quote(v.get_ref<const std::string&>());
    case Value::value_t::object:
      return "map";
    case Value::value_t::array:
      return "sequence";
    default:
      return "unexpected value";
  }
}

void Reader::fail(std::string message) const {
  throw Failure{std::move(message), encode_path(path_), std::nullopt};
}

void Reader::fail_type(const Value& v, std::string_view expected) const {
  fail(fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected));
}

std::expected<ParsedText, ReadError> parse_with_duplicates(std::string_view text) {
  if (has_byte_order_mark(text)) {
    return std::unexpected(ReadError{"expected value" + at_position(text, 1)});
  }
  ParsedText parsed;
  const char* cursor = text.data();
  DomBuilder builder(parsed.value, text.data(), &cursor);
  CountingIterator first(text.data(), &cursor);
  CountingIterator last(text.data() + text.size(), nullptr);
  bool ok = false;
  try {
    ok = Value::sax_parse(first, last, &builder);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  } catch (const std::exception& e) {
    // The parser only throws for input it cannot represent; report it as a parse failure.
    return std::unexpected(
        ReadError{text::decode_utf8_lossy(e.what()) +
                  at_position(text, static_cast<std::size_t>(cursor - text.data()))});
  }
  if (!ok) {
    if (builder.failure) {
      // nlohmann counts the character that failed; report the bytes read before it.
      const std::size_t at = builder.failure->offset > 0 ? builder.failure->offset - 1 : 0;
      return std::unexpected(ReadError{builder.failure->detail + at_position(text, at + 1)});
    }
    return std::unexpected(ReadError{"invalid JSON" + at_position(text, 0)});
  }
  parsed.duplicates = std::move(builder.duplicates);
  return parsed;
}

ReadError out_of_memory() {
  return ReadError{"out of memory while reading JSON"};
}

void release(Value& v) noexcept {
  if (v.is_array()) {
    auto& items = v.get_ref<Value::array_t&>();
    for (Value& item : items) release(item);
    items.clear();
  } else if (v.is_object()) {
    auto& members = v.get_ref<Value::object_t&>();
    for (auto& member : members) release(member.second);
    members.clear();
  }
}

ReadError locate(std::string_view text, const Failure& failure) {
  std::size_t offset = 0;
  if (failure.offset) {
    offset = *failure.offset;
  } else {
    const char* cursor = text.data();
    EndFinder finder(failure.path, text.data(), &cursor);
    CountingIterator first(text.data(), &cursor);
    CountingIterator last(text.data() + text.size(), nullptr);
    try {
      Value::sax_parse(first, last, &finder);
    } catch (const std::exception&) {
    }
    offset = finder.found.value_or(text.size());
  }
  return ReadError{failure.message + at_position(text, offset)};
}

}  // namespace detail

std::expected<Value, ReadError> parse_text(std::string_view text) {
  try {
    auto parsed = detail::parse_with_duplicates(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return std::move(parsed->value);
  } catch (const std::bad_alloc&) {
    return std::unexpected(detail::out_of_memory());
  }
}

std::string write_pretty(const Value& v) {
  return v.dump(2, ' ', false, Value::error_handler_t::replace);
}

std::string write_compact(const Value& v) {
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace kavro::json
