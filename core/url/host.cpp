/*
 * Sorts a host string into its kind and rewrites it in one normal form, so that different
 * spellings of an address compare equal. parse_host() drives everything: brackets lead to the IPv6
 * parser, opaque hosts are only percent-encoded, and the rest is decoded, passed through ICU and
 * then tested for being an IPv4 address. That last test must follow ICU, which can map other
 * characters to ASCII digits and dots. Each parser yields a number form that its serialiser turns
 * back into text.
 */
#include "core/url/host.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <unicode/uidna.h>

#include "core/common/text.h"
#include "core/url/percent_encode.h"

namespace kavro::url {
namespace {

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_forbidden_host_byte(unsigned char b) {
  switch (b) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Adds "%" to the host set because a domain is checked after decoding, when a remaining "%" is no
// longer an escape. Opaque hosts keep their escapes and use the smaller set.
bool is_forbidden_domain_byte(unsigned char b) {
  return is_forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

template <class Pred>
bool any_byte(std::string_view s, Pred pred) {
  for (char c : s) {
    if (pred(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// ---- IPv6 -------------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  // Gives NUL past the end, which matches none of the characters tested below, so looking ahead
  // needs no bounds check.
  const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  const auto eof = [&] { return p >= in.size(); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // "::" stands for at least one zero piece, hence the increment; compress is the index just
    // after that piece, where the pieces to be moved right begin.
    compress = ++piece;
  }
  while (!eof()) {
    if (piece == 8) return std::nullopt;
    if (in[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four digits, so the value fits 16 bits; a fifth digit is then neither ":" nor the
    // end and fails below.
    while (length < 4 && !eof() && text::hex_digit_value(in[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(text::hex_digit_value(in[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // Go back over the digits just read as hexadecimal, since they have to be read again as
      // decimal.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const unsigned digit = static_cast<unsigned>(in[p] - '0');
          if (!v4) {
            v4 = digit;
          } else if (*v4 == 0) {
            return std::nullopt;  // no leading zeros
          } else {
            v4 = *v4 * 10 + digit;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share a piece: 192.168 gives 0xC0 * 0x100 + 0xA8 = 0xC0A8. The index moves
        // on after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", has no piece after it.
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first. For "1::2", compress is 2 and piece
    // is 3, so one swap exchanges index 2 with index 7 and leaves zeros between.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Strictly greater, so the earlier of two equal runs wins, and best starting at 1 leaves a
    // lone zero as "0".
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // Past the start, the piece before has already written one colon. The loop's own ++i then
      // steps over the last zero of the run.
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    fmt::format_to(std::back_inserter(out), "{:x}", address[i]);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- IPv4 -------------------------------------------------------------------------------

// A number in decimal, octal ("0" prefix) or hexadecimal ("0x"); values beyond 32 bits are
// kept as 2^32 so that the caller's range checks still fail them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  // Only an empty part fails here; "0x" with nothing after it loses its prefix and reads as 0.
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : in) {
    const int d = text::hex_digit_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    // Capping at each step keeps the product far below 64 bits however many digits follow, and a
    // capped value stays capped.
    value = std::min<std::uint64_t>(value * radix + static_cast<unsigned>(d), 1ULL << 32);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    // For the last part the count is huge and substr() cuts it to the end. An empty string yields
    // one empty part, so the result is never empty.
    parts.push_back(s.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  if (domain.empty()) return false;
  if (domain.ends_with('.')) domain.remove_suffix(1);
  const std::string_view last = domain.substr(domain.rfind('.') + 1);
  if (!last.empty() && !any_byte(last, [](unsigned char b) { return !is_ascii_digit(b); })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  // One trailing dot is allowed; a lone empty part is kept so that it fails as a number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers.back();
  // The last number fills the bytes the others leave. In "127.1" it must be below 2^24, and the
  // sum is 127 * 2^24 + 1, or 127.0.0.1.
  if (last >= (1ULL << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t ipv4 = last;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// ---- domains ----------------------------------------------------------------------------

// UTS #46 processing as the URL Standard's domain to ASCII asks: non-transitional, CheckBidi
// and CheckJoiners on; CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off. ICU always
// checks hyphens and lengths and reports them as error bits, which these options ignore.
constexpr std::uint32_t kIgnoredErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Opened once; ICU's converter is immutable and may be shared by every thread.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, decltype(&uidna_close)> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    // A failed opening is remembered as null and not tried again, so each later domain is refused.
    if (U_FAILURE(status)) opened = nullptr;
    return std::unique_ptr<UIDNA, decltype(&uidna_close)>(opened, &uidna_close);
  }();
  return idna.get();
}

[[nodiscard]] std::expected<std::string, HostError> domain_to_ascii(const std::string& domain) {
  const UIDNA* idna = uts46();
  // The size limit keeps both lengths passed to ICU, the second being twice the input plus 64,
  // within int32_t.
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    return std::unexpected(HostError::kDomainToAscii);
  }
  std::string out(domain.size() * 2 + 64, '\0');
  for (int round = 0; round < 2; ++round) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU reports the length it needs, so the second round has enough room.
    if (status == U_BUFFER_OVERFLOW_ERROR && round == 0) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    // Two separate results: status tells whether the call worked, info.errors what is wrong with
    // the name itself.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) {
      return std::unexpected(HostError::kDomainToAscii);
    }
    out.resize(static_cast<std::size_t>(length));
    // Reached when the input maps to nothing, for example a domain made only of soft hyphens.
    if (out.empty()) return std::unexpected(HostError::kDomainToAscii);
    return out;
  }
  return std::unexpected(HostError::kDomainToAscii);
}

}  // namespace

std::expected<Host, HostError> parse_host(std::string_view input, bool opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::unexpected(HostError::kInvalidIpv6);
    // The two brackets are different characters, so the input has at least two and the subtraction
    // cannot wrap.
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(HostError::kInvalidIpv6);
    return Host{HostKind::kIpv6, serialize_ipv6(*address)};
  }
  if (opaque) {
    if (any_byte(input, is_forbidden_host_byte)) {
      return std::unexpected(HostError::kForbiddenCodePoint);
    }
    std::string out;
    append_percent_encoded(out, input, in_c0_control_set);
    return Host{out.empty() ? HostKind::kEmpty : HostKind::kOpaque, std::move(out)};
  }
  // Escapes are resolved first, so "ex%61mple.com" and "example.com" give the same host.
  const std::string domain = text::decode_utf8_lossy(percent_decode(input));
  // Checked before domain-to-ASCII as well, which changes no answer: UTS #46 leaves these ASCII
  // code points as they are or fails.
  if (any_byte(domain, is_forbidden_domain_byte)) {
    return std::unexpected(HostError::kForbiddenCodePoint);
  }
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  // Needed again because mapping can produce forbidden characters: a fullwidth percent sign
  // becomes "%".
  if (any_byte(*ascii, is_forbidden_domain_byte)) {
    return std::unexpected(HostError::kForbiddenCodePoint);
  }
  if (ends_in_a_number(*ascii)) {
    const auto ipv4 = parse_ipv4(*ascii);
    if (!ipv4) return std::unexpected(HostError::kInvalidIpv4);
    return Host{HostKind::kIpv4, serialize_ipv4(*ipv4)};
  }
  return Host{HostKind::kDomain, std::move(*ascii)};
}

}  // namespace kavro::url
