// Chunk download: pre-signed chunk URLs asked in batches, chunks fetched on download worker
// threads, each checked against the manifest, decompressed, staged, and reported.
//
// Threads: download_chunks runs the coordinator on the install's thread, which alone calls the
// BuildSource and the progress callback; the workers only fetch, check and stage. fetch_capped,
// verify_chunk and decode_chunk are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/common/io_error.h"
#include "core/common/sleep.h"
#include "core/install/build_source.h"
#include "core/install/cancel_flag.h"
#include "core/install/install_error.h"
#include "core/install/install_request.h"
#include "core/install/progress.h"
#include "core/s3/http_client.h"
#include "core/session-format/build_records.h"

namespace kavro::install {

using session_format::BuildChunk;

// Chunk hash to the new manifest's chunk record.
using ChunkIndex = std::map<std::string, BuildChunk, std::less<>>;

inline constexpr std::size_t kChunkUrlBatch = 200;
inline constexpr std::uint32_t kFreshUrlBudget = 16;
inline constexpr std::size_t kMaxDownloadWorkers = 32;
inline constexpr std::uint32_t kMaxChunkSize = 8'388'608;
inline constexpr std::uint32_t kChunkAttempts = 4;

// --- The capped fetch, shared with the manifest download ---

enum class FailureClass : std::uint8_t {
  Final,   // do not try again
  Retry,   // try again after a wait
  NewUrl,  // refused with 403: try again with a fresh URL
};

struct FetchFailure {
  std::string message;  // "http {}" or the client's error text; never a URL
  FailureClass class_ = FailureClass::Final;
};

struct FetchTimeouts {
  std::chrono::milliseconds head;
  std::chrono::milliseconds body;
  std::optional<std::chrono::milliseconds> stall;
};

// GET `url` with the 2xx body collected into one buffer of at most `cap` bytes (exactly `cap`
// is accepted). A set cancel flag ends the body at its next piece.
std::expected<std::string, FetchFailure> fetch_capped(const s3::HttpClient& client,
                                                      const std::string& url, std::size_t cap,
                                                      const FetchTimeouts& timeouts,
                                                      const CancelFlag* cancel);
// The same into `body`, whose memory is kept from call to call (cleared first, never shrunk).
[[nodiscard]] std::expected<void, FetchFailure> fetch_capped_into(
    const s3::HttpClient& client, const std::string& url, std::size_t cap,
    const FetchTimeouts& timeouts, const CancelFlag* cancel, std::string& body);

// --- zstd, one decoding context reused across chunks by one thread ---

class ZstdDecoder {
 public:
  ZstdDecoder();
  ~ZstdDecoder();
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  // Decompresses a stream of zstd frames, producing at most cap + 1 bytes: a result longer
  // than `cap` means the stream holds more. Errors carry the decompressor's own text. A set
  // `cancel` flag ends the work between two steps of the decoder (Interrupted).
  std::expected<std::string, IoError> decompress(std::string_view body, std::size_t cap,
                                                 const CancelFlag* cancel = nullptr);
  // The same into `out`, whose memory is kept from call to call.
  [[nodiscard]] std::expected<void, IoError> decompress_into(std::string_view body, std::size_t cap,
                                                             std::string& out,
                                                             const CancelFlag* cancel = nullptr);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The plain bytes of a chunk body: a copy when not compressed, else at most `declared_size`
// decompressed bytes ("decompressed to more than the declared {} bytes" past that).
std::expected<std::string, IoError> decode_chunk(std::string_view body, bool compressed,
                                                 std::uint32_t declared_size, ZstdDecoder& decoder);
std::expected<std::string, IoError> decode_chunk(std::string_view body, bool compressed,
                                                 std::uint32_t declared_size);

// The plain bytes, once they have the declared size and BLAKE3 hash; else the failure text.
std::expected<std::string, std::string> verify_chunk(std::string_view body, const BuildChunk& chunk,
                                                     ZstdDecoder& decoder);
std::expected<std::string, std::string> verify_chunk(std::string_view body,
                                                     const BuildChunk& chunk);

// What one download worker keeps from chunk to chunk: its decoder and its receive and plain
// buffers, which grow to the largest chunk it met (at most the chunk cap) and are never freed
// in between, so the hot path allocates no chunk-sized memory per chunk.
struct ChunkWorkspace {
  ZstdDecoder decoder;
  std::string body;
  std::string plain;
};

// verify_chunk with the workspace's buffers: the plain bytes are a view into the body (not
// compressed) or into the plain buffer, valid until the workspace is used again.
[[nodiscard]] std::expected<std::string_view, std::string> verify_chunk_in(
    std::string_view body, const BuildChunk& chunk, ChunkWorkspace& workspace);

// --- The download ---

struct DownloadJob {
  std::string hash;
  std::string url;
  std::uint32_t attempts = 0;  // fetch attempts already used, across fresh URLs
  bool refreshed = false;      // a fresh URL was already fetched for this chunk
};

struct DownloadDone {
  std::uint64_t plain_size = 0;      // the declared size
  std::uint64_t bytes_received = 0;  // the body's length as fetched
};
struct DownloadNeedsNewUrl {
  std::string hash;
  std::string message;
  std::uint32_t attempts = 0;  // including the refused one
};
struct DownloadFailed {
  InstallError error;
};
struct DownloadStopped {};

using DownloadResult =
    std::variant<DownloadDone, DownloadNeedsNewUrl, DownloadFailed, DownloadStopped>;

struct DownloadTotals {
  std::uint64_t chunks_fetched = 0;
  std::uint64_t bytes_fetched = 0;

  bool operator==(const DownloadTotals&) const = default;
};

// 1 when `parallelism` is 0, else the smallest of `parallelism`, `chunks` and 32.
std::size_t download_worker_count(std::size_t parallelism, std::size_t chunks);

// Time allowed for a chunk's whole body: 30 s plus its share at 64 KiB/s across all workers.
std::chrono::milliseconds chunk_body_timeout(std::size_t cap, std::size_t workers);

// What the coordinator and the workers of one download share; defined in chunk_download.cpp.
struct DownloadQueues;

// Fetches, checks and stages the listed chunks (no duplicates; each in `index`), reporting each
// staged chunk through `progress` with `record` raised. Blocks until every worker has ended.
// Chunks staged stay staged whatever the answer.
std::expected<DownloadTotals, InstallError> download_chunks(
    const InstallRequest& request, BuildSource& source, std::span<const std::string> hashes,
    const ChunkIndex& index, const CancelFlag& cancel, const ProgressCallback& progress,
    Progress& record, const Sleeper& sleeper = real_sleeper());

// The coordinator loop, on the install's thread: hands out jobs, reads results.
std::expected<DownloadTotals, InstallError> coordinate_downloads(
    DownloadQueues& queues, const InstallRequest& request, BuildSource& source,
    std::span<const std::string> hashes, const ChunkIndex& index, const CancelFlag& cancel,
    const ProgressCallback& progress, Progress& record, std::size_t workers);

// One worker thread's loop: takes jobs until the job queue is closed and empty.
void download_worker(DownloadQueues& queues, const InstallRequest& request, const ChunkIndex& index,
                     const CancelFlag& cancel, std::size_t workers, const Sleeper& sleeper);

// One job: fetch attempts with their back-off waits, then the check and the staging.
DownloadResult fetch_chunk(const InstallRequest& request, const DownloadJob& job,
                           const ChunkIndex& index, const CancelFlag& cancel,
                           const std::atomic<bool>& stop, std::size_t workers,
                           ChunkWorkspace& workspace, const Sleeper& sleeper = real_sleeper());

}  // namespace kavro::install
