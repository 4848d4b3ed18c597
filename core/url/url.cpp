#include "core/url/url.h"

#include <algorithm>
#include <cstddef>

#include "core/common/text.h"
#include "core/url/percent_encode.h"

namespace kavro::url {
namespace {

constexpr int kEof = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// The default port of a special scheme, -1 for file (special, with no port); none for a scheme
// that is not special.
std::optional<int> special_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "file") return -1;
  return std::nullopt;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_single_dot(std::string_view s) {
  return s == "." || text::equals_ignore_ascii_case(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  return s == ".." || text::equals_ignore_ascii_case(s, ".%2e") ||
         text::equals_ignore_ascii_case(s, "%2e.") || text::equals_ignore_ascii_case(s, "%2e%2e");
}

// Valid UTF-8 without the leading and trailing C0 controls and spaces, and without any tab or
// newline.
std::string prepare(std::string_view raw) {
  const std::string utf8 = text::decode_utf8_lossy(raw);
  std::string_view s = utf8;
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

enum class State {
  kSchemeStart,
  kScheme,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kPathOrAuthority,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

class Parser {
 public:
  explicit Parser(std::string input) : in_(std::move(input)) {}

  [[nodiscard]] std::expected<Url, ParseError> run() {
    const auto n = static_cast<std::ptrdiff_t>(in_.size());
    for (p_ = 0;; ++p_) {
      const int c = p_ < n ? static_cast<unsigned char>(in_[p_]) : kEof;
      if (auto failed = step(c)) return std::unexpected(*failed);
      if (p_ >= n) break;
    }
    return std::move(url_);
  }

 private:
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next < in_.size() ? std::string_view(in_).substr(next) : std::string_view();
  }

  // True for the code points that end an authority, a host or a port.
  bool ends_authority(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
  }

  bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }

  void shorten_path() {
    std::string& path = url_.path;
    if (url_.scheme == "file" && path.size() == 3 && is_alpha(path[1]) && path[2] == ':') return;
    if (!path.empty()) path.erase(path.rfind('/'));
  }

  std::optional<ParseError> parse_host_into_url(std::string_view text) {
    auto host = parse_host(text, !special_);
    if (!host) return ParseError::kInvalidHost;
    url_.host = std::move(*host);
    return std::nullopt;
  }

  // The current byte and those after it up to the next of `stops` (or the end), with the
  // pointer moved to the last of them: a state takes a run of ordinary bytes in one step.
  std::string_view take_run(std::string_view stops) {
    const auto start = static_cast<std::size_t>(p_);
    const std::size_t end = std::min(in_.find_first_of(stops, start + 1), in_.size());
    p_ = static_cast<std::ptrdiff_t>(end) - 1;
    return std::string_view(in_).substr(start, end - start);
  }

  std::string_view authority_stops() const { return special_ ? "@/?#\\" : "@/?#"; }

  // Moves to `next`, where `c` is read again.
  void reconsume_in(State next) {
    state_ = next;
    --p_;
  }

  // "?" starts the query and "#" the fragment; false for any other `c`.
  bool begin_query_or_fragment(int c) {
    if (c == '?') {
      url_.query.emplace();
      state_ = State::kQuery;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::kFragment;
    } else {
      return false;
    }
    return true;
  }

  std::optional<ParseError> step(int c);

  std::string in_;
  std::ptrdiff_t p_ = 0;
  Url url_;
  State state_ = State::kSchemeStart;
  std::string buffer_;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

std::optional<ParseError> Parser::step(int c) {
  switch (state_) {
    case State::kSchemeStart:
      // Without a base URL, a text that does not start with a scheme is no URL.
      if (!is_alpha(c)) return ParseError::kMissingScheme;
      buffer_.push_back(text::ascii_lower(static_cast<char>(c)));
      state_ = State::kScheme;
      return std::nullopt;

    case State::kScheme:
      if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer_.push_back(text::ascii_lower(static_cast<char>(c)));
        return std::nullopt;
      }
      if (c != ':') return ParseError::kMissingScheme;
      url_.scheme = std::move(buffer_);
      buffer_.clear();
      special_ = special_default_port(url_.scheme).has_value();
      if (url_.scheme == "file") {
        state_ = State::kFile;
      } else if (special_) {
        state_ = State::kSpecialAuthoritySlashes;
      } else if (remaining().starts_with('/')) {
        state_ = State::kPathOrAuthority;
        ++p_;
      } else {
        url_.opaque_path = true;
        state_ = State::kOpaquePath;
      }
      return std::nullopt;

    case State::kSpecialAuthoritySlashes:
      state_ = State::kSpecialAuthorityIgnoreSlashes;
      if (c == '/' && remaining().starts_with('/')) {
        ++p_;
      } else {
        --p_;
      }
      return std::nullopt;

    case State::kSpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') reconsume_in(State::kAuthority);
      return std::nullopt;

    case State::kPathOrAuthority:
      if (c == '/') {
        state_ = State::kAuthority;
      } else {
        reconsume_in(State::kPath);
      }
      return std::nullopt;

    case State::kAuthority:
      if (c == '@') {
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (char b : buffer_) {
          if (b == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          append_percent_encoded(password_token_seen_ ? url_.password : url_.username, b,
                                 in_userinfo_set);
        }
        buffer_.clear();
      } else if (ends_authority(c)) {
        if (at_sign_seen_ && buffer_.empty()) return ParseError::kMissingHost;
        p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::kHost;
      } else {
        buffer_ += take_run(authority_stops());
      }
      return std::nullopt;

    case State::kHost:
      if (c == ':' && !inside_brackets_) {
        if (buffer_.empty()) return ParseError::kMissingHost;
        if (auto failed = parse_host_into_url(buffer_)) return failed;
        buffer_.clear();
        state_ = State::kPort;
      } else if (ends_authority(c)) {
        --p_;
        if (special_ && buffer_.empty()) return ParseError::kMissingHost;
        if (auto failed = parse_host_into_url(buffer_)) return failed;
        buffer_.clear();
        state_ = State::kPathStart;
      } else if (c == '[' || c == ']') {
        inside_brackets_ = c == '[';
        buffer_.push_back(static_cast<char>(c));
      } else {
        buffer_ += take_run(special_ ? ":/?#[]\\" : ":/?#[]");
      }
      return std::nullopt;

    case State::kPort:
      if (is_digit(c)) {
        buffer_.push_back(static_cast<char>(c));
        return std::nullopt;
      }
      if (!ends_authority(c)) return ParseError::kInvalidPort;
      if (!buffer_.empty()) {
        long port = 0;
        for (char d : buffer_) {
          port = port * 10 + (d - '0');
          if (port > 65535) return ParseError::kInvalidPort;
        }
        if (port == special_default_port(url_.scheme)) {
          url_.port.reset();
        } else {
          url_.port = static_cast<std::uint16_t>(port);
        }
        buffer_.clear();
      }
      reconsume_in(State::kPathStart);
      return std::nullopt;

    case State::kFile:
      url_.host = Host{};
      if (c == '/' || c == '\\') {
        state_ = State::kFileSlash;
      } else {
        reconsume_in(State::kPath);
      }
      return std::nullopt;

    case State::kFileSlash:
      if (c == '/' || c == '\\') {
        state_ = State::kFileHost;
      } else {
        reconsume_in(State::kPath);
      }
      return std::nullopt;

    case State::kFileHost:
      if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
        buffer_.push_back(static_cast<char>(c));
        return std::nullopt;
      }
      --p_;
      if (is_windows_drive_letter(buffer_)) {
        // "file://C:/x" names a drive, not a host: the buffer goes on into the path.
        state_ = State::kPath;
      } else if (buffer_.empty()) {
        url_.host = Host{};
        state_ = State::kPathStart;
      } else {
        if (auto failed = parse_host_into_url(buffer_)) return failed;
        if (url_.host->serialized == "localhost") url_.host = Host{};
        buffer_.clear();
        state_ = State::kPathStart;
      }
      return std::nullopt;

    case State::kPathStart:
      if (special_) {
        state_ = State::kPath;
        if (c != '/' && c != '\\') --p_;
      } else if (!begin_query_or_fragment(c) && c != kEof) {
        state_ = State::kPath;
        if (c != '/') --p_;
      }
      return std::nullopt;

    case State::kPath:
      if (c == kEof || is_slash(c) || c == '?' || c == '#') {
        const bool slash = is_slash(c);
        if (is_double_dot(buffer_)) {
          shorten_path();
          if (!slash) url_.path.push_back('/');
        } else if (is_single_dot(buffer_)) {
          if (!slash) url_.path.push_back('/');
        } else {
          if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) {
            buffer_[1] = ':';
          }
          url_.path.push_back('/');
          url_.path += buffer_;
        }
        buffer_.clear();
        begin_query_or_fragment(c);
      } else {
        append_percent_encoded(buffer_, take_run(special_ ? "/?#\\" : "/?#"), in_path_set);
      }
      return std::nullopt;

    case State::kOpaquePath:
      if (begin_query_or_fragment(c) || c == kEof) return std::nullopt;
      if (c == ' ') {
        // A space just before the query or fragment is encoded so that it survives a
        // round trip; the input was trimmed, so it cannot end the text.
        const std::string_view rest = remaining();
        url_.path += rest.starts_with('?') || rest.starts_with('#') ? "%20" : " ";
      } else {
        append_percent_encoded(url_.path, take_run("?# "), in_c0_control_set);
      }
      return std::nullopt;

    case State::kQuery:
      if (c == '#') {
        begin_query_or_fragment(c);
      } else if (c != kEof) {
        append_percent_encoded(*url_.query, take_run("#"),
                               special_ ? in_special_query_set : in_query_set);
      }
      return std::nullopt;

    case State::kFragment:
      if (c != kEof) append_percent_encoded(*url_.fragment, take_run({}), in_fragment_set);
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string_view describe(ParseError error) {
  switch (error) {
    case ParseError::kMissingScheme:
      return "missing scheme";
    case ParseError::kMissingHost:
      return "missing host";
    case ParseError::kInvalidHost:
      return "invalid host";
    case ParseError::kInvalidPort:
      return "invalid port";
  }
  return "invalid URL";
}

bool Url::is_special() const {
  return special_default_port(scheme).has_value();
}

std::string Url::href() const {
  std::string out = protocol();
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += host_port();
  } else if (!opaque_path && path.starts_with("//")) {
    // Without this, a path starting with an empty segment would read back as a host.
    out += "/.";
  }
  out += path;
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::string Url::protocol() const {
  return scheme + ":";
}

std::string Url::host_port() const {
  std::string out = hostname();
  if (host && port) {
    out.push_back(':');
    out += std::to_string(*port);
  }
  return out;
}

std::string Url::hostname() const {
  return host ? host->serialized : std::string();
}

std::string Url::port_text() const {
  return port ? std::to_string(*port) : std::string();
}

namespace {

// `part` after `mark`, or "" when it is absent or empty.
std::string marked(char mark, const std::optional<std::string>& part) {
  std::string out;
  if (part && !part->empty()) {
    out.push_back(mark);
    out += *part;
  }
  return out;
}

}  // namespace

std::string Url::search() const {
  return marked('?', query);
}

std::string Url::hash() const {
  return marked('#', fragment);
}

std::expected<Url, ParseError> parse(std::string_view input) {
  return Parser(prepare(input)).run();
}

}  // namespace kavro::url
