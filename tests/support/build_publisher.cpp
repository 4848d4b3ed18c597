/*
 * Turns a source folder into a store of chunk, manifest and signed release files. publish_build
 * cuts the files into fixed-size pieces, and ChunkStore writes each distinct piece once and gives
 * back its index in the manifest. publish_manifest then serializes the manifest, names it by its
 * hash, puts that hash into the release and signs it. Files are written in the order chunks,
 * manifest, release, so a release is not written before what it refers to. The first failure ends
 * the run, and files already written stay in the store.
 */
#include "tests/support/build_publisher.h"

#include <sodium.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <vector>

#include "core/common/file_io.h"
#include "core/common/hash.h"
#include "core/common/json_record.h"
#include "core/common/sodium_ready.h"
#include "core/common/text.h"
#include "core/install/blake3_hex.h"
#include "core/session-format/build_rules.h"

namespace kavro::test_support {
namespace {

namespace fs = std::filesystem;
using session_format::BuildChunk;
using session_format::BuildFile;
using session_format::BuildManifest;
using session_format::BuildRelease;

// Adds the path to the error text, so that a failed publish tells which file it stopped at.
[[nodiscard]] std::expected<void, std::string> write_whole(const fs::path& path,
                                                           std::string_view bytes) {
  if (auto w = write_file(path, bytes); !w) {
    return std::unexpected("writing " + path.string() + ": " + w.error().text());
  }
  return {};
}

// Maps a chunk's hash to its position in the manifest's chunk list. The map and that list grow
// together, so one instance must be given the same manifest on every call.
class ChunkStore {
 public:
  explicit ChunkStore(fs::path dir) : dir_(std::move(dir)) {}

  // The chunk's index in the manifest, storing its body the first time it is seen.
  std::expected<std::uint32_t, std::string> add(std::string_view plain, BuildManifest& manifest,
                                                PublishedBuild& out) {
    // The hash covers the plain bytes, so a chunk's name does not depend on how it is stored, and
    // a repeated chunk is found before any compression work.
    std::string hash = install::blake3_hex(plain);
    if (auto it = index_.find(hash); it != index_.end()) return it->second;
    const std::string packed = plain.empty() ? std::string() : zstd_compress(plain);
    // A failed compression gives an empty string and so falls back to the plain bytes. A
    // compressed body of equal size is also dropped, since it would save nothing.
    const bool compressed = !packed.empty() && packed.size() < plain.size();
    const std::string_view body = compressed ? std::string_view(packed) : plain;
    // Written before it is recorded, so a failed write leaves the manifest, the map and the
    // counters as they were.
    if (auto w = write_whole(dir_ / hash, body); !w) return std::unexpected(w.error());
    // The size before the append is the new chunk's index: with two chunks present, the next one
    // gets 2.
    const auto index = static_cast<std::uint32_t>(manifest.chunks.size());
    // Records the plain size, which a reader needs to size its output buffer; the stored size
    // counts only in stored_bytes. The hash is copied here because the next line moves it away.
    manifest.chunks.push_back({hash, static_cast<std::uint32_t>(plain.size()), compressed});
    index_.emplace(std::move(hash), index);
    ++out.chunk_files;
    out.stored_bytes += body.size();
    return index;
  }

 private:
  fs::path dir_;
  std::map<std::string, std::uint32_t, std::less<>> index_;
};

// Sorted because directory iteration has no fixed order, and the order decides the chunk indices
// and so the manifest's hash. Throws filesystem_error when a folder cannot be read; publish_build
// turns that into an error text.
std::vector<fs::path> regular_files(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// The buffer starts at zstd's worst-case size and is cut to the real one. An empty result means
// failure without doubt, since even empty input gives a frame with a header.
std::string zstd_compress(std::string_view plain, int level) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), level);
  if (ZSTD_isError(n)) return {};
  out.resize(n);
  return out;
}

Ed25519Public public_key_from_seed(const Ed25519Seed& seed) {
  Ed25519Public pk{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, seed.data());
  // sodium_memzero is used because a compiler may drop a plain memset on a buffer that is not read
  // again.
  sodium_memzero(sk, sizeof sk);
  return pk;
}

// The other fields of the release must be final before this call, because a later change to a
// signed one breaks the signature. The signature field itself is not part of the payload.
std::string sign_release(const BuildRelease& release, const Ed25519Seed& seed) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  const std::string payload = session_format::canonical_release_payload(release);
  std::uint8_t sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                       payload.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return text::hex_lower(std::span<const std::uint8_t>(sig, sizeof sig));
}

