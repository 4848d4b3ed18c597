#include "core/install/detail/chunk_download.h"
#include "core/install/detail/capped_fetch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/install/blake3_hex.h"
#include "core/install/detail/chunk_download_internal.h"
#include "core/install/detail/staging.h"

namespace kavro::install {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kChunkHeadTimeout{30};
constexpr seconds kChunkBodyBase{30};
constexpr seconds kChunkStall{30};
constexpr std::size_t kShareBytesPerSecond = 65'536;

// An unbounded queue with one closing end; any number of threads may wait on it.
template <class T>
class BlockingQueue {
 public:
  void push(T value) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
  }

  // None once the queue is closed and empty.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

InstallError download_thread_failed() {
  return InstallError::io_error(IoError::custom(IoKind::kOther, "a download thread failed"));
}

std::string oversized_chunk_message(const BuildChunk& chunk) {
  return fmt::format("chunk {} declares {} bytes, over the {}-byte cap", chunk.hash, chunk.size,
                     kMaxChunkSize);
}

}  // namespace

struct DownloadJob {
  std::string hash;
  std::string url;
  std::uint32_t attempts = 0;  // fetch attempts already used, across fresh URLs
  bool refreshed = false;      // a fresh URL was already fetched for this chunk
};

struct DownloadDone {
  std::string hash;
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

// What the coordinator and the workers of one download share.
struct DownloadQueues {
  BlockingQueue<DownloadJob> jobs;
  BlockingQueue<DownloadResult> results;
  std::atomic<bool> stop = false;
};

// One download as the coordinator and its workers see it: the caller's context, the queues and
// the worker count.
struct Download {
  const DownloadContext& context;
  DownloadQueues queues;
  std::size_t workers = 1;
};

// A fetched body on its way from a worker to a checker.
struct FetchedBody {
  DownloadJob job;
  std::string body;
};

// Between the workers and the checkers: a worker hands a fetched body over and fetches the next
// chunk while a checker decompresses, hashes and writes the last one, so the connections do not
// sit idle meanwhile. The bodies land in a fixed set of buffers, two per worker, each grown to the
// largest chunk met and never freed between chunks; a worker waits while none is free.
struct CheckQueues {
  explicit CheckQueues(std::size_t buffer_count) {
    for (std::size_t i = 0; i < buffer_count; ++i) buffers.push(std::string());
  }

  BlockingQueue<FetchedBody> fetched;  // closed once every worker has ended
  BlockingQueue<std::string> buffers;  // never closed

