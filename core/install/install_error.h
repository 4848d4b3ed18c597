// The install engine's error.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/io_error.h"

namespace kavro::install {

struct InstallError {
  enum class Kind : std::uint8_t {
    Release,    // "release: {}": shape, project or branch, seq, or signature
    Manifest,   // "manifest: {}": decompression, hash, parse, rules; a chunk never staged
    Chunk,      // "chunk: {}": too large, undecodable, wrong size or hash
    Source,     // "source: {}": a BuildSource failure, text unchanged
    Fetch,      // "fetch: {}": a manifest or chunk fetch failed for good
    Io,         // "i/o: {}": the install folder, or a download job's unexpected fault
    Cancelled,  // "cancelled"
  };

  Kind kind = Kind::Io;
  std::string text;  // every kind but Io and Cancelled
  IoError io;        // Io only

  static InstallError release(std::string t) { return {Kind::Release, std::move(t), {}}; }
  static InstallError manifest(std::string t) { return {Kind::Manifest, std::move(t), {}}; }
  static InstallError chunk(std::string t) { return {Kind::Chunk, std::move(t), {}}; }
  static InstallError source(std::string t) { return {Kind::Source, std::move(t), {}}; }
  static InstallError fetch(std::string t) { return {Kind::Fetch, std::move(t), {}}; }
  static InstallError io_error(IoError e) { return {Kind::Io, {}, std::move(e)}; }
  static InstallError cancelled() { return {Kind::Cancelled, {}, {}}; }
};

// "release: {}", "manifest: {}", "chunk: {}", "source: {}", "fetch: {}", "i/o: {}", "cancelled".
std::string install_error_message(const InstallError& error);

}  // namespace kavro::install
