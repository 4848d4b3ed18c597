/*
 * Checks that one field list per record drives reading, writing and error texts. Calls to
 * read_text pass through the parser, the repeated-key lookup, the typed codecs and the step that
 * turns a failure into a line and column; read_value starts after parsing and shows what is left
 * without raw text. Many messages are compared whole, so editing a JSON literal, even its
 * indentation, can move the expected position. The later tests turn to damaged, deeply nested and
 * very large inputs.
 */
#include "core/common/json_record.h"

#include <iterator>
#include <random>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/common/text.h"

namespace kavro::json {
namespace {

struct Inner {
  std::string version;
  std::string sha256;
  static constexpr std::string_view json_name = "Inner";
  static constexpr auto json_fields() {
    return std::tuple{field("version", &Inner::version), field("sha256", &Inner::sha256)};
  }
};

// Declaration order fixes the array positions: counting from 0, seq is element 3, inner 4 and list
// 5. Without json_min_elements the array form needs all six, so an absent seq or inner has to be
// given there as null.
struct Sample {
  std::string name;
  std::uint32_t size = 0;
  bool flag = false;
  std::optional<std::uint64_t> seq;
  std::optional<Inner> inner;
  std::vector<std::uint32_t> list;
  static constexpr std::string_view json_name = "Sample";
  static constexpr auto json_fields() {
    return std::tuple{field("name", &Sample::name),   field("size", &Sample::size),
                      field("flag", &Sample::flag),   field("seq", &Sample::seq),
                      field("inner", &Sample::inner), field("list", &Sample::list)};
  }
};

struct Trailing {
  std::string a;
  std::optional<std::string> b;
  static constexpr std::string_view json_name = "Trailing";
  static constexpr std::size_t json_min_elements = 1;
  static constexpr auto json_fields() {
    return std::tuple{field("a", &Trailing::a), field_omitted_when_none("b", &Trailing::b)};
  }
};

template <class T>
std::string message_of(const std::expected<T, ReadError>& r) {
  // error() may only be called when there is no value, so a successful read gives an empty string
  // instead.
  return r ? std::string() : r.error().message;
}

TEST(JsonRecord, ReadsObjectAndArrayForms) {
  const auto obj = read_text<Sample>(
      R"({"size": 7, "name": "x", "flag": true, "unknown": {"deep": [1]}, "list": [1, 2],
          "inner": {"version": "v1", "sha256": "ab"}})");
  ASSERT_TRUE(obj) << obj.error().message;
  EXPECT_EQ(obj->name, "x");
  EXPECT_EQ(obj->size, 7u);
  EXPECT_FALSE(obj->seq);
  ASSERT_TRUE(obj->inner);
  EXPECT_EQ(obj->inner->version, "v1");
  EXPECT_EQ(obj->list, (std::vector<std::uint32_t>{1, 2}));

  // 18446744073709551615 is the largest u64; it fits because the integer codec compares unsigned
  // numbers as uint64_t before it tries int64_t. The nested ["v", "s"] shows that a record inside
  // an array may take the array form too.
  const auto arr = read_text<Sample>(R"(["x", 7, false, 18446744073709551615, ["v", "s"], []])");
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(*arr->seq, 18446744073709551615ull);
  EXPECT_EQ(arr->inner->sha256, "s");

