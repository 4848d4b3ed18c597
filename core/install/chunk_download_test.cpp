/*
 * Checks the chunk download from the inside out: first size, decompression and hash checks on
 * bytes in memory, then the reuse of a worker's buffers, the worker count and timeout arithmetic,
 * and last whole downloads over a loopback server. In the download tests a scripted source hands
 * out the URLs, the server plays a list of replies per chunk, and the fixture records requests,
 * progress reports and staged files. A test adds its chunks first, adjusts the source, index or
 * cancel flag if it needs to, and then calls run, which blocks until the download has its answer.
 * Tests of back-off pass a fake sleeper, so they compare the waits asked for instead of measuring
 * time.
 */
#include "core/install/detail/chunk_download.h"
#include "core/install/detail/capped_fetch.h"
#include "core/install/detail/chunk_download_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "core/common/file_io.h"
#include "core/install/blake3_hex.h"
#include "core/install/detail/staging.h"
#include "tests/support/build_publisher.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scripted_source.h"
#include "tests/support/temp_folder.h"

namespace kavro::install {
namespace {

namespace fs = std::filesystem;
using kavro::test_support::LoopbackServer;
using kavro::test_support::Reply;
using kavro::test_support::ScriptedSource;
using kavro::test_support::zstd_compress;
using std::chrono::milliseconds;
using ::testing::StartsWith;

// The generator is seeded, so the same length and seed give the same bytes, and therefore the same
// hash, on every run. Chunks of one length need different seeds, or they would share a hash. Data
// like this hardly compresses, so a packed copy stays about as long as the plain one.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Hash and size both describe the plain bytes even when `compressed` is set, because the checks
// run after decompression. The compressed length is recorded nowhere in the chunk. The cast needs
// a plain text below 4 GiB.
BuildChunk chunk_of(std::string_view plain, bool compressed) {
  return BuildChunk{blake3_hex(plain), static_cast<std::uint32_t>(plain.size()), compressed};
}

// --- verify_chunk and decode_chunk ---

struct VerifyCase {
  std::string name;
  std::string body;
  BuildChunk chunk;
  std::string failure;  // empty: verifies
};

// Each failure text is compared whole, so the table also fixes the order of the checks: the cap on
// the declared size, then decompression, then the real size, then the hash.
TEST(VerifyChunk, ChecksSizeDecompressionAndHash) {
  const std::string plain = "the quick brown fox, the quick brown fox, the quick brown fox";
  const BuildChunk plain_chunk = chunk_of(plain, false);
  const BuildChunk packed_chunk = chunk_of(plain, true);
  const std::string packed = zstd_compress(plain);
  const std::string h = packed_chunk.hash;
  const std::string empty_hash = blake3_hex("");
  const std::string other_hash = blake3_hex("other");
  const std::string n = std::to_string(plain.size());

  // The plain text is 61 bytes. Declared as 8388609 it fails on the cap, although the body itself
  // is tiny; declared as 8388608 it gets past the cap and fails on size, 61 against 8388608. The
  // body cut to 60 bytes has a wrong hash too, yet the size is what gets reported. Packed and
  // declared as 10 bytes, it is stopped during decompression, so that text gives the declared
  // limit and not the real length.
  const std::vector<VerifyCase> cases = {
      {"plain", plain, plain_chunk, ""},
      {"compressed", packed, packed_chunk, ""},
      {"two frames make one stream",
       zstd_compress(plain.substr(0, 10)) + zstd_compress(plain.substr(10)), packed_chunk, ""},
      {"empty plain chunk", "", BuildChunk{empty_hash, 0, false}, ""},
      {"declared over 8 MiB", plain, BuildChunk{h, kMaxChunkSize + 1, false},
       "chunk " + h + " declares 8388609 bytes, over the 8388608-byte cap"},
      {"declared exactly 8 MiB passes the cap", plain, BuildChunk{h, kMaxChunkSize, false},
       "chunk " + h + " decompressed to " + n + " bytes, the manifest declares 8388608"},
      {"plain body too short", plain.substr(1), plain_chunk,
       "chunk " + h + " decompressed to " + std::to_string(plain.size() - 1) +
           " bytes, the manifest declares " + n},
      {"decompresses past the declared size", packed, BuildChunk{h, 10, true},
       "chunk " + h + ": decompressed to more than the declared 10 bytes"},
      {"decompresses short of the declared size", packed,
       BuildChunk{h, static_cast<std::uint32_t>(plain.size() + 1), true},
       "chunk " + h + " decompressed to " + n + " bytes, the manifest declares " +
           std::to_string(plain.size() + 1)},
      {"other bytes", plain, BuildChunk{other_hash, plain_chunk.size, false},
       "chunk hash mismatch: got " + h + ", the manifest names " + other_hash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verify_chunk(c.body, c.chunk);
    if (c.failure.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->size(), c.chunk.size);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.failure);
    }
  }
}

TEST(VerifyChunk, BrokenZstdIsTheDecompressorsOwnError) {
  const std::string plain = random_bytes(5000, 1);
  const std::string packed = zstd_compress(plain);
  const BuildChunk chunk = chunk_of(plain, true);
  // Three ways to break the stream: no zstd frame at all, a frame cut in half, and an empty body.
  // The empty one matters because a chunk marked compressed must hold a frame, whereas an empty
  // body is valid for an uncompressed chunk of size 0.
  for (const std::string& body :
       {std::string("not zstd at all"), packed.substr(0, packed.size() / 2), std::string()}) {
    auto got = verify_chunk(body, chunk);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error(), StartsWith("chunk " + chunk.hash + ": "));
    // "chunk " and ": " add 8 characters to the hash, so a longer text proves that the
    // decompressor's own message follows the prefix.
    EXPECT_GT(got.error().size(), chunk.hash.size() + 8);
  }
}

