#include "core/install/assemble.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/common/text.h"
#include "core/install/folder_ops.h"
#include "core/install/install_layout.h"
#include "core/install/staging.h"

namespace kavro::install {
namespace {

using session_format::BuildFile;
using session_format::BuildManifest;

// Threads that assemble changed files side by side.
constexpr std::size_t kAssemblyThreads = 4;

// Same size and, position by position, chunks of the same hash; the indexes may differ. An old
// index out of range can only come from a damaged state file, so such a file is rebuilt.
bool same_content(const BuildFile& a, const BuildManifest& a_manifest, const BuildFile& b,
                  const BuildManifest& b_manifest) {
  if (a.size != b.size || a.chunks.size() != b.chunks.size()) return false;
  for (std::size_t i = 0; i < a.chunks.size(); ++i) {
    if (a.chunks[i] >= a_manifest.chunks.size() || b.chunks[i] >= b_manifest.chunks.size()) {
      return false;
    }
    if (a_manifest.chunks[a.chunks[i]].hash != b_manifest.chunks[b.chunks[i]].hash) return false;
  }
  return true;
}

std::unexpected<InstallError> io_failure(IoError e) {
  return std::unexpected(InstallError::io_error(std::move(e)));
}

// Writes pending/<index> whole from staged chunks and flushes it: the journal that names it is
// written only once its bytes are on stable storage.
[[nodiscard]] std::expected<void, InstallError> assemble_one(int staging, int pending,
                                                             const BuildManifest& manifest,
                                                             const BuildFile& file,
                                                             std::size_t file_index,
                                                             const CancelFlag& cancel) {
  auto out = create_new_file(pending, std::to_string(file_index));
  if (!out) return io_failure(std::move(out.error()));
  std::uint64_t total = 0;
  for (const std::uint32_t index : file.chunks) {
    if (cancel.is_set()) return std::unexpected(InstallError::cancelled());
    if (index >= manifest.chunks.size()) {
      return std::unexpected(InstallError::manifest(
          fmt::format("file {}: chunk index out of range", text::debug_quote(file.path))));
    }
    // The staged bytes go straight from file to file; never through a link.
    auto chunk = open_regular(staging, manifest.chunks[index].hash);
    if (!chunk) return io_failure(std::move(chunk.error()));
    auto appended = append_from(out->get(), chunk->get());
    if (!appended) return io_failure(std::move(appended.error()));
    total += *appended;
  }
  if (total != file.size) {
    return std::unexpected(InstallError::manifest(
        fmt::format("file {} assembled to {} bytes, the manifest declares {}",
                    text::debug_quote(file.path), total, file.size)));
  }
  if (auto flushed = flush(out->get()); !flushed) return io_failure(std::move(flushed.error()));
  if (auto closed = close_checked(*out); !closed) return io_failure(std::move(closed.error()));
  return {};
}

}  // namespace

std::vector<std::size_t> files_to_write(const BuildManifest* old_manifest,
                                        const BuildManifest& new_manifest) {
  std::unordered_map<std::string_view, const BuildFile*> old_by_path;
  if (old_manifest != nullptr) {
    for (const BuildFile& f : old_manifest->files) old_by_path[f.path] = &f;  // last one wins
  }
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < new_manifest.files.size(); ++i) {
    const BuildFile& file = new_manifest.files[i];
    if (const auto old = old_by_path.find(file.path);
        old != old_by_path.end() && same_content(*old->second, *old_manifest, file, new_manifest)) {
      continue;
    }
    changed.push_back(i);
  }
  return changed;
}