// This and the two functions below repeat the folder names that the publishing code writes to, so
// a change of layout must be made in both places.
std::string chunk_url_path(std::string_view hash) {
  return "/chunks/" + std::string(hash);
}

std::string manifest_url_path(std::string_view manifest_hash) {
  return "/manifests/" + std::string(manifest_hash);
}

std::string release_url_path(std::string_view project_id, std::string_view branch) {
  return "/releases/" + std::string(project_id) + "/" + std::string(branch) + ".json";
}

std::expected<PublishedBuild, std::string> publish_build(const PublishOptions& o) {
  // With a size of 0 each read would return nothing, and every file would be recorded as one empty
  // chunk.
  if (o.chunk_size == 0) return std::unexpected("the chunk size must be above 0");
  std::error_code ec;
  fs::create_directories(o.store_dir / "chunks", ec);
  if (ec) return std::unexpected("creating the store: " + ec.message());

  PublishedBuild out;
  BuildManifest m;
  m.schema = "kavro.build-manifest/v1";
  m.project_id = o.project_id;
  m.build_id = o.build_id;
  ChunkStore store(o.store_dir / "chunks");
  std::string buffer(o.chunk_size, '\0');

  std::vector<fs::path> files;
  try {
    files = regular_files(o.source_dir);
  } catch (const fs::filesystem_error& e) {
    return std::unexpected(std::string("listing the source: ") + e.what());
  }
  for (const fs::path& file : files) {
    BuildFile entry;
    // Stored relative to the source and with forward slashes, so the manifest is the same on any
    // platform.
    entry.path = file.lexically_relative(o.source_dir).generic_string();
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("reading " + file.string());
    // With 4096-byte chunks, a file of 4196 bytes gives reads of 4096 and 100, and the short read
    // ends the loop. A file of 8192 bytes needs a third read, which returns 0 and stops without
    // adding a chunk. An empty file also reads 0 but has no chunk yet, so it gets the empty one.
    while (true) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got == 0 && !entry.chunks.empty()) break;
      auto index = store.add(std::string_view(buffer.data(), got), m, out);
      if (!index) return std::unexpected(index.error());
      entry.chunks.push_back(*index);
      entry.size += got;
      if (got < buffer.size()) break;
    }
    m.files.push_back(std::move(entry));
  }
  auto release = publish_manifest(o, std::move(m));
  if (!release) return release;
  // publish_manifest starts from a fresh result with both counters at zero, so the totals are
  // carried over here.
  release->chunk_files = out.chunk_files;
  release->stored_bytes = out.stored_bytes;
  return release;
}

std::expected<PublishedBuild, std::string> publish_manifest(const PublishOptions& o,
                                                            BuildManifest manifest) {
  // libsodium must be initialized before the signing below.
  if (!sodium_ready()) return std::unexpected("libsodium could not start");
  std::error_code ec;
  fs::create_directories(o.store_dir / "manifests", ec);
  fs::create_directories(o.store_dir / "releases" / o.project_id, ec);
  if (ec) return std::unexpected("creating the store: " + ec.message());
  PublishedBuild out;
  out.manifest = std::move(manifest);
  // The rules run in either case, but with check_rules off their verdict is ignored and the
  // manifest is signed as it is.
  if (auto ok = session_format::validate_manifest(out.manifest); !ok && o.check_rules) {
    return std::unexpected(ok.error());
  }
  out.manifest_json = json::to_compact(out.manifest);
  BuildRelease& r = out.release;
  r.schema = "kavro.build-release/v1";
  r.project_id = o.project_id;
  r.branch = o.branch;
  r.build_id = o.build_id;
  r.seq = o.seq;
  // Hashes the JSON text, not its compressed form, so a reader must decompress the manifest before
  // checking it against the release.
  r.manifest_hash = sha256_hex(out.manifest_json);
  r.kid = o.kid;
  r.signed_utc = o.signed_utc;
  // Comes last because the payload is built from the fields set above.
  r.signature = sign_release(r, o.seed);
  if (auto w = write_whole(o.store_dir / "manifests" / r.manifest_hash,
                           zstd_compress(out.manifest_json));
      !w) {
    return std::unexpected(w.error());
  }
  if (auto w = write_whole(o.store_dir / "releases" / o.project_id / (o.branch + ".json"),
                           json::to_pretty(r));
      !w) {
    return std::unexpected(w.error());
  }
  return out;
}

}  // namespace kavro::test_support
