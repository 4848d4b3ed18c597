/*
 * Answers the install engine's questions by posting to a single path, where the body alone says
 * what is wanted: an empty object for the release, a flag for the manifest URL, a list of hashes
 * for chunk URLs. A failed request passes its error text on unchanged. Otherwise each query picks
 * its own member out of the answer and words its own error when that member is missing. The
 * queries keep nothing for one another, so the code here sets no order among them.
 */
#include "launcher/broker/http_build_source.h"

#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/common/json_record.h"
#include "launcher/broker/build_request.h"
#include "launcher/broker/code_calls.h"

namespace kavro::broker {
namespace {

constexpr std::string_view kReadPath = "/v1/builds/read";

// Reads a record whose object form reports the first bad value met while walking the keys in
// the order the answer wrote them, and a missing key only after that walk.
template <json::Record R>
[[nodiscard]] std::expected<R, json::ReadError> read_in_answer_order(const json::Value& v) {
  // Any other JSON form skips the walk and goes straight to read_value.
  if (v.is_object()) {
    json::detail::Reader reader(nullptr);
    try {
      for (const auto& [key, value] : v.items()) {
        std::apply(
            [&](const auto&... field) {
              // True means the key belongs to this field, even though the value read is then
              // dropped; a bad value leaves by exception instead. With fields a and b, an answer
              // holding a bad b before a bad a is reported for b.
              const auto check = [&](const auto& f) {
                if (f.key != key) return false;
                std::remove_cvref_t<decltype(std::declval<R&>().*f.member)> member{};
                json::Codec<decltype(member)>::read(value, member, reader);
                return true;
              };
              // The fold stops at the first field that matches. A key no field claims makes every
              // check false and passes through this walk without an error.
              static_cast<void>((check(field) || ...));
            },
            R::json_fields());
      }
    } catch (const json::detail::Failure& failure) {
      return std::unexpected(json::ReadError{failure.message});
    }
  }
  // Every present key reads; what is left to report is the first missing key in field order.
  return json::read_value<R>(v);
}

}  // namespace

HttpBuildSource::HttpBuildSource(std::string base_url, std::string ticket, s3::HttpClient client)
    : base_url_(std::move(base_url)), ticket_(std::move(ticket)), client_(std::move(client)) {}

std::expected<install::BuildRelease, std::string> HttpBuildSource::latest_release(
    std::string_view project_id, std::string_view branch) {
  // Neither the project nor the branch is sent; they serve only the error text below.
  auto answer = request_json(client_, base_url_, ticket_, "POST", kReadPath, json::Value::object());
  if (!answer) return std::unexpected(std::move(answer.error()));
  const json::Value* release = detail::member(*answer, "release");
  if (release == nullptr || release->is_null()) {
    return std::unexpected(fmt::format("no release is live yet for {}/{}", project_id, branch));
  }
  auto read = read_in_answer_order<install::BuildRelease>(*release);
  if (!read) {
    return std::unexpected(
        fmt::format("the broker's release wasn't the expected shape: {}", read.error().message));
  }
  // The two expected types differ in their error type, so the release is moved out and wrapped
  // anew.
  return std::move(*read);
}

std::expected<std::string, std::string> HttpBuildSource::manifest_url(std::string_view,
                                                                      std::string_view) {
  json::Value body = json::Value::object();
  body["want_manifest"] = true;
  auto answer = request_json(client_, base_url_, ticket_, "POST", kReadPath, body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const json::Value* manifest = detail::member(*answer, "manifest");
  // A missing manifest and a manifest without a string URL both end as null, and so share one
  // error.
  const std::string* url = manifest != nullptr ? detail::string_at(*manifest, "url") : nullptr;
  if (url == nullptr)
    return std::unexpected(std::string("the broker's answer had no manifest URL"));
  return *url;
}

std::expected<install::ChunkUrls, std::string> HttpBuildSource::chunk_urls(
    std::string_view, std::span<const std::string> hashes) {
  if (hashes.empty()) return install::ChunkUrls{};
  json::Value body = json::Value::object();
  body["chunk_hashes"] = json::Value::array();
  for (const std::string& hash : hashes) body["chunk_hashes"].push_back(hash);
  auto answer = request_json(client_, base_url_, ticket_, "POST", kReadPath, body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const json::Value* chunks = detail::member(*answer, "chunks");
  if (chunks == nullptr || !chunks->is_object()) {
    return std::unexpected(std::string("the broker's answer had no chunks object"));
  }
  // The result can be shorter than the request and in another order, so match by hash, not
  // position: asking for h1, h2 and getting h2 with a URL and h1 without yields only the h2 pair.
  install::ChunkUrls urls;
  for (const auto& [hash, entry] : chunks->items()) {
    if (const std::string* url = detail::string_at(entry, "url")) urls.emplace_back(hash, *url);
  }
  return urls;
}

install::InstallRequest build_install_request(const std::filesystem::path& install_dir,
                                              std::string_view project_id, std::string_view branch,
                                              const install::TrustedKeys& trusted_keys,
                                              s3::HttpClient client) {
  // The values are positional and must follow the order InstallRequest expects.
  return install::InstallRequest{install_dir,         std::string(project_id),
                                 std::string(branch), std::move(client),
                                 trusted_keys,        kInstallParallelism};
}

}  // namespace kavro::broker
