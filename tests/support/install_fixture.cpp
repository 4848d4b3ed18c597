/*
 * Keeps the studio, the store and the install folder of a test in one temporary folder and
 * compares the file trees that come out. A Tree is written to a source folder, published and
 * signed into the store, and serve_store is run again for the loopback server, so a test publishes
 * first, installs through request() and checks the result with read_tree and tree_differences. One
 * fixed seed signs the builds and also yields the public key that the request trusts.
 */
#include "tests/support/install_fixture.h"

#include <fstream>
#include <random>

#include <fmt/format.h>

#include "core/common/file_io.h"
#include "core/install/blake3_hex.h"

namespace kavro::test_support {

namespace fs = std::filesystem;

// Overwrites the files it names and leaves others below root alone, so a caller who needs an exact
// tree must start from an empty folder.
void write_tree(const fs::path& root, const Tree& tree) {
  for (const auto& [rel, bytes] : tree) {
    const fs::path path = root / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
}

Tree read_tree(const fs::path& root) {
  Tree tree;
  if (!fs::exists(root)) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == ".kavro-install" || name == ".kavro-staging")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    tree[it->path().lexically_relative(root).generic_string()] = read_file(it->path()).value();
  }
  return tree;
}

namespace {

std::string file_digest(const std::string& bytes) {
  return fmt::format("{} bytes {}", bytes.size(), install::blake3_hex(bytes).substr(0, 16));
}

}  // namespace

// Walks both sorted maps side by side and advances the one with the smaller path. Actual {a, c}
// against expected {b, c} gives a as not expected, then b as missing, and then compares the bytes
// of c.
std::vector<std::string> tree_differences(const Tree& actual, const Tree& expected) {
  std::vector<std::string> out;
  auto a = actual.begin();
  auto e = expected.begin();
  while (a != actual.end() || e != expected.end()) {
    if (e == expected.end() || (a != actual.end() && a->first < e->first)) {
      out.push_back(a->first + ": not expected");
      ++a;
    } else if (a == actual.end() || e->first < a->first) {
      out.push_back(e->first + ": missing");
      ++e;
    } else {
      if (a->second != e->second) {
        out.push_back(fmt::format("{}: {}, expected {}", a->first, file_digest(a->second),
                                  file_digest(e->second)));
      }
      ++a;
      ++e;
    }
  }
  return out;
}

std::string seeded_bytes(std::uint32_t seed, std::size_t size, bool compressible) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // The letter changes after 64 bytes and cycles through seven, so seed 1 starts with 64 times
    // b, then c; seeds that differ by a multiple of 7 give the same text.
    out[i] = compressible ? static_cast<char>('a' + (i / 64 + seed) % 7) : static_cast<char>(rng());
  }
  return out;
}

Ed25519Seed InstallFixture::seed() {
  Ed25519Seed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return s;
}

InstallFixture::InstallFixture() : root_(folder_.path()), store_(root_ / "store") {
  fs::create_directories(install_dir());
  keys_["studio-key"] = public_key_from_seed(seed());
  server_ = std::make_unique<LoopbackServer>();
}

InstallFixture::~InstallFixture() {
  // The server goes first, so it no longer answers from the store when folder_ is destroyed.
  server_.reset();
}

PublishedBuild InstallFixture::publish(const Tree& tree, std::string build_id, std::uint64_t seq,
                                       std::size_t chunk_size) {
  const fs::path source = root_ / ("source-" + build_id);
  // write_tree removes nothing, so files from an earlier publish of the same build_id would
  // otherwise end up in this build.
  fs::remove_all(source);
  fs::create_directories(source);
  write_tree(source, tree);
  PublishOptions o;
  o.source_dir = source;
  o.store_dir = store_;
  o.build_id = std::move(build_id);
  o.seq = seq;
  o.seed = seed();
  o.chunk_size = chunk_size;
  auto published = publish_build(o);
  if (!published) throw std::runtime_error(published.error());
  serve_store(*server_, store_);
  return *published;
}

PublishedBuild InstallFixture::publish_unchecked(session_format::BuildManifest manifest,
                                                 const std::map<std::string, std::string>& chunks,
                                                 std::string build_id, std::uint64_t seq) {
  fs::create_directories(store_ / "chunks");
  for (const auto& [hash, bytes] : chunks) {
    if (!write_file(store_ / "chunks" / hash, bytes)) throw std::runtime_error("writing a chunk");
  }
  PublishOptions o;
  o.store_dir = store_;
  o.build_id = std::move(build_id);
  o.seq = seq;
  o.seed = seed();
  o.check_rules = false;
  // build_id was moved into the options above, so the manifest takes the id from there, replacing
  // its own.
  manifest.build_id = o.build_id;
  auto published = publish_manifest(o, std::move(manifest));
  if (!published) throw std::runtime_error(published.error());
  serve_store(*server_, store_);
  return *published;
}

install::InstallRequest InstallFixture::request(std::size_t parallelism) const {
  return install::InstallRequest{
      .install_dir = install_dir(),
      .project_id = "proj",
      .branch = "main",
      .http = s3::new_http_client(s3::kLauncherUserAgent, s3::kLauncherConnectTimeout,
                                  s3::kLauncherStall),
      .trusted_keys = keys_,
      .parallelism = parallelism,
  };
}

std::map<std::string, int> InstallFixture::chunk_requests() const {
  std::map<std::string, int> counts;
  for (const RecordedRequest& r : server_->requests()) {
    // The prefix is 8 characters long, so /chunks/ab12 counts under ab12. Requests are counted by
    // path alone, whatever the answer was.
    if (r.path.starts_with("/chunks/")) ++counts[r.path.substr(8)];
  }
  return counts;
}

}  // namespace kavro::test_support
