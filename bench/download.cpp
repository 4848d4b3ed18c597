// Downloads 256 zstd-compressed chunks of 1 MiB plain bytes from a loopback server through
// download_chunks with 8 workers (fetch, decompress, BLAKE3, stage), best of a few rounds, then
// measures on one thread the CPU time a chunk costs in decompression and in hashing. The last
// lines are the figures as `name: value`.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/install/blake3_hex.h"
#include "core/install/detail/chunk_download.h"
#include "tests/support/build_publisher.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scripted_source.h"

namespace {

namespace fs = std::filesystem;
using namespace kavro;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunks = 256;
// Equals 1,048,576 bytes, a whole number of the 64-byte blocks that chunk_plain fills, so no block
// is cut short.
constexpr std::size_t kPlainSize = 1 << 20;
constexpr std::size_t kWorkers = 8;
constexpr int kRounds = 3;

// Game data is partly compressible: random runs between runs of repeated bytes, about 2:1.
std::string chunk_plain(unsigned seed) {
  // Seeded with the chunk number, so each run builds the same data, while different chunks get
  // different bytes and thus their own hash, URL and index entry.
  std::mt19937 gen(seed);
  std::string s(kPlainSize, '\0');
  // Each 64-byte block is 32 fresh random bytes followed by 32 copies of one fill byte. Only the
  // first half resists compression, which gives the ratio of about 2:1.
  for (std::size_t i = 0; i < s.size(); i += 64) {
    const char fill = static_cast<char>(gen());
    for (std::size_t j = i; j < std::min(i + 64, s.size()); ++j) {
      s[j] = (j - i) < 32 ? static_cast<char>(gen()) : fill;
    }
  }
  return s;
}

// Counts only the CPU time of the calling thread, so time spent waiting or used by other threads
// stays out of the difference of two readings.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User plus system time summed over all threads of the process. With several threads busy, a
// difference of two readings can exceed the elapsed time.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  test_support::LoopbackServer server;
  test_support::ScriptedSource source(server.url());
  install::ChunkIndex index;
  std::vector<std::string> hashes, bodies;
  std::uint64_t body_bytes = 0;
  for (unsigned i = 0; i < kChunks; ++i) {
    const std::string plain = chunk_plain(i);
    const std::string hash = install::blake3_hex(plain);
    std::string body = test_support::zstd_compress(plain);
    body_bytes += body.size();
    // The reply gets a copy, since the same body is moved into bodies below for the single-thread
    // measurement. The move has to stay the last use of body.
    server.reply("/chunks/" + hash, test_support::Reply{.body = body});
    index[hash] = install::BuildChunk{hash, static_cast<std::uint32_t>(plain.size()), true};
    hashes.push_back(hash);
    bodies.push_back(std::move(body));
  }

  // The process id keeps runs that overlap in separate folders.
  const fs::path dir =
      fs::temp_directory_path() / ("kavro-bench-download-" + std::to_string(getpid()));
  const install::TrustedKeys keys;
  install::InstallRequest request{
      dir,
      "proj",
      "main",
      s3::new_http_client(s3::kLauncherUserAgent, s3::kLauncherConnectTimeout, s3::kLauncherStall),
      keys,
      kWorkers};
  const install::CancelFlag cancel = install::new_cancel_flag();

  // The start value is above any real round, so the first round replaces it. best_cpu follows the
  // fastest round and is not a minimum of its own.
  double best = 1e9, best_cpu = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Each round starts without the folder, so chunks staged by the previous round cannot stand in
    // for downloads; the check below wants all 256 fetched.
    fs::remove_all(dir);
    install::Progress record;
    const double cpu_before = process_cpu_seconds();
    const auto started = Clock::now();
    const install::ProgressCallback no_progress;
    const install::DownloadContext context{.request = request,
                                           .source = source,
                                           .index = index,
                                           .cancel = cancel,
                                           .progress = no_progress,
                                           .record = record};
    auto got = install::download_chunks(context, hashes);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = process_cpu_seconds() - cpu_before;
    // A result that holds a value but counts fewer than 256 fetched chunks also fails, and is
    // reported as "short".
    if (!got || got->chunks_fetched != kChunks) {
      std::fprintf(stderr, "download failed: %s\n",
                   got ? "short" : install::install_error_message(got.error()).c_str());
      fs::remove_all(dir);
      return 1;
    }
    if (seconds < best) {
      best = seconds;
      best_cpu = cpu;
    }
  }
  fs::remove_all(dir);

  // The two checks alone, on this thread: one decoder reused as a worker reuses its own.
  install::ZstdDecoder decoder;
  // The two minima are kept apart, so they may come from different rounds.
  double decompress_cpu = 1e9, hash_cpu = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    double d = 0, h = 0;
    for (std::size_t i = 0; i < kChunks; ++i) {
      const double t0 = thread_cpu_seconds();
      auto plain = install::decode_chunk(bodies[i], true, kPlainSize, decoder);
      const double t1 = thread_cpu_seconds();
      const std::string hash = install::blake3_hex(*plain);
      // Read before the comparison, so only hashing falls between t1 and t2.
      const double t2 = thread_cpu_seconds();
      if (hash != hashes[i]) return 1;
      d += t1 - t0;
      h += t2 - t1;
    }
    decompress_cpu = std::min(decompress_cpu, d);
    hash_cpu = std::min(hash_cpu, h);
  }

  std::printf("chunks: %zu of %zu plain bytes, %.0f compressed bytes on average, %zu workers\n",
              kChunks, kPlainSize, static_cast<double>(body_bytes) / kChunks, kWorkers);
  std::printf("chunks_per_s: %.1f\n", kChunks / best);
  // As a chunk is exactly 1 MiB, this equals chunks_per_s: 256 chunks in 0.5 s give 512 for both.
  std::printf("plain_mib_per_s: %.1f\n",
              kChunks * static_cast<double>(kPlainSize) / best / (1 << 20));
  // Seconds for the whole round become milliseconds per chunk: 0.64 s over 256 chunks is 2.5 ms.
  std::printf("process_cpu_ms_per_chunk (server threads included): %.3f\n",
              best_cpu * 1e3 / kChunks);
  std::printf("decompress_cpu_ms_per_chunk: %.3f\n", decompress_cpu * 1e3 / kChunks);
  std::printf("blake3_cpu_ms_per_chunk: %.3f\n", hash_cpu * 1e3 / kChunks);
  return 0;
}
