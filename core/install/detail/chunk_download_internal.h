// The chunk download's own limits and helpers, shared by chunk_download.cpp and its tests only.
//
// Threads: all safe from any thread; a ChunkWorkspace belongs to one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/install/detail/chunk_download.h"
#include "core/install/detail/zstd_decoder.h"

namespace kavro::install {

inline constexpr std::size_t kChunkUrlBatch = 200;
inline constexpr std::uint32_t kFreshUrlBudget = 16;
inline constexpr std::size_t kMaxDownloadWorkers = 32;
inline constexpr std::uint32_t kChunkAttempts = 4;

// What one download worker's checker keeps from chunk to chunk: its decoder and its plain
// buffer, which grows to the largest chunk it met (at most the chunk cap) and is never freed in
// between, so the hot path allocates no chunk-sized memory per chunk (the bodies are received
// into buffers kept the same way).
struct ChunkWorkspace {
  ZstdDecoder decoder;
  std::string plain;
};

// verify_chunk with the workspace's buffers: the plain bytes are a view into the body (not
// compressed) or into the plain buffer, valid until the workspace is used again.
[[nodiscard]] std::expected<std::string_view, std::string> verify_chunk_in(
    std::string_view body, const BuildChunk& chunk, ChunkWorkspace& workspace);

// 1 when `parallelism` is 0, else the smallest of `parallelism`, `chunks` and 32.
std::size_t download_worker_count(std::size_t parallelism, std::size_t chunks);

// Time allowed for a chunk's whole body: 30 s plus its share at 64 KiB/s across all workers.
std::chrono::milliseconds chunk_body_timeout(std::size_t cap, std::size_t workers);

}  // namespace kavro::install
