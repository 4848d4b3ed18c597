// The install engine's error.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/io_error.h"

namespace kavro::install {

struct InstallError {
  enum class Kind : std::uint8_t {
    kRelease,    // "release: {}": shape, project or branch, seq, or signature
    kManifest,   // "manifest: {}": decompression, hash, parse, rules; a chunk never staged
    kChunk,      // "chunk: {}": too large, undecodable, wrong size or hash
    kSource,     // "source: {}": a BuildSource failure, text unchanged
    kFetch,      // "fetch: {}": a manifest or chunk fetch failed for good
    kIo,         // "i/o: {}": the install folder, or a download job's unexpected fault
    kCancelled,  // "cancelled"
  };

  Kind kind = Kind::kIo;
  std::string text;  // every kind but kIo and kCancelled
  IoError io;        // kIo only

  static InstallError release(std::string t) { return {Kind::kRelease, std::move(t), {}}; }
  static InstallError manifest(std::string t) { return {Kind::kManifest, std::move(t), {}}; }
  static InstallError chunk(std::string t) { return {Kind::kChunk, std::move(t), {}}; }
  static InstallError source(std::string t) { return {Kind::kSource, std::move(t), {}}; }
  static InstallError fetch(std::string t) { return {Kind::kFetch, std::move(t), {}}; }
  static InstallError io_error(IoError e) { return {Kind::kIo, {}, std::move(e)}; }
  static InstallError cancelled() { return {Kind::kCancelled, {}, {}}; }
};

// "release: {}", "manifest: {}", "chunk: {}", "source: {}", "fetch: {}", "i/o: {}", "cancelled".
std::string install_error_message(const InstallError& error);

}  // namespace kavro::install