  const auto nulls = read_value<Sample>(
      Value::parse(R"({"name": "x", "size": 1, "flag": false, "seq": null, "inner": null,
                       "list": []})"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->seq);
  EXPECT_FALSE(nulls->inner);
}

TEST(JsonRecord, ErrorTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The column is that of the last byte of the refused value: `-1` fills columns 23 and 24 and
  // gives 24. A missing field has no value of its own, so it points at the closing brace of its
  // object, 37; a repeated key points at the closing quote of its second appearance, 20.
  // 4294967296 is one above the u32 maximum.
  const Case cases[] = {
      {R"({"size": 1, "flag": true, "list": []})", "missing field `name` at line 1 column 37"},
      {R"({"name": "a", "name": "b", "size": 1, "flag": true, "list": []})",
       "duplicate field `name` at line 1 column 20"},
      {R"({"name": 5, "size": 1, "flag": true, "list": []})",
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"name": "a", "size": -1, "flag": true, "list": []})",
       "invalid value: integer `-1`, expected u32 at line 1 column 24"},
      {R"({"name": "a", "size": 4294967296, "flag": true, "list": []})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 32"},
      {R"({"name": "a", "size": 2.5, "flag": true, "list": []})",
       "invalid type: floating point `2.5`, expected u32 at line 1 column 25"},
      {R"({"name": "a", "size": 1, "flag": "yes", "list": []})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 38"},
      {R"({"name": "a", "size": 1, "flag": true, "list": {}})",
       "invalid type: map, expected a sequence at line 1 column 49"},
      {"{\"name\": \"a\", \"size\": 1, \"flag\": true, \"list\": [],\n \"inner\": [\"v\"]}",
       "invalid length 1, expected struct Inner with 2 elements at line 2 column 15"},
      {R"({"name": "a", "size": 1, "flag": true, "list": [], "inner": ["v", "s", "t"]})",
       "invalid length 3, expected fewer elements in array at line 1 column 75"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    const auto r = read_text<Sample>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(JsonRecord, DuplicatesOutsideTheFieldsAndFromValuesAreAccepted) {
  // The repeated `x` is not among the record's field keys, which are all that check_duplicates
  // compares repeats with, so it passes.
  const auto unknown_twice =
      read_text<Sample>(R"({"x": 1, "x": 2, "name": "a", "size": 1, "flag": true, "list": []})");
  EXPECT_TRUE(unknown_twice);
  // A parsed value has already kept the last of a repeated key.
  const auto last = read_value<Sample>(
      Value::parse(R"({"name": "a", "name": "b", "size": 1, "flag": true, "list": []})"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->name, "b");
  // Repeats are looked up by the path of their object, so the one in element 1 is not charged to
  // element 0. Column 41 counts the ten spaces that indent the second line of the literal.
  const auto nested = read_text<std::vector<Sample>>(
      R"([{"name": "a", "size": 1, "flag": true, "list": []},
          {"name": "a", "size": 1, "size": 2, "flag": true, "list": []}])");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message, "duplicate field `size` at line 2 column 41");
}

TEST(JsonRecord, MalformedTextAndTrailingCharacters) {
  const char* bad[] = {"", "{", "[1,]", R"({"a" 1})", "{} x", "nul", "\"\\x\"", "01"};
  for (const char* t : bad) {
    const auto r = read_text<Value>(t);
    ASSERT_FALSE(r) << t;
    EXPECT_NE(r.error().message.find(" at line 1 column "), std::string::npos) << r.error().message;
  }
  EXPECT_TRUE(read_text<Value>(" \n[1] \n"));
}

TEST(JsonRecord, ArrayFormWithOptionalTrailingField) {
  EXPECT_TRUE(read_text<Trailing>(R"(["a"])"));
  // The length is checked against the minimum of 1, while the message states the full field count,
  // 2.
  EXPECT_EQ(read_text<Trailing>(R"([])").error().message,
            "invalid length 0, expected struct Trailing with 2 elements at line 1 column 2");
  EXPECT_EQ(to_compact(Trailing{"a", std::nullopt}), R"({"a":"a"})");
  EXPECT_EQ(to_compact(Trailing{"a", "b"}), R"({"a":"a","b":"b"})");
}

// The missing-key rule belongs to the object form alone: read_member puts an empty list in place,
// but the array form has no keys and, without json_min_elements, still needs both elements.
struct WithList {
  std::string name;
  std::vector<std::string> items;
  static constexpr std::string_view json_name = "WithList";
  static constexpr auto json_fields() {
    return std::tuple{field("name", &WithList::name),
                      field_empty_when_missing("items", &WithList::items)};
  }
};

TEST(JsonRecord, FieldEmptyWhenMissing) {
  const auto missing = read_text<WithList>(R"({"name": "a"})");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->items.empty());
  EXPECT_EQ(read_text<WithList>(R"({"name": "a", "items": ["x"]})")->items,
            std::vector<std::string>{"x"});
  EXPECT_EQ(read_text<WithList>(R"({"name": "a", "items": null})").error().message,
            "invalid type: null, expected a sequence at line 1 column 27");
  EXPECT_EQ(read_text<WithList>(R"(["a"])").error().message,
            "invalid length 1, expected struct WithList with 2 elements at line 1 column 5");
  EXPECT_EQ(to_compact(WithList{"a", {}}), R"({"name":"a","items":[]})");
}

TEST(JsonRecord, Writers) {
  // The name mixes what must be escaped (quote, backslash, U+0001) with what must pass through
  // unchanged: U+007F, a two-byte UTF-8 character and the slash.
  Sample s{"n\"\\\x01\x7f\xC3\xA9/", 3, true, std::nullopt, Inner{"v", "h"}, {}};
  EXPECT_EQ(to_compact(s),
            "{\"name\":\"n\\\"\\\\\\u0001\x7f\xC3\xA9/\",\"size\":3,\"flag\":true,\"seq\":null,"
            "\"inner\":{\"version\":\"v\",\"sha256\":\"h\"},\"list\":[]}");
  EXPECT_EQ(to_pretty(s),
            "{\n"
            "  \"name\": \"n\\\"\\\\\\u0001\x7f\xC3\xA9/\",\n"
            "  \"size\": 3,\n"
            "  \"flag\": true,\n"
            "  \"seq\": null,\n"
            "  \"inner\": {\n"
            "    \"version\": \"v\",\n"
            "    \"sha256\": \"h\"\n"
            "  },\n"
            "  \"list\": []\n"
            "}");
  EXPECT_EQ(write_pretty(Value::array()), "[]");
  EXPECT_EQ(write_compact(Value("\b\t\n\f\r\x1f")), R"("\b\t\n\f\r\u001f")");
  const auto back = read_text<Sample>(to_pretty(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, s.name);
}

// Truncated and mutated inputs give an error value, never a crash or an escaping exception.
TEST(JsonRecord, TruncatedAndMutatedInputs) {
  const std::string good =
      R"([{"name": "a\u00e9", "size": 1, "flag": true, "seq": 5, "inner": ["v", "s"],
          "list": [1, 2, 3]}, ["b", 2, false, null, null, []]])";
  ASSERT_TRUE(read_text<std::vector<Sample>>(good));
  // Every proper prefix lacks the outer closing bracket, so none can read, from the empty text at
  // n = 0 onwards.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(read_text<std::vector<Sample>>(good.substr(0, n))) << n;
  }
  // The fixed seed gives the same 5000 mutants on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  const char alphabet[] = "{}[],:\"\\0123456789.-eE tfn\xC3\xFF";
  for (int i = 0; i < 5000; ++i) {
    std::string m = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // Four edits remove at most four bytes from a text of over a hundred, so m.size() is never
      // zero here.
      const std::size_t at = rng() % m.size();
      switch (rng() % 3) {
        case 0:
          m[at] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          m.erase(at, 1);
          break;
        default:
          m.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
          break;
      }
    }
    EXPECT_TRUE(text::is_valid_utf8(message_of(read_text<std::vector<Sample>>(m))));
    EXPECT_TRUE(text::is_valid_utf8(message_of(read_text<Value>(m))));
  }
}

