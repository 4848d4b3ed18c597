// zstd: one decoding context reused across bodies.
//
// Threads: one ZstdDecoder is used by one thread at a time; separate decoders are independent.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/io_error.h"
#include "core/install/cancel_flag.h"

namespace kavro::install {

class ZstdDecoder {
 public:
  ZstdDecoder();
  ~ZstdDecoder();
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  // Decompresses a stream of zstd frames, producing at most cap + 1 bytes: a result longer
  // than `cap` means the stream holds more. Errors carry the decompressor's own text. A set
  // `cancel` flag ends the work between two steps of the decoder (kInterrupted).
  [[nodiscard]] std::expected<std::string, IoError> decompress(std::string_view body,
                                                               std::size_t cap,
                                                               const CancelFlag* cancel = nullptr);
  // The same into `out`, whose memory is kept from call to call.
  [[nodiscard]] std::expected<void, IoError> decompress_into(std::string_view body, std::size_t cap,
                                                             std::string& out,
                                                             const CancelFlag* cancel = nullptr);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace kavro::install