  std::string take_buffer() { return *buffers.pop(); }
};

std::expected<std::string, IoError> decode_chunk(std::string_view body, bool compressed,
                                                 std::uint32_t declared_size,
                                                 ZstdDecoder& decoder) {
  if (!compressed) return std::string(body);
  auto plain = decoder.decompress(body, declared_size);
  if (plain && plain->size() > declared_size) {
    return std::unexpected(IoError::custom(
        IoKind::kInvalidData,
        fmt::format("decompressed to more than the declared {} bytes", declared_size)));
  }
  return plain;
}

std::expected<std::string, IoError> decode_chunk(std::string_view body, bool compressed,
                                                 std::uint32_t declared_size) {
  ZstdDecoder decoder;
  return decode_chunk(body, compressed, declared_size, decoder);
}

namespace {

// The checks of a received body, the plain bytes landing in `plain` when they are compressed.
[[nodiscard]] std::expected<std::string_view, std::string> check_chunk(std::string_view body,
                                                                       const BuildChunk& chunk,
                                                                       ZstdDecoder& decoder,
                                                                       std::string& plain) {
  if (chunk.size > kMaxChunkSize) return std::unexpected(oversized_chunk_message(chunk));
  std::string_view bytes = body;
  if (chunk.compressed) {
    if (auto done = decoder.decompress_into(body, chunk.size, plain); !done) {
      return std::unexpected(fmt::format("chunk {}: {}", chunk.hash, done.error().text()));
    }
    if (plain.size() > chunk.size) {
      return std::unexpected(fmt::format(
          "chunk {}: decompressed to more than the declared {} bytes", chunk.hash, chunk.size));
    }
    bytes = plain;
  }
  if (bytes.size() != chunk.size) {
    return std::unexpected(
        fmt::format("chunk {} decompressed to {} bytes, the manifest declares {}", chunk.hash,
                    bytes.size(), chunk.size));
  }
  const std::string got = blake3_hex(bytes);
  if (got != chunk.hash) {
    return std::unexpected(
        fmt::format("chunk hash mismatch: got {}, the manifest names {}", got, chunk.hash));
  }
  return bytes;
}

}  // namespace

std::expected<std::string_view, std::string> verify_chunk_in(std::string_view body,
                                                             const BuildChunk& chunk,
                                                             ChunkWorkspace& workspace) {
  return check_chunk(body, chunk, workspace.decoder, workspace.plain);
}

std::expected<std::string, std::string> verify_chunk(std::string_view body, const BuildChunk& chunk,
                                                     ZstdDecoder& decoder) {
  std::string plain;
  auto checked = check_chunk(body, chunk, decoder, plain);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (chunk.compressed) return plain;
  return std::string(*checked);
}

std::expected<std::string, std::string> verify_chunk(std::string_view body,
                                                     const BuildChunk& chunk) {
  ZstdDecoder decoder;
  return verify_chunk(body, chunk, decoder);
}

// --- The download ---

// The coordinator loop, on the install's thread: hands out jobs, reads results.
[[nodiscard]] std::expected<DownloadTotals, InstallError> coordinate_downloads(
    Download& download, std::span<const std::string> hashes);

// One worker thread's loop: takes jobs until the job queue is closed and empty, fetches each and
// hands the body over to be checked.
void download_worker(Download& download, CheckQueues& checks);

// One checker thread's loop: checks and keeps every body handed over until the queue closes.
void check_worker(Download& download, CheckQueues& checks);

// One job's fetch attempts with their back-off waits, the body landing in `body`; an answer only
// when the job ends without a body.
std::optional<DownloadResult> fetch_chunk(const Download& download, const DownloadJob& job,
                                          std::string& body);

// A fetched body checked, then written at its place or staged.
DownloadResult keep_chunk(const Download& download, const DownloadJob& job, std::string_view body,
                          ChunkWorkspace& workspace);

std::size_t download_worker_count(std::size_t parallelism, std::size_t chunks) {
  if (parallelism == 0) return 1;
  return std::min({parallelism, chunks, kMaxDownloadWorkers});
}

std::chrono::milliseconds chunk_body_timeout(std::size_t cap, std::size_t workers) {
  const std::uint64_t share = static_cast<std::uint64_t>(std::max<std::size_t>(cap, 1)) *
                              std::max<std::size_t>(workers, 1) / kShareBytesPerSecond;
  return kChunkBodyBase + seconds(share);
}

std::optional<DownloadResult> fetch_chunk(const Download& download, const DownloadJob& job,
                                          std::string& body) {
  const DownloadContext& context = download.context;
  const CancelFlag& cancel = context.cancel;
  const std::atomic<bool>& stop = download.queues.stop;
  const BuildChunk& chunk = context.index.at(job.hash);
  const std::size_t cap = std::max<std::size_t>(chunk.size, 1);
  const FetchTimeouts timeouts{kChunkHeadTimeout, chunk_body_timeout(cap, download.workers),
                               kChunkStall};
  const auto stopped = [&] { return stop.load(std::memory_order_relaxed) || cancel.is_set(); };
  // Once a flag is seen: a cancel is the install's answer, a stop only ends this job.
  const auto flagged = [&]() -> DownloadResult {
    if (cancel.is_set()) return DownloadFailed{InstallError::cancelled()};
    return DownloadStopped{};
  };

  std::uint32_t attempts = job.attempts;
  while (true) {
    if (stopped()) return flagged();
    // Sized once to the largest chunk met, so later bodies land in the same memory.
    body.reserve(cap);
    auto fetched = fetch_capped_into(context.request.http, job.url, cap, timeouts, &cancel, body);
    if (fetched) return std::nullopt;
    FetchFailure& failure = fetched.error();
    if (attempts + 1 >= kChunkAttempts || stopped()) {
      if (cancel.is_set()) return DownloadFailed{InstallError::cancelled()};
      return DownloadFailed{InstallError::fetch(std::move(failure.message))};
    }
    switch (failure.class_) {
      case FailureClass::kRetry:
        if (!wait_watching(context.sleeper, seconds(std::int64_t{1} << attempts), stopped))
          return flagged();
        ++attempts;
        continue;
      case FailureClass::kNewUrl:
        if (!job.refreshed)
          return DownloadNeedsNewUrl{job.hash, std::move(failure.message), attempts + 1};
        [[fallthrough]];
      case FailureClass::kFinal:
        return DownloadFailed{InstallError::fetch(std::move(failure.message))};
    }
  }
}

DownloadResult keep_chunk(const Download& download, const DownloadJob& job, std::string_view body,
                          ChunkWorkspace& workspace) {
  const DownloadContext& context = download.context;
  const BuildChunk& chunk = context.index.at(job.hash);
  auto plain = verify_chunk_in(body, chunk, workspace);
  if (!plain) return DownloadFailed{InstallError::chunk(std::move(plain.error()))};
  std::expected<bool, IoError> placed = false;
  if (context.place) placed = context.place(job.hash, *plain);
  if (!placed) return DownloadFailed{InstallError::io_error(std::move(placed.error()))};
  if (!*placed) {
    if (auto staged = write_staged(context.request.install_dir, job.hash, *plain); !staged) {
      return DownloadFailed{InstallError::io_error(std::move(staged.error()))};
    }
  }
  return DownloadDone{job.hash, chunk.size, body.size()};
}

void download_worker(Download& download, CheckQueues& checks) {
  DownloadQueues& queues = download.queues;
  const CancelFlag& cancel = download.context.cancel;
  while (auto job = queues.jobs.pop()) {
    if (queues.stop.load(std::memory_order_relaxed) || cancel.is_set()) {
      queues.results.push(DownloadStopped{});
      continue;
    }
    std::string body = checks.take_buffer();
    std::optional<DownloadResult> ended;
    try {
      ended = fetch_chunk(download, *job, body);
    } catch (...) {
      ended = DownloadFailed{download_thread_failed()};
    }
    if (ended) {
      checks.buffers.push(std::move(body));
      queues.results.push(std::move(*ended));
      continue;
    }
    checks.fetched.push(FetchedBody{std::move(*job), std::move(body)});
  }
}

void check_worker(Download& download, CheckQueues& checks) {
  ChunkWorkspace workspace;
  while (auto fetched = checks.fetched.pop()) {
    DownloadResult result = DownloadStopped{};
    try {
      result = keep_chunk(download, fetched->job, fetched->body, workspace);
    } catch (...) {
      result = DownloadFailed{download_thread_failed()};
    }
    checks.buffers.push(std::move(fetched->body));
    download.queues.results.push(std::move(result));
  }
}

namespace {

// The URL answered for `hash`, by exact text; the first pair wins.
const std::string* url_for(const ChunkUrls& urls, std::string_view hash) {
  for (const auto& [h, url] : urls) {
    if (h == hash) return &url;
  }
  return nullptr;
}

}  // namespace

namespace {

// The coordinator's own count: the hashes not yet handed out, the jobs whose URL is known but
// that are not queued yet, the jobs in flight, the fresh-URL budget and the totals so far.
struct Coordinator {
  Coordinator(Download& d, std::span<const std::string> h) : download(d), hashes(h) {}