std::expected<AssembledFiles, InstallError> assemble_files(const std::filesystem::path& install_dir,
                                                           const BuildManifest* old_manifest,
                                                           const BuildManifest& new_manifest,
                                                           const CancelFlag& cancel) {
  // The journal names pending files by absolute path, so a later replay finds them whatever
  // the working folder is then.
  std::error_code ec;
  const auto absolute_dir = std::filesystem::absolute(install_dir, ec);
  if (ec) return io_failure(IoError::from_error_code(ec));
  auto root = open_install_folder(install_dir, true);
  if (!root) return io_failure(std::move(root.error()));
  auto engine = open_engine_folder(root->get(), layout::kEngineDir, true);
  if (!engine) return io_failure(std::move(engine.error()));
  auto pending = open_engine_folder(engine->get(), layout::kPendingDir, true);
  if (!pending) return io_failure(std::move(pending.error()));
  // A missing staging folder shows as the first chunk that cannot be opened.
  UniqueFd staging;
  if (auto opened = open_engine_folder(root->get(), layout::kStagingDir, false)) {
    staging = std::move(*opened);
  }

  const std::vector<std::size_t> changed = files_to_write(old_manifest, new_manifest);

  // Each staged chunk goes as soon as every changed file has copied it: its pages are then
  // dropped before they are ever written to the disk, and the staging folder is nearly empty
  // when the commit removes it. A run that resumes finds these chunks in the pending files.
  std::unordered_map<std::string_view, std::atomic<std::uint32_t>> uses;
  for (const std::size_t i : changed) {
    std::unordered_set<std::string_view> distinct;
    for (const std::uint32_t index : new_manifest.files[i].chunks) {
      if (index < new_manifest.chunks.size()) distinct.insert(new_manifest.chunks[index].hash);
    }
    for (const std::string_view hash : distinct) ++uses[hash];
  }
  const auto copied = [&](const BuildFile& file) {
    std::unordered_set<std::string_view> distinct;
    for (const std::uint32_t index : file.chunks) distinct.insert(new_manifest.chunks[index].hash);
    for (const std::string_view hash : distinct) {
      if (--uses.at(hash) == 0 && staging) {
        file_ops().unlink_at(staging.get(), std::string(hash).c_str(), 0);
      }
    }
  };

  // Copying the staged bytes is most of an install's local work, so a few threads share the
  // changed files. The answer is the one a single pass in manifest order would give: the
  // failure of the first file that failed, whatever the others did.
  std::vector<std::optional<InstallError>> failures(changed.size());
  std::atomic<std::size_t> next = 0;
  std::atomic<std::size_t> first_failed = changed.size();
  const auto assemble_next = [&] {
    for (std::size_t k = next++; k < changed.size() && k < first_failed; k = next++) {
      const BuildFile& file = new_manifest.files[changed[k]];
      // Out of memory on a helper thread is this file's failure, never the process's end.
      std::expected<void, InstallError> done;
      try {
        done = assemble_one(staging.get(), pending->get(), new_manifest, file, changed[k], cancel);
      } catch (const std::bad_alloc&) {
        done = io_failure(IoError::custom(IoKind::kOutOfMemory, "out of memory"));
      }
      if (done) {
        copied(file);
        continue;
      }
      failures[k] = std::move(done.error());
      std::size_t seen = first_failed;
      while (k < seen && !first_failed.compare_exchange_weak(seen, k)) {
      }
    }
  };
  const std::size_t threads = std::min<std::size_t>(
      {kAssemblyThreads, changed.size(), std::max(1u, std::thread::hardware_concurrency())});
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(assemble_next);
  assemble_next();
  helpers.clear();
  if (first_failed < changed.size()) return std::unexpected(std::move(*failures[first_failed]));
  // The pending files' names are on stable storage too before the journal names them.
  if (auto flushed = flush(pending->get()); !flushed) return io_failure(std::move(flushed.error()));

  AssembledFiles result;
  for (const std::size_t i : changed) {
    result.entries.push_back({new_manifest.files[i].path, layout::pending_path(absolute_dir, i)});
    ++result.files_written;
  }
  if (old_manifest != nullptr) {
    std::unordered_set<std::string_view> new_paths;
    for (const BuildFile& f : new_manifest.files) new_paths.insert(f.path);
    for (const BuildFile& f : old_manifest->files) {
      if (new_paths.contains(f.path)) continue;
      result.entries.push_back({f.path, std::nullopt});
      ++result.files_removed;
    }
  }
  return result;
}

}  // namespace kavro::install
