#include "tests/support/fixture_broker.h"

#include <sodium.h>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/file_io.h"
#include "core/common/hash.h"
#include "core/common/sodium_ready.h"
#include "core/common/text.h"
#include "core/common/time.h"
#include "tests/support/build_publisher.h"
#include "tests/support/http_listen.h"

namespace kavro::test_support {

namespace {

namespace fs = std::filesystem;
using json::Value;
using Clock = std::chrono::system_clock;

// ---- The campaign file -------------------------------------------------------------------

struct TextSetting {
  std::string text;
  // Passed on to clients beside the text. Consent is matched by the hash of the text alone, so a
  // new version over unchanged text keeps earlier acceptances.
  std::string version;
  static constexpr std::string_view json_name = "Text";
  static constexpr auto json_fields() {
    return std::tuple{json::field("text", &TextSetting::text),
                      json::field("version", &TextSetting::version)};
  }
};

struct AgeSetting {
  std::int32_t min_age = 0;
  std::optional<bool> parental_consent;
  // redeem() combines this with the request's `age_ok`: either a true here or a false there makes
  // the answer's `events_only` true.
  std::optional<bool> events_only;
  static constexpr std::string_view json_name = "Age";
  static constexpr std::size_t json_min_elements = 1;
  static constexpr auto json_fields() {
    return std::tuple{json::field("min_age", &AgeSetting::min_age),
                      json::field("parental_consent", &AgeSetting::parental_consent),
                      json::field("events_only", &AgeSetting::events_only)};
  }
};

struct CodeSpec {
  std::string code;
  std::optional<std::string> state;
  // Held as raw JSON because the file may give a number or a string; load() turns both into header
  // text.
  std::optional<Value> retry_after;
  static constexpr std::string_view json_name = "Code";
  static constexpr std::size_t json_min_elements = 1;
  static constexpr auto json_fields() {
    return std::tuple{json::field("code", &CodeSpec::code), json::field("state", &CodeSpec::state),
                      json::field("retry_after", &CodeSpec::retry_after)};
  }
};

// A code is written either as its text alone or as a CodeSpec object.
struct CodeEntry {
  // The wrapper gives the two spellings a type of their own, so the Codec specialization below can
  // accept a bare string while CodeSpec keeps its ordinary field-by-field codec.
  CodeSpec spec;
};

// The campaign as the file describes it. Impl::Campaign keeps a whole copy and puts the values
// that change beside it, except the two texts, which the "texts" control call replaces in here.
struct CampaignSetting {
  std::string id;
  std::string name;
  std::string project_id;
  std::string branch;
  std::optional<std::string> state;
  // Unset means no limit. With 0 the campaign is full from the start, because the check is
  // `sessions >= max_sessions`.
  std::optional<std::uint32_t> max_sessions;
  std::optional<TextSetting> nda;
  std::optional<TextSetting> privacy_notice;
  std::optional<bool> capture_health;
  // Not interpreted here: redeem() copies it into its answer as it stands, and leaves the key out
  // when the file gives none.
  std::optional<Value> marks;
  std::optional<AgeSetting> age;
  std::vector<CodeEntry> codes;
  static constexpr std::string_view json_name = "Campaign";
  static constexpr auto json_fields() {
    using C = CampaignSetting;
    return std::tuple{json::field("id", &C::id),
                      json::field("name", &C::name),
                      json::field("project_id", &C::project_id),
                      json::field("branch", &C::branch),
                      json::field("state", &C::state),
                      json::field("max_sessions", &C::max_sessions),
                      json::field("nda", &C::nda),
                      json::field("privacy_notice", &C::privacy_notice),
                      json::field("capture_health", &C::capture_health),
                      json::field("marks", &C::marks),
                      json::field("age", &C::age),
                      json::field_empty_when_missing("codes", &C::codes)};
  }
};

struct CampaignFile {
  std::vector<CampaignSetting> campaigns;
  static constexpr std::string_view json_name = "CampaignFile";
  static constexpr auto json_fields() {
    return std::tuple{json::field("campaigns", &CampaignFile::campaigns)};
  }
};

}  // namespace
}  // namespace kavro::test_support

// A specialization has to be declared in a namespace that encloses its template, hence the closing
// and reopening of kavro::test_support around it. It must also come before start() reads a
// CampaignFile, which uses this codec.
template <>
struct kavro::json::Codec<kavro::test_support::CodeEntry> {
  // The string "ABC" gives a spec with that code and no state, which load() takes as fresh.
  // Anything else goes to the CodeSpec codec with the same reader.
  static void read(const Value& v, kavro::test_support::CodeEntry& out, detail::Reader& r) {
    if (v.is_string()) {
      out.spec = {v.get<std::string>(), std::nullopt, std::nullopt};
      return;
    }
    Codec<kavro::test_support::CodeSpec>::read(v, out.spec, r);
  }
  // Writes the object form even for an entry that was read from a bare string.
  static Value write(const kavro::test_support::CodeEntry& e) {
    return Codec<kavro::test_support::CodeSpec>::write(e.spec);
  }
};

