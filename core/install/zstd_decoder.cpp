#include "core/install/detail/zstd_decoder.h"

#include <zstd.h>

#include <algorithm>

#include <fmt/format.h>

namespace kavro::install {

namespace {

// Sets the size without filling the new bytes: the decoder writes every byte that is kept,
// and the output is cut to what it produced.
void set_size_unwritten(std::string& s, std::size_t size) {
  s.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
}

}  // namespace

struct ZstdDecoder::Context {
  ZSTD_DCtx* dctx = nullptr;
};

ZstdDecoder::ZstdDecoder() : context_(std::make_unique<Context>()) {
  context_->dctx = ZSTD_createDCtx();
}

ZstdDecoder::~ZstdDecoder() {
  ZSTD_freeDCtx(context_->dctx);
}

std::expected<std::string, IoError> ZstdDecoder::decompress(std::string_view body, std::size_t cap,
                                                            const CancelFlag* cancel) {
  std::string out;
  if (auto done = decompress_into(body, cap, out, cancel); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return out;
}

std::expected<void, IoError> ZstdDecoder::decompress_into(std::string_view body, std::size_t cap,
                                                          std::string& out,
                                                          const CancelFlag* cancel) {
  ZSTD_DCtx* dctx = context_->dctx;
  if (dctx == nullptr) {
    return std::unexpected(
        IoError::custom(IoKind::kOutOfMemory, "could not set up the zstd decoder"));
  }
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);

  const std::size_t limit = cap + 1;
  // A frame that declares its size gets the output sized once (a false declaration costs at
  // most the cap); otherwise the output grows as it fills, since the manifest's cap is 64 MiB
  // and most answers are far smaller. Memory kept from an earlier call is used whole first.
  std::size_t want = std::max<std::size_t>(ZSTD_DStreamOutSize(), body.size() * 4);
  const unsigned long long declared = ZSTD_getFrameContentSize(body.data(), body.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    want = declared < limit ? static_cast<std::size_t>(declared) + 1 : limit;
  }
  set_size_unwritten(out, std::min(limit, std::max(out.capacity(), want)));
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  std::size_t produced = 0;
  std::size_t pending = 0;  // 0 once a frame is decoded and flushed whole
  while (true) {
    if (cancel != nullptr && cancel->is_set()) {
      return std::unexpected(IoError::custom(IoKind::kInterrupted, "cancelled"));
    }
    if (produced == out.size()) {
      if (out.size() == limit) break;
      set_size_unwritten(out, std::min(limit, out.size() * 2));
    }
    const std::size_t in_before = in.pos;
    const std::size_t out_before = produced;
    // Steps of at most 4 MiB, so that a cancel is seen while a large stream decodes.
    ZSTD_outBuffer buf{out.data(), std::min(out.size(), produced + (std::size_t{4} << 20)),
                       produced};
    pending = ZSTD_decompressStream(dctx, &buf, &in);
    produced = buf.pos;
    if (ZSTD_isError(pending)) {
      return std::unexpected(IoError::custom(IoKind::kInvalidData, ZSTD_getErrorName(pending)));
    }
    // The decoder may still hold output after the input is used up, so stop only at the end
    // of a frame or once a call makes no progress.
    const bool stuck = in.pos == in_before && produced == out_before;
    if ((in.pos == in.size && pending == 0) || stuck) break;
  }
  out.resize(produced);
  if (produced <= cap && pending != 0) {
    return std::unexpected(IoError::custom(IoKind::kUnexpectedEof,
                                           "the zstd stream ends before its frame is complete"));
  }
  return {};
}

}  // namespace kavro::install