// A failure leaves the decoder in the middle of a stream. Each good decode here follows a failed
// one on the same decoder, so state carried over from the broken stream would show up as an error
// or as wrong bytes.
TEST(DecodeChunk, OneDecoderServesChunkAfterChunkAndRecoversFromAFailure) {
  ZstdDecoder decoder;
  const std::string a = random_bytes(300'000, 2);
  const std::string b(200'000, 'b');
  const std::string packed_a = zstd_compress(a);
  EXPECT_FALSE(decode_chunk(packed_a.substr(0, 1000), true, 300'000, decoder).has_value());
  EXPECT_EQ(decode_chunk(packed_a, true, 300'000, decoder).value(), a);
  // One byte short is enough to fail: with a cap of 199,999 the decoder may produce 200,000 bytes,
  // and that one extra byte shows that the stream holds more than declared.
  EXPECT_FALSE(decode_chunk(zstd_compress(b), true, 199'999, decoder).has_value());
  EXPECT_EQ(decode_chunk(zstd_compress(b), true, 200'000, decoder).value(), b);
  // An uncompressed body is copied as it is, even against a declared size of 0. Comparing the real
  // size with the declared one is left to verify_chunk.
  EXPECT_EQ(decode_chunk("raw", false, 0, decoder).value(), "raw");
}

// A worker's buffers: after the first chunk of a size, later chunks land in the same memory.
TEST(ChunkWorkspace, ChunkAfterChunkReusesTheSameMemory) {
  ChunkWorkspace workspace;
  const std::string a = random_bytes(300'000, 3);
  const std::string b = random_bytes(300'000, 4);
  // The compressed argument is a temporary that is gone after this statement. The result can still
  // be read because, for a compressed chunk, it is a view into `workspace.plain`; the next use of
  // the workspace overwrites it.
  auto first = verify_chunk_in(zstd_compress(a), chunk_of(a, true), workspace);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, a);
  const char* plain_memory = workspace.plain.data();
  for (int i = 0; i < 3; ++i) {
    auto next = verify_chunk_in(zstd_compress(b), chunk_of(b, true), workspace);
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(*next, b);
    EXPECT_EQ(workspace.plain.data(), plain_memory);
  }
  // A plain chunk is checked where it was received, not copied.
  const std::string body = b;
  auto raw = verify_chunk_in(body, chunk_of(b, false), workspace);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->data(), body.data());
  // Both plain texts are 300,000 bytes long, so the size check passes and only the hash can tell
  // them apart.
  EXPECT_FALSE(verify_chunk_in(zstd_compress(b), chunk_of(a, true), workspace).has_value());

  LoopbackServer server;
  server.reply("/b", Reply{.body_size = 600'000});
  const auto client =
      s3::new_http_client(s3::kLauncherUserAgent, milliseconds(2000), milliseconds(2000));
  std::string received;
  // Reserving the full cap up front fixes the address before the first fetch. A body of 600,000
  // bytes then fits without growing, so a changed pointer would mean that the fetch replaced the
  // buffer instead of clearing and refilling it.
  received.reserve(600'000);
  const char* body_memory = received.data();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(fetch_capped_into(
        client, server.url("/b"), 600'000,
        {std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(5)}, nullptr,
        received));
    EXPECT_EQ(received.size(), 600'000u);
    EXPECT_EQ(received.data(), body_memory);
  }
}

// --- the fixed rules ---

TEST(DownloadRules, WorkerCount) {
  struct Case {
    std::size_t parallelism, chunks, workers;
  };
  // Each limit decides at least once: no parallelism still gives 1 worker, 3 chunks hold 8 down to
  // 3, and the fixed ceiling holds 100 down to 32.
  for (const Case c :
       {Case{0, 5, 1}, Case{8, 3, 3}, Case{100, 1000, 32}, Case{8, 450, 8}, Case{1, 1, 1}}) {
    EXPECT_EQ(download_worker_count(c.parallelism, c.chunks), c.workers)
        << c.parallelism << " " << c.chunks;
  }
}

// The grant is 30 s plus cap × workers / 65,536, in whole seconds rounded down. For 1 MiB and 8
// workers that is 16 × 8 = 128, so 158 s; for 8 MiB and 32 workers it is 128 × 32 = 4096, so 4126
// s. One byte under 64 KiB adds nothing, and exactly 64 KiB adds one second.
TEST(DownloadRules, BodyTimeoutGrantsEachChunkItsShareAtSixtyFourKibPerSecond) {
  EXPECT_EQ(chunk_body_timeout(1 << 20, 8), std::chrono::seconds(158));
  EXPECT_EQ(chunk_body_timeout(8 << 20, 32), std::chrono::seconds(4126));
  EXPECT_EQ(chunk_body_timeout(1, 0), std::chrono::seconds(30));
  EXPECT_EQ(chunk_body_timeout(65'535, 1), std::chrono::seconds(30));
  EXPECT_EQ(chunk_body_timeout(65'536, 1), std::chrono::seconds(31));
}

// --- download_chunks ---

class DownloadTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so `folder_` and `server_` must stay above
  // `dir_` and `source_`, which are made from them.
  DownloadTest() : dir_(folder_.path()), source_(server_.url()) {}

  // A chunk served at its default URL with the given replies; a 200 without a body gets the
  // chunk's own body, any other status a short text (the loopback server cannot send an empty
  // body).
  std::string add_chunk(std::string plain, bool compressed, std::vector<Reply> replies = {{}}) {
    const BuildChunk chunk = chunk_of(plain, compressed);
    const std::string body = compressed ? zstd_compress(plain) : plain;
    for (auto& r : replies) {
      if (r.body.empty() && !r.body_size) r.body = r.status == 200 ? body : "refused";
    }
    kavro::test_support::reply_in_turn(server_, "/chunks/" + chunk.hash, std::move(replies));
    // The index gets the plain size and hash, while `bodies_` keeps what goes over the wire, so
    // tests can tell staged bytes from received ones. Adding the same plain text twice would put
    // its hash in `hashes_` twice, and download_chunks takes no duplicates.
    index_[chunk.hash] = chunk;
    plains_[chunk.hash] = std::move(plain);
    bodies_[chunk.hash] = body;
    hashes_.push_back(chunk.hash);
    return chunk.hash;
  }

  // `adjust`, when given, sets the context's hooks before the download starts.
  [[nodiscard]] std::expected<DownloadTotals, InstallError> run(
      std::size_t parallelism = 8, const Sleeper& sleeper = real_sleeper(),
      const std::function<void(DownloadContext&)>& adjust = {}) {
    InstallRequest request{
        dir_,   "proj",
        "main", s3::new_http_client(s3::kLauncherUserAgent, milliseconds(2000), milliseconds(2000)),
        keys_,  parallelism};
    // `reports_`, like `record_`, belongs to the fixture and is not reset here, so a second run in
    // one test goes on from the first one's counts.
    const ProgressCallback progress = [&](const Progress& p) { reports_.push_back(p); };
    DownloadContext context{.request = request,
                            .source = source_,
                            .index = index_,
                            .cancel = cancel_,
                            .progress = progress,
                            .record = record_,
                            .sleeper = sleeper};
    // The hooks are set last, once the context is complete, so `adjust` can also replace what was
    // filled in above.
    if (adjust) adjust(context);
    return download_chunks(context, hashes_);
  }

  // Counts only requests to the chunk's default path on the loopback server. Fetches sent to
  // another URL by a scripted answer do not show up here.
  std::size_t requests_for(std::string_view hash) const {
    return kavro::test_support::requests_to(server_, "/chunks/" + std::string(hash));
  }

  kavro::test_support::TempFolder folder_;
  fs::path dir_;  // the install folder
  LoopbackServer server_;
  ScriptedSource source_;
  TrustedKeys keys_;
  ChunkIndex index_;
  std::map<std::string, std::string> plains_, bodies_;
  std::vector<std::string> hashes_;
  CancelFlag cancel_ = new_cancel_flag();
  // Starting from 2 chunks and 100 bytes already done shows whether a download adds to the record
  // it is given or overwrites it.
  Progress record_{.chunks_done = 2,
                   .chunks_total = 0,
                   .bytes_done = 100,
                   .bytes_total = 0,
                   .phase = Phase::kDownloading};
  std::vector<Progress> reports_;
  FakeSleeper fake_;
};

TEST_F(DownloadTest, AnEmptyListAsksNothing) {
  auto got = run();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, DownloadTotals{});
  EXPECT_TRUE(source_.chunk_calls.empty());
  EXPECT_TRUE(reports_.empty());
}

TEST_F(DownloadTest, FetchesVerifiesStagesAndReportsEveryChunkInBatchesOfTwoHundred) {
  std::uint64_t plain_total = 0, body_total = 0;
  for (unsigned i = 0; i < 450; ++i) {
    const bool compressed = i % 3 == 0;
    // The letters repeat every 26 chunks, but the length grows with `i`, so all 450 hashes stay
    // different.
    std::string plain = compressed ? std::string(500 + i, static_cast<char>('a' + i % 26))
                                   : random_bytes(64 + i, i);
    plain_total += plain.size();
    const std::string hash = add_chunk(std::move(plain), compressed);
    body_total += bodies_[hash].size();
  }
  auto got = run(8);
  ASSERT_TRUE(got.has_value()) << install_error_message(got.error());
  // The totals count bytes as received, compressed where the chunk is, while the progress record
  // further down counts plain bytes. The two sums are kept apart for that reason.
  EXPECT_EQ(*got, (DownloadTotals{450, body_total}));

  ASSERT_EQ(source_.chunk_calls.size(), 3u);
  EXPECT_EQ(source_.chunk_calls[0], std::vector(hashes_.begin(), hashes_.begin() + 200));
  EXPECT_EQ(source_.chunk_calls[1], std::vector(hashes_.begin() + 200, hashes_.begin() + 400));
  EXPECT_EQ(source_.chunk_calls[2], std::vector(hashes_.begin() + 400, hashes_.end()));

  ASSERT_EQ(reports_.size(), 450u);
  // The record starts at 2 chunks, so the first report says 3 and the last 452. A skipped, doubled
  // or reordered report would break the sequence.
  for (std::size_t i = 0; i < reports_.size(); ++i) EXPECT_EQ(reports_[i].chunks_done, 3 + i);
  EXPECT_EQ(reports_.back().bytes_done, 100 + plain_total);
  EXPECT_EQ(record_, reports_.back());
  for (const auto& hash : hashes_) {
    EXPECT_EQ(read_staged(dir_, hash).value(), plains_[hash]);
    EXPECT_EQ(requests_for(hash), 1u);
  }
}

// The URLs come in one batch, yet the chunks go to the workers only while there is room for
// them: what is staged and not yet taken stays within the room and the jobs in flight (at most
// four per worker), never the whole batch.
TEST_F(DownloadTest, ChunksAreHandedOutOnlyWhileThereIsRoom) {
  for (unsigned i = 0; i < 60; ++i) add_chunk(random_bytes(100, 300 + i), false);
  constexpr std::size_t kRoom = 5;
  constexpr std::size_t kWorkers = 2;
  std::size_t untaken = 0, most = 0, waits = 0;
  auto got = run(kWorkers, real_sleeper(), [&](DownloadContext& context) {
    // The three hooks share plain counters without a lock, so the test depends on their never
    // running at the same time. `most` keeps the highest number of chunks staged but not yet
    // taken.
    context.on_staged = [&](std::string_view) { most = std::max(most, ++untaken); };
    context.has_room = [&] { return untaken < kRoom; };
    // Plays the part of a consumer that takes everything at once. Without the reset `has_room`
    // would stay false, and the remaining chunks could never be handed out.
    context.wait_for_room = [&] {
      ++waits;
      untaken = 0;
    };
  });
  ASSERT_TRUE(got.has_value()) << install_error_message(got.error());
  EXPECT_EQ(got->chunks_fetched, 60u);
  EXPECT_EQ(source_.chunk_calls.size(), 1u);
  EXPECT_GT(waits, 1u);
  // With room for 5 and 2 workers the bound is 5 + 4 × 2 = 13, far below the 60 chunks whose URLs
  // arrived in the single batch.
  EXPECT_LE(most, kRoom + 4 * kWorkers);
}

// One worker does not wait for its chunk to be written before it fetches the next one.
TEST_F(DownloadTest, TheNextChunkIsFetchedWhileTheLastIsWritten) {
  const std::string first = add_chunk(std::string(1000, 'a'), true);
  const std::string second = add_chunk(random_bytes(1000, 41), false);
  bool fetched_meanwhile = false;
  auto got = run(1, real_sleeper(), [&](DownloadContext& context) {
    context.place = [&](std::string_view hash, std::string_view) -> std::expected<bool, IoError> {
      if (hash != first) return false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // The hook holds up the first chunk until the second one is requested. If fetching waited
      // for this hook, that request could not come before it returned, so the deadline turns a
      // hang into a failed expectation.
      while (requests_for(second) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      fetched_meanwhile = requests_for(second) > 0;
      return false;
    };
  });
  ASSERT_TRUE(got.has_value()) << install_error_message(got.error());
  EXPECT_TRUE(fetched_meanwhile);
  for (const auto& hash : hashes_) EXPECT_EQ(read_staged(dir_, hash).value(), plains_[hash]);
}

TEST_F(DownloadTest, RetriesTransientFailuresAfterWaitsOfOneAndTwoSeconds) {
  const std::string hash =
      add_chunk(random_bytes(1000, 7), false, {{.status = 503}, {.status = 429}, {}});
  auto got = run(8, fake_);
  ASSERT_TRUE(got.has_value()) << install_error_message(got.error());
  EXPECT_EQ(got->chunks_fetched, 1u);
  EXPECT_EQ(requests_for(hash), 3u);
  // The 503 costs 1 s and the 429 costs 2 s, and the third attempt succeeds. Each wait is slept in
  // pieces of at most `kWaitStep`, which lets a cancel be noticed between two of them.
  EXPECT_EQ(fake_.total(), milliseconds(3000));
  for (const auto step : fake_.sleeps()) EXPECT_LE(step, kWaitStep);
  EXPECT_TRUE(is_staged(dir_, hash, plains_[hash].size()));
}

TEST_F(DownloadTest, GivesUpAfterFourAttemptsWithTheClientsText) {
  // Every attempt fails to connect: retryable, so 1 + 2 + 4 s of waits, then the fourth failure
  // is final.
  const std::string hash = add_chunk("abc", false);
  const std::string nowhere =
      "http://127.0.0.1:" + std::to_string(kavro::test_support::closed_port()) + "/c";
  // Every hash gets the same URL on a closed local port, so the reply set up on the loopback
  // server is never used.
  source_.chunk_answer = [&](std::span<const std::string> asked) {
    ChunkUrls urls;
    for (const auto& h : asked) urls.emplace_back(h, nowhere);
    return urls;
  };
  auto got = run(8, fake_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, InstallError::Kind::kFetch);
  EXPECT_EQ(got.error().text, "connection failed");
  EXPECT_EQ(fake_.total(), milliseconds(7000));
  EXPECT_FALSE(is_staged(dir_, hash, plains_[hash].size()));
}

TEST_F(DownloadTest, A403GetsOneFreshUrlThatKeepsTheAttemptCount) {
  const std::string hash = add_chunk("x", false, {{.status = 403}, {.status = 503}, {}});
  auto got = run(8, fake_);
  ASSERT_TRUE(got.has_value()) << install_error_message(got.error());
  ASSERT_EQ(source_.chunk_calls.size(), 2u);
  // The first call asked for the whole list, which here is this one chunk; the second asks for the
  // refused chunk alone.
  EXPECT_EQ(source_.chunk_calls[1], std::vector<std::string>{hash});
  // The 503 was the job's second attempt: its wait is 2 s, not 1 s.
  EXPECT_EQ(fake_.total(), milliseconds(2000));
}

TEST_F(DownloadTest, FailuresThatEndTheDownloadAtOnce) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::string text;
    std::size_t fetches;
  };
  const std::vector<Case> cases = {
      {"a second 403", {{.status = 403}}, "http 403", 2},
      {"404", {{.status = 404}}, "http 404", 1},
      {"a body over the declared size",
       {{.body = std::string(2000, 'z')}},
       "writing: the answer went over the 1000-byte cap",
       1},
  };
  unsigned seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the current case's chunk may be downloaded, so the list is emptied while the index
    // keeps the old entries. The changing seed gives each case a new hash and with it a request
    // count of its own.
    hashes_.clear();
    const std::string hash = add_chunk(random_bytes(1000, seed++), false, c.replies);
    auto got = run(8, fake_);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, InstallError::Kind::kFetch);
    EXPECT_EQ(got.error().text, c.text);
    EXPECT_EQ(requests_for(hash), c.fetches);
  }
  // The fake sleeper adds up over all three cases, so zero means that none of these failures led
  // to a back-off wait. The 403 did cause a second fetch, but straight away.
  EXPECT_EQ(fake_.total(), milliseconds(0));
}

// Each chunk is refused once, so none reaches its own limit of one fresh URL; what runs out is the
// budget of 16 for the whole download. The calls are 1 for the batch of 17 and 16 for single
// chunks, and the next refusal ends the download with its own text.
TEST_F(DownloadTest, TheSeventeenthFreshUrlIsOneTooMany) {
  for (unsigned i = 0; i < 17; ++i)
    add_chunk(random_bytes(100, 100 + i), false, {{.status = 403}, {}});
  auto got = run(4);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, InstallError::Kind::kFetch);
  EXPECT_EQ(got.error().text, "http 403");
  EXPECT_EQ(source_.chunk_calls.size(), 1u + 16u);
}

TEST_F(DownloadTest, AFreshUrlAnswerWithoutTheChunkEndsWithTheRefusal) {
  const std::string hash = add_chunk("y", false, {{.status = 403}});
  source_.chunk_answer = [&](std::span<const std::string> asked) {
    ChunkUrls urls;
    // The first batch also asks for just one chunk, so the size alone cannot tell the two calls
    // apart; the number of recorded calls does. The empty answer to the second call must end in
    // the refusal's "http 403", not in a missing-URL error.
    if (asked.size() == 1 && source_.chunk_calls.size() == 2) return urls;
    for (const auto& h : asked) urls.emplace_back(h, source_.chunk_url(h));
    return urls;
  };
  auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, InstallError::Kind::kFetch);
  EXPECT_EQ(got.error().text, "http 403");
}

TEST_F(DownloadTest, ChunksThatFailTheirChecks) {
  // Served bytes that hash to something else are never staged.
  const std::string plain = random_bytes(1000, 5);
  // The wrong body has the right length, so it passes the cap and the size check, and the hash is
  // what rejects it.
  const std::string hash = add_chunk(plain, false, {{.body = random_bytes(1000, 6)}});
  auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, InstallError::Kind::kChunk);
  EXPECT_THAT(got.error().text, StartsWith("chunk hash mismatch: got "));
  EXPECT_FALSE(is_staged(dir_, hash, plains_[hash].size()));
}

TEST_F(DownloadTest, AnOversizedChunkIsRefusedBeforeItIsFetched) {
  const std::string hash = add_chunk("small", false);
  // Only the index entry changes; the server would still deliver the small body. Zero requests
  // shows that the declared size is judged before any fetch.
  index_[hash].size = kMaxChunkSize + 1;
  auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, InstallError::Kind::kChunk);
  EXPECT_EQ(got.error().text,
            "chunk " + hash + " declares 8388609 bytes, over the 8388608-byte cap");
  EXPECT_EQ(requests_for(hash), 0u);
}

TEST_F(DownloadTest, SourceFailures) {
  const std::string a = add_chunk("a", false);
  add_chunk("b", false);
  source_.chunk_answer =
      [&](std::span<const std::string>) -> std::expected<ChunkUrls, std::string> {
    // One URL is missing and one was never asked for. The error must name the chunk that was left
    // out, so an answer with the right number of entries is not enough.
    return ChunkUrls{{a, source_.chunk_url(a)}, {"unasked", "http://127.0.0.1:1/"}};
  };
  auto missing = run();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, InstallError::Kind::kSource);
  EXPECT_EQ(missing.error().text, "no signed URL for chunk " + hashes_[1]);

  source_.chunk_answer = [](std::span<const std::string>) -> std::expected<ChunkUrls, std::string> {
    return std::unexpected(std::string("could not reach the broker"));
  };
  auto failed = run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(install_error_message(failed.error()), "source: could not reach the broker");
}

TEST_F(DownloadTest, AStagingFailureIsAnIoError) {
  add_chunk("c", false);
  // The install folder now points at a regular file, so no staging folder can be made below it.
  // `folder_` still holds the real temporary folder.
  dir_ /= "a-file";
  ASSERT_TRUE(write_file(dir_, "not a folder").has_value());
  auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, InstallError::Kind::kIo);
}

TEST_F(DownloadTest, ACancelBeforeTheStartAsksNothing) {
  add_chunk("d", false);
  request_cancel(cancel_);
  auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, InstallError::Kind::kCancelled);
  EXPECT_TRUE(source_.chunk_calls.empty());
}

TEST_F(DownloadTest, ACancelDuringABackOffWaitIsSeenWithinOneStep) {
  add_chunk("e", false, {{.status = 500}});
  fake_.on_sleep = [&](milliseconds slept) {
    // `slept` is the running total: 1 s for the first wait and then 0.5 s of the second. The total
    // must stay at 1500 ms, which shows that the rest of the 2 s wait is dropped once the flag is
    // set.
    if (slept >= milliseconds(1500)) request_cancel(cancel_);  // inside the 2 s wait
  };
  auto got = run(8, fake_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, InstallError::Kind::kCancelled);
  EXPECT_EQ(fake_.total(), milliseconds(1500));
}

TEST_F(DownloadTest, TheFirstFailureIsTheAnswerWhileOthersAreStillFetching) {
  for (unsigned i = 0; i < 12; ++i) {
    // All but one of these replies are held back by 100 ms, so fetches can still be under way when
    // the 404 arrives.
    add_chunk(random_bytes(2000, 200 + i), false, {{.head_delay = milliseconds(i == 5 ? 0 : 100)}});
  }
  const std::string bad = add_chunk("bad", false, {{.status = 404}});
  auto got = run(4);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(install_error_message(got.error()), "fetch: http 404");
  // Whatever was staged is complete.
  for (const auto& hash : hashes_) {
    // Which chunks got staged depends on timing, so none is required to be there; one that is
    // there must hold its full plain bytes.
    if (is_staged(dir_, hash, plains_[hash].size())) {
      EXPECT_EQ(read_staged(dir_, hash).value(), plains_[hash]);
    }
  }
  EXPECT_FALSE(is_staged(dir_, bad, 3));
}

}  // namespace
}  // namespace kavro::install