TEST(JsonRecord, InvalidBytesAreQuotedAsValidText) {
  // 0xFF can occur nowhere in UTF-8, and 0xC3 opens a two-byte sequence that the quote after it
  // cannot finish.
  const auto r = read_text<Value>("[\"a\xFF\xC3\"]");
  ASSERT_FALSE(r);
  EXPECT_TRUE(text::is_valid_utf8(r.error().message)) << r.error().message;
  // These three bytes are U+FFFD, the replacement character.
  EXPECT_NE(r.error().message.find("\xEF\xBF\xBD"), std::string::npos) << r.error().message;
}

TEST(JsonRecord, NestingDepthIsLimited) {
  const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string t;
    for (std::size_t i = 0; i < depth; ++i) t += open;
    t += "1";
    for (std::size_t i = 0; i < depth; ++i) t += close;
    return t;
  };
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // none when the text reads
  };
  // Depth counts arrays and objects together, so 32 mixed pairs make 64. Each object level opens
  // with five characters, so the 65th brace sits at 64 * 5 + 1 = 321. The unclosed text must fail
  // at its 65th bracket, before 30 million levels could exhaust the stack.
  const Case cases[] = {
      {"64 arrays", nested(64, "[", "]"), nullptr},
      {"64 objects", nested(64, R"({"k":)", "}"), nullptr},
      {"65 arrays", nested(65, "[", "]"), "recursion limit exceeded at line 1 column 65"},
      {"65 objects", nested(65, R"({"k":)", "}"), "recursion limit exceeded at line 1 column 321"},
      {"64 mixed", nested(32, R"([{"k":)", "}]"), nullptr},
      {"millions unclosed", std::string(30'000'000, '['),
       "recursion limit exceeded at line 1 column 65"},
  };
  for (const Case& c : cases) {
    const auto r = read_text<Value>(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << message_of(r);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

// Objects with very many keys: the last of a repeated key is kept, order is the text's, and a
// repeated field is still found among many repeated unknown keys.
TEST(JsonRecord, ObjectsWithManyKeys) {
  constexpr int kKeys = 100'000;
  std::string many = R"({"name": "a", "size": 1, "flag": true, "list": [])";
  // Each of the 50,000 keys appears twice: k0 gets 0, then 50000.
  for (int i = 0; i < kKeys; ++i) many += fmt::format(R"(, "k{}": {})", i % (kKeys / 2), i);
  const auto parsed = parse_text(many + "}");
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 4u + kKeys / 2);
  EXPECT_EQ(parsed->begin().key(), "name");
  EXPECT_EQ((*parsed)["k0"], kKeys / 2);
  // A repeat replaces the value and adds no entry, so the last key is still k49999.
  EXPECT_EQ(std::prev(parsed->end()).key(), fmt::format("k{}", kKeys / 2 - 1));
  EXPECT_TRUE(read_text<Sample>(many + "}"));
  // The second `size` follows 50,000 repeats of unknown keys, which the lookup has to pass over to
  // find it.
  const auto repeated = read_text<Sample>(many + R"(, "size": 2})");
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(repeated.error().message.starts_with("duplicate field `size` at line 1 column "))
      << repeated.error().message;
}

}  // namespace
}  // namespace kavro::json