namespace kavro::test_support {
namespace {

// 900,000 ms. Also the value that sign_locked() returns to once a counted "url-lifetime" setting
// is used up.
constexpr std::int64_t kDefaultUrlLifetimeMs = 15 * 60 * 1000;
// A list of 200 passes and one of 201 is refused. The refusal in build_read() spells the number
// out, so change both together.
constexpr std::size_t kMaxHashesPerRead = 200;
// A request held by the object delay keeps its worker thread for the whole wait. With as many
// delayed transfers as threads, other calls would queue behind them.
constexpr std::size_t kServerThreads = 64;

// Checked both for the campaign file and for the "close" control call. A state added here also
// needs a look at closed_refusal(), which treats names it doesn't know as plainly closed.
const std::set<std::string, std::less<>> kCampaignStates = {"open", "closed", "killed",
                                                            "not_started"};
// check_code_locked() lets "fresh" through, refuses "session_taken" only when redeeming, and
// refuses the other five for lookups too.
const std::set<std::string, std::less<>> kCodeStates = {
    "fresh", "used", "revoked", "expired", "wrong_campaign", "session_taken", "rate_limited"};

// A refusal in the broker's envelope.
struct Refusal {
  // The reason goes into the JSON body, while `retry_after` becomes a response header. The empty
  // initializers on the last two members let most refusals be written with three values.
  int status = 400;
  std::string code;
  std::string message;
  std::optional<std::string> reason{};
  std::optional<std::string> retry_after{};
};

using Result = std::expected<Value, Refusal>;

Refusal bad_request(std::string message) {
  return {400, "bad_request", std::move(message)};
}

// Gives {"error": {"code", "message", "reason"}}. The reason key is present even when there is no
// reason, as null. `retry_after` isn't included; to_answer() carries it to the header.
Value envelope(const Refusal& r) {
  Value error = Value::object();
  error["code"] = r.code;
  error["message"] = r.message;
  error["reason"] = r.reason ? Value(*r.reason) : Value(nullptr);
  Value body = Value::object();
  body["error"] = std::move(error);
  return body;
}

// A missing text is sent as an explicit null, so the key is there for clients either way.
Value text_value(const std::optional<TextSetting>& t) {
  return t ? json::to_value(*t) : Value(nullptr);
}

// For names that become path parts under the store. "a.b" passes; "..", "a/b" and "" don't, since
// they could lead to another folder or to none.
bool is_safe_name(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

// Accepts 1 to 128 lower-case hex digits. Neither a slash nor a dot can pass, so an accepted name
// can be joined to the store path and put into a URL without escaping. "ab12" passes, "AB12"
// doesn't.
bool is_hex_name(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Codes match as testers type them: separators (white space, "-") and ASCII case ignored.
std::string code_key(std::string_view code) {
  // "ab-c 12" and "ABC12" both give "ABC12". Letters outside ASCII are kept as they are, without
  // case folding.
  std::string key;
  for (char32_t c : text::decode_utf8_lossy_chars(code)) {
    if (c == U'-' || text::is_white_space(c)) continue;
    // Subtracts 0x20, the distance between the ASCII cases: 'a' (0x61) becomes 'A' (0x41).
    if (c >= U'a' && c <= U'z') c -= U'a' - U'A';
    text::append_utf8(key, c);
  }
  return key;
}

// Wall-clock time, because the expiry travels in URLs as milliseconds since the epoch. A change of
// the system clock therefore shifts when URLs expire.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// The refusal of a campaign that is not open, with the finer state as reason.
std::optional<Refusal> closed_refusal(std::string_view state) {
  // The three refusals share status and code; a client tells them apart by the reason, which stays
  // null for a plain "closed".
  if (state == "open") return std::nullopt;
  if (state == "killed") {
    return Refusal{403, "campaign_closed", "This playtest was stopped by the studio.",
                   "campaign_killed"};
  }
  if (state == "not_started") {
    return Refusal{403, "campaign_closed", "This playtest hasn't started yet.",
                   "campaign_not_started"};
  }
  return Refusal{403, "campaign_closed", "This playtest is closed."};
}

// A missing key and a value of another type look alike to the caller. Where the difference
// matters, as with `campaign_id`, the caller asks contains() first. Handlers call this before
// their is_object() check, so it relies on find() giving end() for a body that isn't an object.
std::optional<std::string> optional_string(const Value& body, std::string_view key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Like optional_string(), a value of the wrong type counts as missing: the string "3" gives no
// integer.
std::optional<std::int64_t> optional_integer(const Value& body, std::string_view key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

// Holds the state and the request logic. The server's handlers keep a raw pointer to it, so it
// lives on the heap at a fixed address and must outlast the server thread.
struct FixtureBroker::Impl {
  struct Campaign {
    CampaignSetting setting;
    // The state in force. It starts from the file's value and "close" changes it here alone, so
    // `setting.state` may be out of date.
    std::string state;
    // Successful redemptions since the start, compared with `max_sessions`. Nothing lowers it, so
    // a full campaign stays full.
    std::uint32_t sessions = 0;
    // Unset and JSON null differ: unset falls through to the store's release file, while null
    // makes the campaign answer "no release" even if that file exists.
    std::optional<Value> release_override;
  };
  // Stored under code_key(written), so lookups must go through code_key() as well.
  struct Code {
    std::string written;  // as the campaign file gives it
    std::string campaign;
    std::string state;
    // Header text, used when the state is "rate_limited".
    std::string retry_after;
    // Filled by redeem(). A code that the file already marks as used has none.
    std::optional<std::string> session_id;
  };
  // Stored under its token, which is what the client sends back in the authorization header.
  struct Ticket {
    std::string code;
    std::string campaign;
    std::string session_id;
    // SHA-256 hashes of the texts, not flags. When a text is replaced, the old hash no longer
    // matches and the consent lapses without anything being removed here.
    std::vector<std::string> nda_accepted;
    std::vector<std::string> notices_shown;
  };
  // `requests` is raised on arrival, refused ones included, and `served` once the bytes have been
  // read. One expired URL followed by one good download gives 2 and 1.
  struct ObjectCount {
    std::uint64_t requests = 0;
    std::uint64_t served = 0;
  };
  // `count` is the number of failures still to come. route() lowers it, and an entry at 0 stays in
  // the map without effect.
  struct FailCalls {
    int count = 0;
    int status = 500;
    std::string body;
    std::optional<std::string> retry_after;
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::optional<std::string> retry_after{};
  };

  fs::path store;
  // Random for each start, so a URL signed by one broker isn't accepted by another.
  std::array<unsigned char, crypto_auth_hmacsha256_KEYBYTES> key{};
  httplib::Server server;
  std::thread thread;
  // Needed by sign_locked() for the URLs and by the host check in start().
  int port = 0;

  mutable std::mutex mutex;
  // Works with `mutex` and `stopping` to end the sleeps in wait() when stop() is called.
  std::condition_variable stopped_cv;
  bool stopping = false;
  std::map<std::string, Campaign, std::less<>> campaigns;
  std::map<std::string, Code, std::less<>> codes;
  std::map<std::string, Ticket, std::less<>> tickets;
  // Shared by the campaigns: a session id used in one can't be registered again in another.
  std::set<std::string, std::less<>> sessions;
  // Keyed by kind and name together, as in "chunks/ab12".
  std::map<std::string, ObjectCount, std::less<>> objects;
  // Keyed by request path. Object downloads and control calls return from route() before the count
  // is taken, so they don't appear.
  std::map<std::string, std::uint64_t, std::less<>> calls;
  std::map<std::string, FailCalls, std::less<>> fail_calls;
  int fail_objects_count = 0;
  int fail_objects_status = 500;
  // Empty means that both kinds fail.
  std::string fail_objects_kind;
  std::int64_t lifetime_ms = kDefaultUrlLifetimeMs;
  // How many more URLs get `lifetime_ms`. Unset means it holds until the next setting.
  std::optional<int> lifetime_count;
  std::int64_t object_delay_ms = 0;
  // Lets publishes run one at a time without holding `mutex`, so other requests are still answered
  // while one runs.
  std::mutex publish_mutex;

  // ---- set-up ----------------------------------------------------------------------------

  [[nodiscard]] std::expected<void, std::string> load(const CampaignFile& file) {
    // Stops at the first problem, which may leave the maps half filled. start() then drops the
    // whole Impl, so a partial load isn't used.
    for (const CampaignSetting& c : file.campaigns) {
      if (c.id.empty()) return std::unexpected("a campaign has an empty id");
      if (campaigns.contains(c.id)) return std::unexpected("campaign " + c.id + " is given twice");
      // Both names become parts of the release file's path in live_release_locked().
      if (!is_safe_name(c.project_id) || !is_safe_name(c.branch)) {
        return std::unexpected("campaign " + c.id + ": project_id and branch must be plain names");
      }
      const std::string state = c.state.value_or("open");
      if (!kCampaignStates.contains(state)) {
        return std::unexpected("campaign " + c.id + ": unknown state " + state);
      }
      for (const CodeEntry& e : c.codes) {
        const CodeSpec& s = e.spec;
        if (s.code.empty()) return std::unexpected("campaign " + c.id + " has an empty code");
        // Compared by key and across campaigns: "ab-c" in one campaign and "ABC" in another count
        // as the same code given twice.
        if (codes.contains(code_key(s.code))) {
          return std::unexpected("code " + s.code + " is given twice");
        }
        const std::string code_state = s.state.value_or("fresh");
        if (!kCodeStates.contains(code_state)) {
          return std::unexpected("code " + s.code + ": unknown state " + code_state);
        }
        // Used when the file gives no delay, or gives a value that is neither string nor number.
        // The number 5 becomes "5".
        std::string retry_after = "30";
        if (s.retry_after && s.retry_after->is_string()) {
          retry_after = s.retry_after->get<std::string>();
        } else if (s.retry_after && s.retry_after->is_number()) {
          retry_after = s.retry_after->dump();
        }
        codes[code_key(s.code)] =
            Code{s.code, c.id, code_state, std::move(retry_after), std::nullopt};
      }
      // Stored after its codes, but a successful load has both. That is what lets
      // check_code_locked() look up a code's campaign with at().
      campaigns[c.id] = Campaign{c, state, 0, std::nullopt};
    }
    return {};
  }

  // ---- signing ---------------------------------------------------------------------------

  std::string signature(std::string_view object, std::int64_t expires) const {
    // The signed text is the object, a newline and the expiry, such as "chunks/ab12" followed by
    // "1700000000000". signature_valid() has to build the same bytes. No lock is needed, because
    // the key doesn't change once the server runs.
    const std::string message = std::string(object) + "\n" + std::to_string(expires);
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
    crypto_auth_hmacsha256(mac.data(), reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), key.data());
    return text::hex_lower(std::span<const std::uint8_t>(mac));
  }

  // Caller holds the lock.
  std::string sign_locked(std::string_view object) {
    // With ms = 50 and count = 2, the next two URLs live for 50 ms and the third for the default
    // 900,000 ms.
    std::int64_t lifetime = kDefaultUrlLifetimeMs;
    if (!lifetime_count || *lifetime_count > 0) lifetime = lifetime_ms;
    // The lifetime was picked above, before this reset, so the last counted URL still gets the
    // scripted value.
    if (lifetime_count && *lifetime_count > 0 && --*lifetime_count == 0) {
      lifetime_count.reset();
      lifetime_ms = kDefaultUrlLifetimeMs;
    }
    // A zero or negative lifetime gives a URL that has expired by the time it is used, which lets
    // a test get that refusal without waiting.
    const std::int64_t expires = now_ms() + lifetime;
    return "http://127.0.0.1:" + std::to_string(port) + "/objects/" + std::string(object) +
           "?expires=" + std::to_string(expires) + "&signature=" + signature(object, expires);
  }

  // Checks form and MAC, not time; object() compares the expiry with the clock afterwards. The
  // order matters there, since it parses the expiry again and relies on this function having
  // accepted it.
  bool signature_valid(std::string_view object, const std::string& expires_text,
                       const std::string& sig) const {
    // 19 characters are enough for the largest positive 64-bit value, and 64 hex digits are the 32
    // bytes of the MAC.
    if (expires_text.empty() || expires_text.size() > 19 || sig.size() != 64) return false;
    // std::stoll would skip leading white space and accept a plus sign, so such characters are
    // refused first.
    for (char c : expires_text) {
      if ((c < '0' || c > '9') && c != '-') return false;
    }
    std::int64_t expires = 0;
    // stoll throws for a lone "-" and for values out of range, such as nineteen nines.
    try {
      expires = std::stoll(expires_text);
    } catch (const std::exception&) {
      return false;
    }
    // Only the canonical spelling passes: "007" parses to 7, which prints as "7", and is refused.
    if (std::to_string(expires) != expires_text) return false;
    const auto given = text::hex_decode(sig);
    if (!given || given->size() != crypto_auth_hmacsha256_BYTES) return false;
    const std::string message = std::string(object) + "\n" + expires_text;
    // libsodium's verify function returns 0 on a match, and compares in constant time.
    return crypto_auth_hmacsha256_verify(given->data(),
                                         reinterpret_cast<const unsigned char*>(message.data()),
                                         message.size(), key.data()) == 0;
  }

  // ---- broker calls ----------------------------------------------------------------------

  // Caller holds the lock. The code's campaign, or the refusal every code call shares.
  [[nodiscard]] std::expected<Campaign*, Refusal> check_code_locked(const std::string& code_text,
                                                                    bool redeeming) {
    // Shared by nda_lookup() and redeem(). The code's own state is judged before the campaign's,
    // so a used code answers "code_used" even when its campaign is closed.
    const auto it = codes.find(code_key(code_text));
    if (it == codes.end())
      return std::unexpected(Refusal{404, "code_invalid", "This invite code isn't valid."});
    Code& code = it->second;
    if (code.state == "rate_limited") {
      return std::unexpected(Refusal{429, "rate_limited", "Too many attempts. Try again later.",
                                     std::nullopt, code.retry_after});
    }
    if (code.state == "used") {
      return std::unexpected(Refusal{409, "code_used", "This invite code has already been used."});
    }
    if (code.state == "revoked") {
      return std::unexpected(
          Refusal{410, "code_revoked", "This invite code was withdrawn by the studio."});
    }
    if (code.state == "expired") {
      return std::unexpected(Refusal{410, "code_expired", "This invite code has expired."});
    }
    if (code.state == "wrong_campaign") {
      return std::unexpected(
          Refusal{409, "code_wrong_campaign", "This invite code belongs to another playtest."});
    }
    // at() can't miss: load() stores a campaign for each of its codes, and campaigns aren't
    // erased.
    Campaign& campaign = campaigns.at(code.campaign);
    if (auto refusal = closed_refusal(campaign.state)) return std::unexpected(*refusal);
    // With a limit of 2, the third redemption is refused. A lookup is refused as well, so a tester
    // learns it before reading the texts.
    if (campaign.setting.max_sessions && campaign.sessions >= *campaign.setting.max_sessions) {
      return std::unexpected(Refusal{409, "campaign_full", "This playtest is full."});
    }
    // Refused for redemption alone, so a test can have the lookup succeed and the following redeem
    // fail.
    if (redeeming && code.state == "session_taken") {
      return std::unexpected(
          Refusal{409, "upload_invalid", "This tester session is already registered."});
    }
    // Points into a std::map node, which stays in place when other entries are added. Its contents
    // may be used only while the lock is held.
    return &campaign;
  }

  // Lets a tester read the texts before the code is spent: it needs no ticket and changes nothing.
  Result nda_lookup(const Value& body) {
    const auto code = optional_string(body, "code");
    if (!body.is_object() || !code) return std::unexpected(bad_request("\"code\" is required."));
    std::lock_guard lock(mutex);
    auto campaign = check_code_locked(*code, false);
    if (!campaign) return std::unexpected(campaign.error());
    const CampaignSetting& s = (*campaign)->setting;
    Value answer = Value::object();
    answer["campaign_id"] = s.id;
    answer["campaign_name"] = s.name;
    answer["nda"] = text_value(s.nda);
    answer["privacy_notice"] = text_value(s.privacy_notice);
    return answer;
  }

  // Checks come first and changes last, so a refused redemption leaves the code usable and counts
  // no session.
  Result redeem(const Value& body) {
    const auto code_text = optional_string(body, "code");
    const auto session_id = optional_string(body, "session_id");
    if (!body.is_object() || !code_text || !session_id || session_id->empty()) {
      return std::unexpected(bad_request("\"code\" and \"session_id\" are required."));
    }
    // A `campaign_id` that is present but not a string is refused; treating it as missing would
    // skip the comparison further down.
    std::optional<std::string> asked_campaign;
    if (body.contains("campaign_id")) {
      asked_campaign = optional_string(body, "campaign_id");
      if (!asked_campaign) return std::unexpected(bad_request("\"campaign_id\" must be a string."));
    }
    std::optional<bool> age_ok;
    if (body.contains("age_ok")) {
      if (!body["age_ok"].is_boolean()) {
        return std::unexpected(bad_request("\"age_ok\" must be a boolean."));
      }
      age_ok = body["age_ok"].get<bool>();
    }
    // Held from the check to the last change. Of two simultaneous requests with one code, the
    // second finds it "used".
    std::lock_guard lock(mutex);
    auto found = check_code_locked(*code_text, true);
    if (!found) return std::unexpected(found.error());
    Campaign& campaign = **found;
    const CampaignSetting& s = campaign.setting;
    if (asked_campaign && *asked_campaign != s.id) {
      return std::unexpected(
          Refusal{409, "code_wrong_campaign", "This invite code belongs to another playtest."});
    }
    // Catches a session id that came in with a different code; the "session_taken" state above
    // scripts the same refusal without an earlier session.
    if (sessions.contains(*session_id)) {
      return std::unexpected(
          Refusal{409, "upload_invalid", "This tester session is already registered."});
    }
    // 24 random bytes become 48 hex digits, so a token is 52 characters with its prefix.
    std::array<std::uint8_t, 24> random{};
    randombytes_buf(random.data(), random.size());
    const std::string token = "upt_" + text::hex_lower(std::span<const std::uint8_t>(random));
    Code& code = codes.at(code_key(*code_text));
    code.state = "used";
    code.session_id = *session_id;
    sessions.insert(*session_id);
    ++campaign.sessions;
    // Keeps the code as the file writes it, not as the tester typed it, so it matches the key
    // under "codes" in the state answer.
    tickets[token] = Ticket{code.written, s.id, *session_id, {}, {}};

    Value answer = Value::object();
    answer["campaign_id"] = s.id;
    answer["session_id"] = *session_id;
    answer["upload_token"] = token;
    answer["expires_utc"] = format_utc_millis(Clock::now() + std::chrono::hours(24 * 14));
    answer["object_prefix"] = "sessions/" + s.id + "/" + *session_id + "/";
    // Without an age setting the answer has no "age" key, and the request's `age_ok` has no
    // effect.
    if (s.age) {
      Value age = Value::object();
      age["min_age"] = s.age->min_age;
      // A missing `age_ok` leaves the campaign's setting as it is; only an explicit false switches
      // to events only.
      age["events_only"] = s.age->events_only.value_or(false) || (age_ok && !*age_ok);
      age["parental_consent"] = s.age->parental_consent.value_or(false);
      answer["age"] = std::move(age);
    }
    if (s.marks) answer["marks"] = *s.marks;
    answer["capture_health"] = s.capture_health.value_or(false);
    Value limits = Value::object();
    limits["max_sessions"] = s.max_sessions ? Value(*s.max_sessions) : Value(nullptr);
    // Read after the increment, so it includes this session: the first redemption reports 1.
    limits["sessions"] = campaign.sessions;
    answer["limits"] = std::move(limits);
    return answer;
  }

  // Caller holds the lock. The ticket's record and campaign, refused when either is unusable.
  [[nodiscard]] std::expected<std::pair<Ticket*, Campaign*>, Refusal> check_ticket_locked(
      const std::optional<std::string>& authorization) {
    // The match is exact, including case and the single space, and what follows is taken whole as
    // the token.
    constexpr std::string_view kBearer = "Bearer ";
    if (!authorization || !authorization->starts_with(kBearer)) {
      return std::unexpected(Refusal{401, "unauthorized", "An upload ticket is required."});
    }
    const auto it = tickets.find(std::string_view(*authorization).substr(kBearer.size()));
    if (it == tickets.end()) {
      return std::unexpected(Refusal{401, "unauthorized", "This upload ticket isn't valid."});
    }
    // Closing a campaign therefore also stops tickets issued earlier, and setting it back to
    // "open" makes them work again.
    Campaign& campaign = campaigns.at(it->second.campaign);
    if (auto refusal = closed_refusal(campaign.state)) return std::unexpected(*refusal);
    return std::pair{&it->second, &campaign};
  }

  // Reading the texts isn't consent: the client must still post their hashes to the two calls that
  // record_consent() serves.
  Result build_texts(const std::optional<std::string>& authorization) {
    std::lock_guard lock(mutex);
    auto found = check_ticket_locked(authorization);
    if (!found) return std::unexpected(found.error());
    const CampaignSetting& s = found->second->setting;
    Value answer = Value::object();
    answer["project_id"] = s.project_id;
    answer["branch"] = s.branch;
    answer["campaign_name"] = s.name;
    answer["nda"] = text_value(s.nda);
    answer["privacy_notice"] = text_value(s.privacy_notice);
    return answer;
  }

  // Records that the ticket's tester accepted the NDA (`nda`) or was shown the notice.
  Result record_consent(const std::optional<std::string>& authorization, const Value& body,
                        bool nda) {
    // The client sends the hash of the text it showed. Comparing it with the current text catches
    // a change made between reading and accepting.
    const auto hash = optional_string(body, "sha256");
    if (!body.is_object() || !hash) return std::unexpected(bad_request("\"sha256\" is required."));
    std::lock_guard lock(mutex);
    auto found = check_ticket_locked(authorization);
    if (!found) return std::unexpected(found.error());
    auto [ticket, campaign] = *found;
    const auto& current = nda ? campaign->setting.nda : campaign->setting.privacy_notice;
    // A campaign without that text gives the same 409 as a changed one, as there is nothing a hash
    // could match.
    if (!current || sha256_hex(current->text) != *hash) {
      return std::unexpected(
          nda ? Refusal{409, "nda_changed", "The NDA has changed; read the current one."}
              : Refusal{409, "notice_changed",
                        "The privacy notice has changed; read the current one."});
    }
    auto& records = nda ? ticket->nda_accepted : ticket->notices_shown;
    // Repeating a call is harmless: the hash is kept once. The NDA call answers accepted = true
    // again, while the notice call answers recorded = false the second time.
    const bool is_new = std::find(records.begin(), records.end(), *hash) == records.end();
    if (is_new) records.push_back(*hash);
    Value answer = Value::object();
    if (nda) {
      answer["accepted"] = true;
    } else {
      answer["recorded"] = is_new;
    }
    return answer;
  }

  // Caller holds the lock. The live release of the campaign: the control call's value, else
  // the store's release file, else null.
  Result live_release_locked(const Campaign& campaign) const {
    // Tested on the optional, not on its content, so an override of JSON null is returned here and
    // hides the store's file.
    if (campaign.release_override) return *campaign.release_override;
    // Read afresh for each call, so a newly published release shows without a restart.
    const fs::path file =
        store / "releases" / campaign.setting.project_id / (campaign.setting.branch + ".json");
    std::error_code ec;
    // A branch with nothing published is a normal state, answered with null. A file that exists
    // but can't be read or parsed gives a 500 instead.
    if (!fs::exists(file, ec)) return Value(nullptr);
    auto bytes = read_file(file);
    if (!bytes) return std::unexpected(Refusal{500, "store_unreadable", bytes.error().text()});
    auto value = json::parse_text(*bytes);
    if (!value) return std::unexpected(Refusal{500, "store_unreadable", value.error().message});
    return std::move(*value);
  }

  Result build_read(const std::optional<std::string>& authorization, const Value& body) {
    if (!body.is_object()) return std::unexpected(bad_request("The body must be an object."));
    const auto manifest_key = body.find("want_manifest");
    const bool want_manifest = manifest_key != body.end() && *manifest_key == true;
    std::vector<std::string> hashes;
    // Remembered apart from the list, so that an empty list still gets an empty "chunks" object,
    // while a body without the key gets none.
    const bool want_chunks = body.contains("chunk_hashes");
    if (want_chunks) {
      const Value& list = body["chunk_hashes"];
      if (!list.is_array()) return std::unexpected(bad_request("\"chunk_hashes\" must be a list."));
      if (list.size() > kMaxHashesPerRead) {
        return std::unexpected(bad_request("At most 200 chunk hashes can be asked at once."));
      }
      for (const Value& h : list) {
        if (!h.is_string()) return std::unexpected(bad_request("Chunk hashes must be strings."));
        hashes.push_back(h.get<std::string>());
      }
    }
    // Taken after the whole body has been checked, so malformed requests are refused without
    // waiting for other calls.
    std::lock_guard lock(mutex);
    auto found = check_ticket_locked(authorization);
    if (!found) return std::unexpected(found.error());
    auto [ticket, campaign] = *found;
    const CampaignSetting& s = campaign->setting;
    // Hashes the text as it is now. After the "texts" control call replaces one, builds stay
    // refused until the new hash has been recorded on the ticket.
    const auto recorded = [](const std::vector<std::string>& records, const TextSetting& t) {
      return std::find(records.begin(), records.end(), sha256_hex(t.text)) != records.end();
    };
    // Checked before the NDA: a ticket that lacks both is told about the notice first, then about
    // the NDA on the next try.
    if (s.privacy_notice && !recorded(ticket->notices_shown, *s.privacy_notice)) {
      return std::unexpected(Refusal{403, "privacy_notice_not_shown",
                                     "The current privacy notice hasn't been shown yet."});
    }
    if (s.nda && !recorded(ticket->nda_accepted, *s.nda)) {
      return std::unexpected(
          Refusal{403, "nda_not_accepted", "The current NDA hasn't been accepted yet."});
    }
    auto release = live_release_locked(*campaign);
    if (!release) return std::unexpected(release.error());
    Value answer = Value::object();
    answer["release"] = *release;
    if (want_manifest) {
      // The release may be null or whatever JSON the "release" control call stored, so its shape
      // is tested before the hash is used. If it doesn't fit, the manifest is null.
      const Value* hash = release->is_object() && release->contains("manifest_hash")
                              ? &(*release)["manifest_hash"]
                              : nullptr;
      if (hash && hash->is_string() && is_hex_name(hash->get<std::string>())) {
        Value manifest = Value::object();
        // Signed without looking for the file; a manifest missing from the store shows up as a 404
        // when the URL is fetched.
        manifest["url"] = sign_locked("manifests/" + hash->get<std::string>());
        answer["manifest"] = std::move(manifest);
      } else {
        answer["manifest"] = nullptr;
      }
    }
    if (want_chunks) {
      Value chunks = Value::object();
      for (const std::string& h : hashes) {
        std::error_code ec;
        // Malformed, repeated or absent hashes are passed over without an error, and the client
        // finds them by their missing keys. A repeated hash is signed once, so it uses up one
        // counted URL lifetime, not two.
        if (!is_hex_name(h) || chunks.contains(h) ||
            !fs::is_regular_file(store / "chunks" / h, ec)) {
          continue;
        }
        Value entry = Value::object();
        entry["url"] = sign_locked("chunks/" + h);
        chunks[h] = std::move(entry);
      }
      answer["chunks"] = std::move(chunks);
    }
    return answer;
  }

  // ---- objects ---------------------------------------------------------------------------

  // Sleeps that end early when the server stops.
  void wait(std::int64_t ms) {
    // wait_for() releases the mutex while it sleeps, so other requests go on. The predicate also
    // ends the wait at once if the server is already stopping.
    std::unique_lock lock(mutex);
    stopped_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
  }

  // The order decides what a test sees: count the request, check signature and expiry, apply a
  // scripted failure, then delay and read.
  Answer object(std::string_view kind, std::string_view name, const std::string& expires,
                const std::string& sig) {
    const std::string object = std::string(kind) + "/" + std::string(name);
    std::int64_t delay = 0;
    {
      std::lock_guard lock(mutex);
      // Counted before the checks, so refused requests appear in the state too.
      ++objects[object].requests;
      if (!signature_valid(object, expires, sig)) {
        return {403, "AccessDenied: the signature does not match", "text/plain"};
      }
      // A URL whose expiry equals the current millisecond has already expired.
      if (std::stoll(expires) <= now_ms())
        return {403, "AccessDenied: the URL has expired", "text/plain"};
      // Reached with a valid URL only, so bad requests don't use up scripted failures. A request
      // of the other kind doesn't lower the count either.
      if (fail_objects_count > 0 && (fail_objects_kind.empty() || fail_objects_kind == kind)) {
        --fail_objects_count;
        return {fail_objects_status, "scripted failure", "text/plain"};
      }
      // Copied so that the lock can be released first; wait() locks the same mutex and would
      // otherwise deadlock.
      delay = object_delay_ms;
    }
    if (delay > 0) wait(delay);
    // Read without the lock, so large files don't hold up other calls. route() has already limited
    // the kind to two folder names and the name to hex digits.
    auto bytes = read_file(store / kind / name);
    if (!bytes) return {404, "NoSuchKey", "text/plain"};
    std::lock_guard lock(mutex);
    // Raised once the bytes are in memory, before they are sent, so it doesn't prove that the
    // client received them.
    ++objects[object].served;
    return {200, std::move(*bytes), "application/octet-stream"};
  }

  // ---- control calls ---------------------------------------------------------------------

  // Caller holds the lock.
  [[nodiscard]] std::expected<Campaign*, Refusal> campaign_locked(const Value& body) {
    // Finds the campaign by its exact id; unlike codes, ids aren't normalized.
    const auto id = optional_string(body, "campaign");
    if (!id) return std::unexpected(bad_request("\"campaign\" is required."));
    const auto it = campaigns.find(*id);
    if (it == campaigns.end()) {
      return std::unexpected(Refusal{404, "unknown_campaign", "No campaign " + *id + "."});
    }
    return &it->second;
  }

  // Takes the lock twice, with the publishing in between, so callers must not hold it.
  Result control_publish(const Value& body) {
    PublishOptions o;
    {
      // Copies the two names and lets go of the lock before the slow file work starts.
      std::lock_guard lock(mutex);
      auto campaign = campaign_locked(body);
      if (!campaign) return std::unexpected(campaign.error());
      o.project_id = (*campaign)->setting.project_id;
      o.branch = (*campaign)->setting.branch;
    }
    const auto source = optional_string(body, "source");
    const auto build_id = optional_string(body, "build_id");
    const auto seq = optional_integer(body, "seq");
    const auto seed = text::hex_decode(optional_string(body, "seed").value_or(""));
    if (!source || !build_id || !seq || *seq < 0 || !seed || seed->size() != o.seed.size()) {
      return std::unexpected(
          bad_request("\"source\", \"build_id\", \"seq\" and a 64-digit \"seed\" are required."));
    }
    o.source_dir = *source;
    o.store_dir = store;
    o.build_id = *build_id;
    o.seq = static_cast<std::uint64_t>(*seq);
    // Without a "kid" the default from PublishOptions stays.
    o.kid = optional_string(body, "kid").value_or(o.kid);
    std::copy(seed->begin(), seed->end(), o.seed.begin());
    if (const auto size = optional_integer(body, "chunk_size")) {
      if (*size <= 0) return std::unexpected(bad_request("\"chunk_size\" must be above 0."));
      o.chunk_size = static_cast<std::size_t>(*size);
    }
    std::expected<PublishedBuild, std::string> published;
    {
      std::lock_guard publishing(publish_mutex);
      published = publish_build(o);
    }
    if (!published) return std::unexpected(bad_request(published.error()));
    std::lock_guard lock(mutex);
    // Looked up again because the first pointer belonged to the earlier lock. Clearing the
    // override makes the release just written to the store the live one.
    auto campaign = campaign_locked(body);
    if (campaign) (*campaign)->release_override.reset();
    Value answer = Value::object();
    answer["release"] = json::to_value(published->release);
    return answer;
  }

  // The single entry for HTTP and in-process control calls. It takes the lock itself, so callers
  // must not hold it.
  Result control(std::string_view name, const Value& body) {
    if (!body.is_object() && name != "state") {
      return std::unexpected(bad_request("The body must be a JSON object."));
    }
    // Dispatched before the lock below, since control_publish() locks the same mutex and
    // std::mutex isn't recursive.
    if (name == "publish") return control_publish(body);
    std::lock_guard lock(mutex);
    if (name == "state") return state_locked();
    if (name == "release" || name == "texts" || name == "close") {
      auto found = campaign_locked(body);
      if (!found) return std::unexpected(found.error());
      Campaign& c = **found;
      if (name == "release") {
        if (!body.contains("release"))
          return std::unexpected(bad_request("\"release\" is required."));
        // Stored without checking its shape, so a test can serve a malformed release or null. A
        // later publish removes it.
        c.release_override = body["release"];
      } else if (name == "texts") {
        // Pairs each body key with the member it sets. A key that is absent leaves its text
        // unchanged, and a new text makes earlier consent to the old one lapse.
        for (auto [key, member] : {std::pair{"nda", &CampaignSetting::nda},
                                   std::pair{"privacy_notice", &CampaignSetting::privacy_notice}}) {
          if (!body.contains(key)) continue;
          auto text = json::read_value<std::optional<TextSetting>>(body[key]);
          if (!text)
            return std::unexpected(bad_request(std::string(key) + ": " + text.error().message));
          c.setting.*member = std::move(*text);
        }
      } else {
        // "closed" is the default, but the call accepts "open" too, which reopens a campaign.
        const std::string state = optional_string(body, "state").value_or("closed");
        if (!kCampaignStates.contains(state)) {
          return std::unexpected(bad_request("Unknown campaign state " + state + "."));
        }
        c.state = state;
      }
      return Value::object();
    }
    if (name == "fail-objects") {
      const auto count = optional_integer(body, "count");
      const auto status = optional_integer(body, "status");
      const std::string kind = optional_string(body, "kind").value_or("");
      if (!count || *count < 0 || !status || *status < 100 || *status > 599 ||
          (kind != "" && kind != "chunks" && kind != "manifests")) {
        return std::unexpected(
            bad_request("\"count\" and a \"status\" from 100 to 599 are required."));
      }
      // Replaces the previous setting and doesn't add to it, so a count of 0 cancels failures
      // still to come.
      fail_objects_count = static_cast<int>(*count);
      fail_objects_status = static_cast<int>(*status);
      fail_objects_kind = kind;
      return Value::object();
    }
    if (name == "fail-calls") {
      const auto path = optional_string(body, "path");
      const auto count = optional_integer(body, "count");
      const auto status = optional_integer(body, "status");
      if (!path || !count || *count < 0 || !status || *status < 100 || *status > 599) {
        return std::unexpected(
            bad_request("\"path\", \"count\" and a \"status\" from 100 to 599 are required."));
      }
      FailCalls f{static_cast<int>(*count), static_cast<int>(*status), "", std::nullopt};
      // Without a body of its own, the failure looks like a normal refusal in the broker's
      // envelope, with the scripted status.
      f.body = optional_string(body, "body")
                   .value_or(json::write_compact(
                       envelope({f.status, "fixture_failure", "Scripted failure."})));
      f.retry_after = optional_string(body, "retry_after");
      // Matched against the whole request path, such as "/v1/redeem", and replaces an earlier
      // entry for it.
      fail_calls[*path] = std::move(f);
      return Value::object();
    }
    if (name == "url-lifetime") {
      const auto ms = optional_integer(body, "ms");
      const auto count = optional_integer(body, "count");
      // A "count" that is present but not a positive integer is refused; read as missing, it would
      // set the lifetime with no end. `ms` may be zero or negative, for URLs that are born
      // expired.
      if (!ms || (body.contains("count") && (!count || *count <= 0))) {
        return std::unexpected(bad_request("\"ms\" is required; \"count\" must be above 0."));
      }
      lifetime_ms = *ms;
      lifetime_count = count ? std::optional<int>(static_cast<int>(*count)) : std::nullopt;
      return Value::object();
    }
    if (name == "object-delay") {
      const auto ms = optional_integer(body, "ms");
      if (!ms || *ms < 0) return std::unexpected(bad_request("\"ms\" (0 or more) is required."));
      // Applies to requests that arrive from now on; those already sleeping keep the delay they
      // copied. 0 turns it off.
      object_delay_ms = *ms;
      return Value::object();
    }
    return std::unexpected(Refusal{404, "not_found", "No control call " + std::string(name) + "."});
  }

  Value state_locked() const {
    Value out = Value::object();
    // The reference is finished with before the next key is added to `out`, and the three below
    // follow the same order, so it doesn't matter whether adding a key moves earlier values.
    Value& code_list = out["codes"] = Value::object();
    for (const auto& [key, c] : codes) {
      Value v = Value::object();
      v["campaign"] = c.campaign;
      v["state"] = c.state;
      v["session_id"] = c.session_id ? Value(*c.session_id) : Value(nullptr);
      code_list[c.written] = std::move(v);
    }
    Value& ticket_list = out["tickets"] = Value::object();
    // Keyed by the tokens themselves, so a test can pick one up and use it. This is why start()
    // limits which hosts may be asked for.
    for (const auto& [token, t] : tickets) {
      Value v = Value::object();
      v["code"] = t.code;
      v["campaign"] = t.campaign;
      v["session_id"] = t.session_id;
      v["nda_accepted"] = t.nda_accepted;
      v["notices_shown"] = t.notices_shown;
      ticket_list[token] = std::move(v);
    }
    Value& object_list = out["objects"] = Value::object();
    for (const auto& [name, n] : objects) {
      Value v = Value::object();
      v["requests"] = n.requests;
      v["served"] = n.served;
      object_list[name] = std::move(v);
    }
    Value& call_list = out["calls"] = Value::object();
    for (const auto& [path, n] : calls) call_list[path] = n;
    return out;
  }

  // ---- HTTP ------------------------------------------------------------------------------

  static Answer to_answer(const Result& r) {
    // A handler's success is a 200 with JSON; other statuses come from refusals or scripted
    // failures.
    if (r) return {200, json::write_compact(*r)};
    return {r.error().status, json::write_compact(envelope(r.error())), "application/json",
            r.error().retry_after};
  }

  Answer route(const httplib::Request& req) {
    const std::string& path = req.path;
    constexpr std::string_view kObjects = "/objects/";
    // Comes before the call counter and the scripted call failures, as objects have their own of
    // both.
    if (req.method == "GET" && path.starts_with(kObjects)) {
      const std::string_view rest = std::string_view(path).substr(kObjects.size());
      const auto slash = rest.find('/');
      // Without a slash, the kind is the whole rest and the name is empty, which is_hex_name()
      // refuses. A further slash stays in the name and is refused as well.
      const std::string_view kind = rest.substr(0, slash);
      const std::string_view name = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
      if ((kind != "chunks" && kind != "manifests") || !is_hex_name(name)) {
        return {404, "NoSuchKey", "text/plain"};
      }
      // A parameter that is missing arrives as an empty string, which signature_valid() refuses,
      // so an unsigned request gets a 403.
      return object(kind, name, req.get_param_value("expires"), req.get_param_value("signature"));
    }
    constexpr std::string_view kControl = "/fixture/";
    if (path.starts_with(kControl)) {
      const std::string_view name = std::string_view(path).substr(kControl.size());
      if (req.method == "GET" && name == "state")
        return to_answer(control("state", Value::object()));
      // A prefix match, so "application/json; charset=utf-8" is accepted.
      const auto type = req.get_header_value("content-type");
      if (req.method != "POST" || !type.starts_with("application/json")) {
        return to_answer(
            std::unexpected(bad_request("Control calls are POST requests with a JSON body.")));
      }
      // An empty body counts as {}, so the call itself reports which field it needs instead of a
      // parse error.
      auto body = json::parse_text(req.body.empty() ? std::string_view("{}") : req.body);
      if (!body) return to_answer(std::unexpected(bad_request(body.error().message)));
      return to_answer(control(name, *body));
    }

    {
      // The lock is confined to this block because the handlers below take it again.
      std::lock_guard lock(mutex);
      ++calls[path];
      // Scripted failures come before the ticket check and the parsing, so nothing has changed
      // when one is sent: a redeem that fails this way leaves the code fresh for a retry.
      const auto f = fail_calls.find(path);
      if (f != fail_calls.end() && f->second.count > 0) {
        --f->second.count;
        return {f->second.status, f->second.body, "application/json", f->second.retry_after};
      }
    }
    std::optional<std::string> authorization;
    if (req.has_header("authorization")) authorization = req.get_header_value("authorization");
    if (req.method == "GET" && path == "/v1/builds/nda")
      return to_answer(build_texts(authorization));
    if (req.method != "POST") {
      return to_answer(std::unexpected(Refusal{404, "not_found", "No such call."}));
    }
    auto parsed = json::parse_text(req.body);
    if (!parsed) return to_answer(std::unexpected(bad_request("The body isn't JSON.")));
    const Value& body = *parsed;
    if (path == "/v1/nda-lookup") return to_answer(nda_lookup(body));
    if (path == "/v1/redeem") return to_answer(redeem(body));
    if (path == "/v1/builds/nda-accept")
      return to_answer(record_consent(authorization, body, true));
    if (path == "/v1/builds/privacy-notice-shown") {
      return to_answer(record_consent(authorization, body, false));
    }
    if (path == "/v1/builds/read") return to_answer(build_read(authorization, body));
    return to_answer(std::unexpected(Refusal{404, "not_found", "No such call."}));
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    Answer a;
    // Turns an exception from a handler into a 500 in the usual envelope, with its message, so a
    // test sees the cause in the answer.
    try {
      a = route(req);
    } catch (const std::exception& e) {
      a = to_answer(std::unexpected(Refusal{500, "fixture_fault", e.what()}));
    }
    res.status = a.status;
    if (a.retry_after) res.set_header("retry-after", *a.retry_after);
    res.set_content(std::move(a.body), a.content_type);
  }
};

FixtureBroker::FixtureBroker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The server thread has to end before Impl is destroyed, since its handlers use it through raw
// pointers.
FixtureBroker::~FixtureBroker() {
  stop();
}

// Loads and checks everything before the port opens, so a bad campaign file or store folder is
// reported as an error and no client can connect to a half-prepared broker. Inline JSON wins over
// the file when both are given.
std::expected<std::unique_ptr<FixtureBroker>, std::string> FixtureBroker::start(
    FixtureBrokerOptions options) {
  // Comes first because the signing key and the MACs below need libsodium to be initialized.
  if (!sodium_ready()) return std::unexpected("libsodium could not start");
  std::string text = std::move(options.campaigns_json);
  if (text.empty()) {
    auto bytes = read_file(options.campaigns_file);
    if (!bytes) {
      return std::unexpected("reading " + options.campaigns_file.string() + ": " +
                             bytes.error().text());
    }
    text = std::move(*bytes);
  }
  auto file = json::read_text<CampaignFile>(text);
  if (!file) return std::unexpected("the campaign file: " + file.error().message);
  std::error_code ec;
  if (!fs::is_directory(options.store_dir, ec)) {
    return std::unexpected("the store folder " + options.store_dir.string() + " does not exist");
  }
  auto impl = std::make_unique<Impl>();
  impl->store = options.store_dir;
  randombytes_buf(impl->key.data(), impl->key.size());
  if (auto loaded = impl->load(*file); !loaded) return std::unexpected(loaded.error());

  httplib::Server& server = impl->server;
  // httplib takes ownership of the pool it is given here.
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server.set_tcp_nodelay(true);
  // An idle keep-alive connection occupies a worker thread, so it is dropped after one second to
  // free the thread.
  server.set_keep_alive_timeout(1);
  // Captures the Impl's address, which stays the same when the unique_ptr is moved into the
  // FixtureBroker at the end.
  auto serve = [raw = impl.get()](const httplib::Request& req, httplib::Response& res) {
    raw->serve(req, res);
  };
  // The pattern matches any path, and route() decides on method and path, so unknown calls get the
  // broker's own JSON refusal instead of httplib's 404.
  server.Get(".*", serve);
  server.Post(".*", serve);
  server.Put(".*", serve);
  server.Delete(".*", serve);
  // Only requests made to this address and port: a page that reached the broker under another
  // name would otherwise read the tokens of /fixture/state.
  server.set_pre_routing_handler(
      [raw = impl.get()](const httplib::Request& req, httplib::Response& res) {
        if (is_for_own_host(req, raw->port)) return httplib::Server::HandlerResponse::Unhandled;
        // 421 is Misdirected Request. Returning Handled ends the request here, so it reaches
        // neither the counters nor the scripted failures.
        res.status = 421;
        return httplib::Server::HandlerResponse::Handled;
      });
  // The callback stores the port from inside the call, ahead of the assignment from the result,
  // because the host check reads it on the server's threads.
  impl->port = listen_on_loopback(server, impl->thread, options.port,
                                  [raw = impl.get()](int port) { raw->port = port; });
  if (impl->port <= 0) return std::unexpected("could not listen on 127.0.0.1");
  return std::unique_ptr<FixtureBroker>(new FixtureBroker(std::move(impl)));
}

// Can be called repeatedly: after the join the thread is no longer joinable, and the destructor's
// call returns at once.
void FixtureBroker::stop() {
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the lock so that a thread in wait() can't test the flag, miss the change and then
    // sleep through the notification.
    impl_->stopping = true;
  }
  // Wakes delayed downloads before the join; otherwise stopping could take as long as the longest
  // object delay.
  impl_->stopped_cv.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

std::uint16_t FixtureBroker::port() const {
  return static_cast<std::uint16_t>(impl_->port);
}

std::string FixtureBroker::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

// Runs the same code as a POST to /fixture/, on the caller's thread and without HTTP. Of a
// refusal, only the message is kept.
std::expected<json::Value, std::string> FixtureBroker::control(std::string_view name,
                                                               const json::Value& body) {
  auto r = impl_->control(name, body);
  if (!r) return std::unexpected(r.error().message);
  return std::move(*r);
}

namespace {
// Drops the answer's value, for wrappers whose callers need to know only whether the call worked.
[[nodiscard]] std::expected<void, std::string> done(
    const std::expected<json::Value, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}
}  // namespace

std::expected<void, std::string> FixtureBroker::close_campaign(std::string_view campaign,
                                                               std::string_view state) {
  return done(control("close", {{"campaign", campaign}, {"state", state}}));
}

// Sends no "kind", so chunks and manifests both count toward the failures.
std::expected<void, std::string> FixtureBroker::fail_next_objects(int count, int status) {
  return done(control("fail-objects", {{"count", count}, {"status", status}}));
}

std::expected<void, std::string> FixtureBroker::set_url_lifetime(std::int64_t ms,
                                                                 std::optional<int> count) {
  json::Value body = {{"ms", ms}};
  // Added only when set, because the control call refuses a "count" that is null.
  if (count) body["count"] = *count;
  return done(control("url-lifetime", body));
}

std::expected<void, std::string> FixtureBroker::set_object_delay(std::int64_t ms) {
  return done(control("object-delay", {{"ms", ms}}));
}

// Builds its answer under one lock, so the codes, tickets and counters in it belong to the same
// moment.
json::Value FixtureBroker::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state_locked();
}

}  // namespace kavro::test_support