  Download& download;
  std::span<const std::string> hashes;
  std::size_t next = 0;
  std::deque<DownloadJob> waiting;
  std::size_t in_flight = 0;
  std::uint32_t fresh_budget = kFreshUrlBudget;
  DownloadTotals totals;

  const DownloadContext& context() const { return download.context; }
  bool has_room() const { return !context().has_room || context().has_room(); }
  bool cancelled() const { return context().cancel.is_set(); }

  // The first error ends the download; a cancel seen by then takes its place.
  std::unexpected<InstallError> fail(InstallError error) const {
    if (cancelled()) return std::unexpected(InstallError::cancelled());
    return std::unexpected(std::move(error));
  }

  // The next batch of up to 200 hashes, its URLs asked for and its jobs made.
  [[nodiscard]] std::expected<void, InstallError> hand_out_batch() {
    if (cancelled()) return std::unexpected(InstallError::cancelled());
    const auto batch = hashes.subspan(next, std::min(hashes.size() - next, kChunkUrlBatch));
    auto urls = context().source.chunk_urls(context().request.project_id, batch);
    if (!urls) return fail(InstallError::source(std::move(urls.error())));
    next += batch.size();
    std::map<std::string_view, const std::string*> by_hash;
    for (const auto& [h, url] : *urls) by_hash.try_emplace(h, &url);
    for (const std::string& hash : batch) {
      const auto entry = context().index.find(hash);
      if (entry == context().index.end()) {
        return fail(InstallError::manifest(fmt::format("chunk {} is not in the manifest", hash)));
      }
      const BuildChunk& chunk = entry->second;
      if (chunk.size > kMaxChunkSize)
        return fail(InstallError::chunk(oversized_chunk_message(chunk)));
      const auto found = by_hash.find(hash);
      if (found == by_hash.end()) {
        return fail(InstallError::source(fmt::format("no signed URL for chunk {}", hash)));
      }
      waiting.push_back(DownloadJob{hash, *found->second, 0, false});
    }
    return {};
  }

  // Jobs go to the workers a few at a time, each while there is room for its chunk, so staging
  // is held to the room within a few chunks rather than a whole batch. Four per worker keep
  // every stage busy: one queued, one being fetched, one waiting for a checker, one checked.
  void feed() {
    while (!waiting.empty() && in_flight < 4 * download.workers && has_room()) {
      download.queues.jobs.push(std::move(waiting.front()));
      waiting.pop_front();
      ++in_flight;
    }
  }

