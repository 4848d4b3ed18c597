// Chunk download: pre-signed chunk URLs asked in batches, chunks fetched on download worker
// threads, each checked against the manifest, decompressed and staged on a checker thread while
// its worker fetches the next, and reported.
//
// Threads: download_chunks runs the coordinator on the install's thread, which alone calls the
// BuildSource and the progress callback; the workers only fetch, and as many checker threads
// only check and stage. verify_chunk and decode_chunk are safe from any thread, each with its
// own ZstdDecoder.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/common/io_error.h"
#include "core/common/sleep.h"
#include "core/install/build_source.h"
#include "core/install/cancel_flag.h"
#include "core/install/detail/zstd_decoder.h"
#include "core/install/install_error.h"
#include "core/install/install_request.h"
#include "core/install/progress.h"
#include "core/session-format/build_records.h"

namespace kavro::install {

using session_format::BuildChunk;

// Chunk hash to the new manifest's chunk record.
using ChunkIndex = std::map<std::string, BuildChunk, std::less<>>;

inline constexpr std::uint32_t kMaxChunkSize = 8'388'608;

// The plain bytes of a chunk body: a copy when not compressed, else at most `declared_size`
// decompressed bytes ("decompressed to more than the declared {} bytes" past that).
[[nodiscard]] std::expected<std::string, IoError> decode_chunk(std::string_view body,
                                                               bool compressed,
                                                               std::uint32_t declared_size,
                                                               ZstdDecoder& decoder);
[[nodiscard]] std::expected<std::string, IoError> decode_chunk(std::string_view body,
                                                               bool compressed,
                                                               std::uint32_t declared_size);

// The plain bytes, once they have the declared size and BLAKE3 hash; else the failure text.
[[nodiscard]] std::expected<std::string, std::string> verify_chunk(std::string_view body,
                                                                   const BuildChunk& chunk,
                                                                   ZstdDecoder& decoder);
[[nodiscard]] std::expected<std::string, std::string> verify_chunk(std::string_view body,
                                                                   const BuildChunk& chunk);

struct DownloadTotals {
  std::uint64_t chunks_fetched = 0;
  std::uint64_t bytes_fetched = 0;

  bool operator==(const DownloadTotals&) const = default;
};

// What one download works with, borrowed for the call: the request (install folder, project,
// HTTP client, parallelism), the source of chunk URLs, the chunk index, the cancel flag, the
// progress callback with the run's record (raised for each chunk staged) and the back-off's sleep.
struct DownloadContext {
  const InstallRequest& request;
  BuildSource& source;
  const ChunkIndex& index;
  const CancelFlag& cancel;
  const ProgressCallback& progress;
  Progress& record;
  const Sleeper& sleeper = real_sleeper();
  // Called on the install's thread for each chunk staged or placed, once its progress is
  // reported: the assembly starts on every file whose chunks are all in while the download
  // goes on.
  std::function<void(std::string_view hash)> on_staged = {};
  // Looked at as each result arrives; true ends the download early with what it has fetched,
  // for a failure that the caller reports itself (the assembly's).
  std::function<bool()> halted = {};
  // Whether one more chunk may be handed to the workers now, and a wait until one may; the
  // download keeps reading results meanwhile, and asks a batch's URLs only once the last batch
  // is all handed to the workers. None: always.
  std::function<bool()> has_room = {};
  std::function<void()> wait_for_room = {};
  // Called on a worker with each checked chunk's bytes before they are staged: true when they
  // were written where the build needs them instead, so the chunk is not staged; an error
  // fails the download as an I/O error. None: every chunk is staged.
  std::function<std::expected<bool, IoError>(std::string_view hash, std::string_view bytes)> place =
      {};
};

// Fetches, checks and stages (or places) the listed chunks (no duplicates; each in the index),
// reporting each through the progress callback. Blocks until every worker has ended. Chunks
// staged stay staged whatever the answer.
[[nodiscard]] std::expected<DownloadTotals, InstallError> download_chunks(
    const DownloadContext& context, std::span<const std::string> hashes);

}  // namespace kavro::install
