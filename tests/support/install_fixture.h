// A studio, a CDN and a tester's folder for install tests: source trees published into a store,
// the store served on loopback, and an install request against it. Tests only.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/install/install.h"
#include "tests/support/build_publisher.h"
#include "tests/support/loopback_server.h"
#include "tests/support/store_build_source.h"
#include "tests/support/temp_folder.h"

namespace kavro::test_support {

// Relative path to bytes: a game's files.
using Tree = std::map<std::string, std::string>;

void write_tree(const std::filesystem::path& root, const Tree& tree);

// The regular files below `root`, leaving out the engine's own folders.
Tree read_tree(const std::filesystem::path& root);

// Where `actual` differs from `expected`, one line per path in path order: "<path>: missing",
// "<path>: not expected", or "<path>: <size> bytes <hash>, expected <size> bytes <hash>" (the
// start of each file's BLAKE3). Empty when the trees are the same.
std::vector<std::string> tree_differences(const Tree& actual, const Tree& expected);

// `size` bytes from a fixed seed; `compressible` makes runs that zstd shrinks.
std::string seeded_bytes(std::uint32_t seed, std::size_t size, bool compressible);

// Everything lives in a fresh temporary folder of its own, removed with it.
class InstallFixture {
 public:
  InstallFixture();
  ~InstallFixture();

  // Publishes the tree as build `build_id` with `seq` and serves the store anew.
  PublishedBuild publish(const Tree& tree, std::string build_id, std::uint64_t seq,
                         std::size_t chunk_size = 4096);

  // Signs and serves a manifest made by hand, rules unchecked, with its chunks' plain bytes
  // (hash -> bytes) stored uncompressed.
  PublishedBuild publish_unchecked(session_format::BuildManifest manifest,
                                   const std::map<std::string, std::string>& chunks,
                                   std::string build_id, std::uint64_t seq);

  install::InstallRequest request(std::size_t parallelism = 4) const;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& store() const { return store_; }
  std::filesystem::path install_dir() const { return root_ / "game"; }
  const install::TrustedKeys& keys() const { return keys_; }
  LoopbackServer& server() { return *server_; }
  std::string base_url() const { return server_->url(""); }
  // GET requests the server has answered for chunk files, by hash.
  std::map<std::string, int> chunk_requests() const;

  static Ed25519Seed seed();

 private:
  TempFolder folder_;
  std::filesystem::path root_;
  std::filesystem::path store_;
  install::TrustedKeys keys_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace kavro::test_support
