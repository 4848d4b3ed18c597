#include "core/url/url.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavro::url {
namespace {

const std::filesystem::path kTestData = KAVRO_TESTDATA_DIR "/url/urltestdata.json";

// The shared conformance cases that parse without a base URL.
std::vector<nlohmann::json> load_absolute_cases() {
  std::ifstream file(kTestData);
  const auto all = nlohmann::json::parse(file);
  std::vector<nlohmann::json> cases;
  for (const auto& c : all) {
    if (c.is_object() && c.contains("base") && c["base"].is_null()) cases.push_back(c);
  }
  return cases;
}

TEST(UrlConformance, EveryCaseWithoutBase) {
  if (!std::filesystem::exists(kTestData)) {
    // A continuous-integration run must not pass by finding no cases.
    if (std::getenv("CI") != nullptr) FAIL() << "no " << kTestData;
    GTEST_SKIP() << "no " << kTestData;
  }
  const auto cases = load_absolute_cases();
  ASSERT_EQ(cases.size(), 541u);
  for (const auto& c : cases) {
    const std::string input = c["input"];
    SCOPED_TRACE("input " + nlohmann::json(input).dump());
    const auto url = parse(input);
    if (c.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "failed: " << describe(url.error());
      continue;
    }
    EXPECT_EQ(url->href(), c["href"]);
    EXPECT_EQ(url->protocol(), c["protocol"]);
    EXPECT_EQ(url->username, c["username"]);
    EXPECT_EQ(url->password, c["password"]);
    EXPECT_EQ(url->host_port(), c["host"]);
    EXPECT_EQ(url->hostname(), c["hostname"]);
    EXPECT_EQ(url->port_text(), c["port"]);
    EXPECT_EQ(url->pathname(), c["pathname"]);
    EXPECT_EQ(url->search(), c["search"]);
    EXPECT_EQ(url->hash(), c["hash"]);
  }
}

TEST(UrlParse, FailuresSayWhy) {
  struct Case {
    std::string_view input;
    ParseError error;
  };
  const Case cases[] = {
      {"", ParseError::kMissingScheme},
      {"example.com/path", ParseError::kMissingScheme},
      {"1http://x", ParseError::kMissingScheme},
      {"ht tp://x", ParseError::kMissingScheme},
      {"https://", ParseError::kMissingHost},
      {"https://user@/", ParseError::kMissingHost},
      {"https://:443", ParseError::kMissingHost},
      {"https://exa mple.com", ParseError::kInvalidHost},
      {"https://[::1", ParseError::kInvalidHost},
      {"https://1.2.3.256", ParseError::kInvalidHost},
      {"https://x:65536", ParseError::kInvalidPort},
      {"https://x:99999999999999999999", ParseError::kInvalidPort},
      {"https://x:8o", ParseError::kInvalidPort},
  };
  for (const auto& c : cases) {
    const auto url = parse(c.input);
    ASSERT_FALSE(url.has_value()) << c.input;
    EXPECT_EQ(url.error(), c.error) << c.input << ": " << describe(url.error());
  }
}

TEST(UrlParse, HostKindsAndDefaultPorts) {
  struct Case {
    std::string_view input;
    HostKind kind;
    std::string_view host;  // the API's `host`, with the port
  };
  const Case cases[] = {
      {"https://LocalHost:443/", HostKind::kDomain, "localhost"},
      {"http://localhost:8080", HostKind::kDomain, "localhost:8080"},
      {"http://0x7f.1/", HostKind::kIpv4, "127.0.0.1"},
      {"http://[0:0::1]:80/", HostKind::kIpv6, "[::1]"},
      {"divuvuzoz://Open/x", HostKind::kOpaque, "Open"},
      {"file:///C:/x", HostKind::kEmpty, ""},
      {"http://bücher.example/", HostKind::kDomain, "xn--bcher-kva.example"},
  };
  for (const auto& c : cases) {
    const auto url = parse(c.input);
    ASSERT_TRUE(url.has_value()) << c.input;
    ASSERT_TRUE(url->host.has_value()) << c.input;
    EXPECT_EQ(url->host->kind, c.kind) << c.input;
    EXPECT_EQ(url->host_port(), c.host) << c.input;
  }
}

TEST(UrlParse, InvalidUtf8ReadsAsReplacementCharacter) {
  const auto url = parse(
      "sc:a\xff"
      "b?\xc3#\xe2\x82");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "sc:a%EF%BF%BDb?%EF%BF%BD#%EF%BF%BD");
}

// Random and mutated inputs: the parser must not crash, and what it serialises must parse back
// to the same URL.
TEST(UrlFuzz, SerialisationParsesToItself) {
  std::vector<std::string> seeds = {
      "https://user:pa%20ss@Example.COM:8443/a/./b/../c?q=1&r#frag",
      "http://[1:0:0:0:0:0:0:1]/",
      "http://0300.0xa8.1.1/",
      "file:///C|/dir/../file",
      "file://host/share",
      "web+demo:/.//not-a-host/",
      "sc:opaque path ?q#f",
      "divuvuzoz://open?code=AB-CD#ABCDEFGH12345678",
      "ws://h/%2e%2E/x",
      "foo://h:0/",
      "http://xn--bcher-kva.example/",
      "http://bücher.example/ä?ä#ä",
      "sc://@/",
      "sc:/a/..//b",
  };
  if (std::filesystem::exists(kTestData)) {
    for (const auto& c : load_absolute_cases()) seeds.push_back(c["input"]);
  }
  static constexpr std::string_view kAlphabet =
      "aZ09:/\\?#@[]%.+-_ \t\n|^<>\"'`{}~!$&()*,;=\x01\x7f\xc3\xa4\xe2\x80\x8b\xef\xbc\x8e";
  std::mt19937 rng(20240611);
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  int parsed = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string input;
    if (round % 4 == 0) {
      const std::size_t length = pick(24);
      input = pick(2) ? "http://" : "x:";
      for (std::size_t i = 0; i < length; ++i) input.push_back(kAlphabet[pick(kAlphabet.size())]);
    } else {
      input = seeds[pick(seeds.size())];
      for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
        const std::size_t at = input.empty() ? 0 : pick(input.size());
        const char c = kAlphabet[pick(kAlphabet.size())];
        switch (pick(3)) {
          case 0:
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), c);
            break;
          case 1:
            if (!input.empty()) input[at] = c;
            break;
          default:
            if (!input.empty()) input.erase(at, 1);
            break;
        }
      }
    }
    const auto url = parse(input);
    if (!url) continue;
    ++parsed;
    const std::string href = url->href();
    const auto again = parse(href);
    ASSERT_TRUE(again.has_value()) << "input " << nlohmann::json(input).dump() << " gave " << href;
    EXPECT_EQ(again->href(), href) << "input " << nlohmann::json(input).dump();
    EXPECT_TRUE(*again == *url) << "input " << nlohmann::json(input).dump();
  }
  EXPECT_GT(parsed, 1000);
}

}  // namespace
}  // namespace kavro::url
