/*
 * Publishes a small folder and then reads the store back as a client would. The test files are
 * chosen to cover a shared chunk, a short last chunk, empty files and data that does not compress.
 * Chunks and manifest are unpacked and hashed again, and the signature is checked with a public
 * key derived from the same seed.
 */
#include "tests/support/build_publisher.h"

#include <sodium.h>
#include <zstd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "core/common/hash.h"
#include "core/common/text.h"
#include "core/install/blake3_hex.h"
#include "core/session-format/build_rules.h"

namespace kavro::test_support {
namespace {

namespace fs = std::filesystem;

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; the removal below clears what an
    // earlier run with the same id may have left.
    root_ = fs::temp_directory_path() /
            ("kavro-publisher-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "src" / "data");
  }
  void TearDown() override { fs::remove_all(root_); }

  void put(const std::string& rel, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // publisher reads them.
    std::ofstream(root_ / "src" / rel, std::ios::binary) << bytes;
  }

  fs::path root_;
};

TEST_F(PublisherTest, ChunksDedupsCompressesAndSigns) {
  std::string noise(10, '\0');
  // Gives ten different bytes (11, 48, 85 and so on), too few and too varied for a zstd frame to
  // come out smaller.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 37 + 11);
  put("a.bin", std::string(4096, 'x') + std::string(100, 'y'));  // 2 chunks of 4 KiB + rest
  put("data/b.bin", std::string(4096, 'x'));                     // the same first chunk
  put("data/empty1", "");
  put("empty2", "");
  put("noise", noise);  // does not compress: stored plain

  PublishOptions o;
  o.source_dir = root_ / "src";
  o.store_dir = root_ / "store";
  o.chunk_size = 4096;
  o.seq = 9;
  o.seed.fill(7);
  const auto p = publish_build(o);
  ASSERT_TRUE(p) << p.error();
  const auto& m = p->manifest;
  ASSERT_TRUE(session_format::validate_manifest(m));
  ASSERT_EQ(m.files.size(), 5u);
  // The paths sort as a.bin, data/b.bin, data/empty1, empty2, noise, and the indices below rely on
  // that order.
  EXPECT_EQ(m.files[0].path, "a.bin");
  EXPECT_EQ(m.files[1].path, "data/b.bin");
  EXPECT_EQ(m.files[0].chunks.size(), 2u);
  EXPECT_EQ(m.files[1].chunks, std::vector<std::uint32_t>{m.files[0].chunks[0]});
  EXPECT_EQ(m.files[2].chunks, m.files[3].chunks);  // one shared empty chunk
  // Four distinct chunks: the 4096 "x", the 100 "y", the empty one and the noise.
  EXPECT_EQ(m.chunks.size(), 4u);
  EXPECT_EQ(p->chunk_files, 4u);
  for (const auto& c : m.chunks) {
    const auto body = read_file(o.store_dir / "chunks" / c.hash);
    ASSERT_TRUE(body);
    if (c.compressed) {
      EXPECT_LT(body->size(), c.size);
      std::string plain(c.size, '\0');
      // The return value is the number of bytes unpacked, so this also proves that the recorded
      // size is the plain one.
      ASSERT_EQ(ZSTD_decompress(plain.data(), plain.size(), body->data(), body->size()), c.size);
      EXPECT_EQ(install::blake3_hex(plain), c.hash);
    } else {
      EXPECT_EQ(body->size(), c.size);
      EXPECT_EQ(install::blake3_hex(*body), c.hash);
    }
  }
  EXPECT_EQ(m.chunks[m.files[4].chunks[0]].compressed, false);

  const auto& r = p->release;
  EXPECT_TRUE(session_format::validate_release(r));
  EXPECT_EQ(r.seq, 9u);
  EXPECT_EQ(r.manifest_hash, sha256_hex(p->manifest_json));
  const auto packed = read_file(o.store_dir / "manifests" / r.manifest_hash);
  ASSERT_TRUE(packed);
  std::string json(p->manifest_json.size(), '\0');
  ASSERT_EQ(ZSTD_decompress(json.data(), json.size(), packed->data(), packed->size()), json.size());
  EXPECT_EQ(json, p->manifest_json);

  const auto pk = public_key_from_seed(o.seed);
  const auto sig = text::hex_decode(r.signature);
  // Built from the release with its signature already filled in; it still verifies because the
  // payload leaves that field out.
  const auto payload = session_format::canonical_release_payload(r);
  EXPECT_EQ(crypto_sign_verify_detached(sig->data(),
                                        reinterpret_cast<const unsigned char*>(payload.data()),
                                        payload.size(), pk.data()),
            0);
}

}  // namespace
}  // namespace kavro::test_support