  void staged(const DownloadDone& done) {
    context().record.chunks_done += 1;
    context().record.bytes_done += done.plain_size;
    if (context().progress) context().progress(context().record);
    totals.chunks_fetched += 1;
    totals.bytes_fetched += done.bytes_received;
    if (context().on_staged) context().on_staged(done.hash);
  }

  // A URL refused with 403: one fresh URL for the chunk, within the download's budget.
  [[nodiscard]] std::expected<void, InstallError> refresh(DownloadNeedsNewUrl& refused) {
    if (fresh_budget == 0) return fail(InstallError::fetch(std::move(refused.message)));
    --fresh_budget;
    const std::string one[] = {refused.hash};
    auto urls = context().source.chunk_urls(context().request.project_id, one);
    if (!urls) return fail(InstallError::source(std::move(urls.error())));
    const std::string* url = url_for(*urls, refused.hash);
    if (url == nullptr) return fail(InstallError::fetch(std::move(refused.message)));
    download.queues.jobs.push(DownloadJob{refused.hash, *url, refused.attempts, true});
    ++in_flight;
    return {};
  }

  // One result read; an error ends the download.
  [[nodiscard]] std::expected<void, InstallError> take_result(DownloadResult& result) {
    --in_flight;
    if (auto* done = std::get_if<DownloadDone>(&result)) {
      if (cancelled()) return std::unexpected(InstallError::cancelled());
      staged(*done);
    } else if (auto* refused = std::get_if<DownloadNeedsNewUrl>(&result)) {
      if (cancelled()) return std::unexpected(InstallError::cancelled());
      return refresh(*refused);
    } else if (auto* failed = std::get_if<DownloadFailed>(&result)) {
      return fail(std::move(failed->error));
    }
    return {};
  }
};

}  // namespace

[[nodiscard]] std::expected<DownloadTotals, InstallError> coordinate_downloads(
    Download& download, std::span<const std::string> hashes) {
  Coordinator c{download, hashes};
  while (true) {
    c.feed();
    // A new batch only once the last one is all queued and at most as many jobs as workers are
    // in flight: URLs are asked for shortly before they are used.
    if (c.waiting.empty() && c.next < hashes.size() && c.in_flight <= download.workers &&
        c.has_room()) {
      if (auto handed = c.hand_out_batch(); !handed) return std::unexpected(handed.error());
      continue;
    }
    if (c.in_flight == 0) {
      if (c.next == hashes.size() && c.waiting.empty()) break;
      // Everything staged is told; the room comes as files are assembled.
      c.context().wait_for_room();
      if (c.cancelled()) return std::unexpected(InstallError::cancelled());
      if (c.context().halted && c.context().halted()) return c.totals;
      continue;
    }
    auto result = download.queues.results.pop();
    if (auto taken = c.take_result(*result); !taken) return std::unexpected(taken.error());
    if (c.context().halted && c.context().halted()) return c.totals;
  }
  if (c.cancelled()) return std::unexpected(InstallError::cancelled());
  return c.totals;
}

std::expected<DownloadTotals, InstallError> download_chunks(const DownloadContext& context,
                                                            std::span<const std::string> hashes) {
  if (hashes.empty()) return DownloadTotals{};
  Download download{context, {}, download_worker_count(context.request.parallelism, hashes.size())};
  CheckQueues checks(2 * download.workers);
  std::vector<std::jthread> checkers;
  std::vector<std::jthread> workers;
  // On every way out, the coordinator's answer or an exception of the progress callback: the
  // workers finish the fetch they are in, see the stop flag, and are joined; then the checkers,
  // once they have checked what was handed over.
  struct StopAndJoin {
    DownloadQueues& queues;
    CheckQueues& checks;
    std::vector<std::jthread>& checkers;
    std::vector<std::jthread>& workers;
    ~StopAndJoin() {
      queues.stop.store(true, std::memory_order_seq_cst);
      queues.jobs.close();
      workers.clear();
      checks.fetched.close();
      checkers.clear();
    }
  } stop_and_join{download.queues, checks, checkers, workers};

  checkers.reserve(download.workers);
  workers.reserve(download.workers);
  try {
    // Every checker first, so no fetched body waits for a checker that is not there.
    for (std::size_t i = 0; i < download.workers; ++i) {
      checkers.push_back(start_thread([&] { check_worker(download, checks); }));
    }
    for (std::size_t i = 0; i < download.workers; ++i) {
      workers.push_back(start_thread([&] { download_worker(download, checks); }));
    }
  } catch (const std::system_error&) {
    return std::unexpected(download_thread_failed());
  }
  return coordinate_downloads(download, hashes);
}

}  // namespace kavro::install
