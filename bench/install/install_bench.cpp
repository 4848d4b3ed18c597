// The programs behind bench/install/run: a synthetic game, its update, one timed install, and
// the compressed size of what an update really changed.
//
//   install_bench make-game --out DIR --size BYTES --seed N [--files N]
//   install_bench mutate --from DIR --out DIR --seed N [--percent P]
//   install_bench install --dir DIR --base URL --release FILE --key HEX [--workers N]
//   install_bench changed-bytes --store DIR --old FILE --new FILE
//   install_bench floor --from DIR --out DIR [--threads N]
//
// `install` prints `name: value` lines: seconds, peak_rss_mib, disk_write_mib and the report's
// counters. `floor` writes the game's plain bytes once into new files, each flushed, on N threads
// (1 unless told), and prints its seconds and disk_write_mib: the least any durable install
// must do.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/common/file_io.h"
#include "core/common/text.h"
#include "core/install/install.h"
#include "core/install/install_layout.h"
#include "tests/support/build_publisher.h"
#include "tests/support/store_build_source.h"

namespace {

namespace fs = std::filesystem;
using namespace kavro;

// A small fast generator: bench data needs speed, not quality.
struct XorShift {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

std::map<std::string, std::string> parse_flags(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 2; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  return flags;
}

// Half of the files are compressible (short random runs between repeats), half random.
void fill(std::string& buf, XorShift& rng, bool compressible) {
  for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
    const std::uint64_t v = rng.next();
    std::memcpy(buf.data() + i, &v, 8);
    if (compressible && (i / 8) % 4 != 0) std::memset(buf.data() + i, static_cast<int>(v & 7), 8);
  }
}

int make_game(const fs::path& out, std::uint64_t size, std::uint64_t seed, int files) {
  XorShift rng{seed * 0x9E3779B97F4A7C15ull + 1};
  // A few hundred files whose sizes spread from a few KiB to tens of MiB.
  std::vector<double> weights;
  for (int i = 0; i < files; ++i)
    weights.push_back(std::pow(2.0, static_cast<double>(rng.next() % 14)));
  double sum = 0;
  for (double w : weights) sum += w;
  std::string buf(1 << 20, '\0');
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const auto bytes = static_cast<std::uint64_t>(static_cast<double>(size) * weights[i] / sum);
    const fs::path path =
        out / ("dir" + std::to_string(i % 17)) / ("file" + std::to_string(i) + ".pak");
    fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary);
    for (std::uint64_t done = 0; done < bytes;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - done));
      fill(buf, rng, i % 2 == 0);
      f.write(buf.data(), static_cast<std::streamsize>(n));
      done += n;
    }
  }
  return 0;
}

// About `percent` of the 1 MiB chunks changed in place, three files added and three removed.
int mutate(const fs::path& from, const fs::path& out, std::uint64_t seed, double percent) {
  fs::remove_all(out);
  fs::copy(from, out, fs::copy_options::recursive);
  std::vector<fs::path> files;
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (e.is_regular_file()) {
      files.push_back(e.path());
      total += e.file_size();
    }
  }
  std::sort(files.begin(), files.end());
  XorShift rng{seed + 77};
  for (int i = 0; i < 3; ++i) fs::remove(files[rng.next() % files.size()]);
  const auto changes = static_cast<std::uint64_t>(static_cast<double>(total >> 20) * percent / 100);
  for (std::uint64_t c = 0; c < changes; ++c) {
    const fs::path& f = files[rng.next() % files.size()];
    if (!fs::exists(f) || fs::file_size(f) == 0) continue;
    const std::uint64_t at = (rng.next() % fs::file_size(f)) & ~std::uint64_t{0xFFF};
    std::fstream s(f, std::ios::binary | std::ios::in | std::ios::out);
    s.seekp(static_cast<std::streamoff>(at));
    const std::uint64_t v = rng.next();
    s.write(reinterpret_cast<const char*>(&v), std::min<std::uint64_t>(8, fs::file_size(f) - at));
  }
  std::string buf(3 << 20, '\0');
  for (int i = 0; i < 3; ++i) {
    fill(buf, rng, i % 2 == 0);
    std::ofstream(out / ("added" + std::to_string(i) + ".pak"), std::ios::binary) << buf;
  }
  return 0;
}

// Bytes this process sent towards the device: written, less what was dropped before writeback
// (a file removed while its pages were still dirty).
double disk_write_mib() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0, written = 0, cancelled = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") written = value;
    if (key == "cancelled_write_bytes:") cancelled = value;
  }
  return static_cast<double>(written - std::min(written, cancelled)) / (1024.0 * 1024.0);
}

// One file of the floor: its bytes copied into a new file, then flushed.
void floor_copy(const fs::path& from, const fs::path& to, std::string& buf) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || fd < 0) throw std::runtime_error("floor: cannot open " + to.string());
  for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;) {
    if (::write(fd, buf.data(), static_cast<std::size_t>(n)) != n) {
      throw std::runtime_error("floor: short write");
    }
  }
  if (::fsync(fd) != 0) throw std::runtime_error("floor: fsync failed");
  ::close(fd);
  ::close(in);
}

// The files are handed out largest first, so no thread is left with a big one at the end.
int floor_write(const fs::path& from, const fs::path& out, unsigned threads) {
  std::vector<std::pair<std::uint64_t, fs::path>> files;
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    if (e.is_regular_file()) files.emplace_back(e.file_size(), e.path().lexically_relative(from));
  }
  std::sort(files.begin(), files.end(), std::greater<>());
  for (const auto& [size, rel] : files) fs::create_directories((out / rel).parent_path());
  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::string failure;
  std::vector<std::jthread> pool;
  for (unsigned t = 0; t < std::max(threads, 1u); ++t) {
    pool.emplace_back([&] {
      std::string buf(1 << 20, '\0');
      try {
        for (std::size_t i; (i = next++) < files.size();) {
          floor_copy(from / files[i].second, out / files[i].second, buf);
        }
      } catch (const std::exception& e) {
        const std::lock_guard lock(failure_mutex);
        failure = e.what();
        next = files.size();
      }
    });
  }
  pool.clear();
  if (!failure.empty()) throw std::runtime_error(failure);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("seconds: %.3f\ndisk_write_mib: %.1f\n", took.count(), disk_write_mib());
  return 0;
}

session_format::BuildRelease read_release(const fs::path& file) {
  return json::read_text<session_format::BuildRelease>(read_file(file).value()).value();
}

int run_install(const std::map<std::string, std::string>& flags) {
  const auto release = read_release(flags.at("--release"));
  install::TrustedKeys keys;
  const auto key = text::hex_decode(flags.at("--key")).value();
  std::copy(key.begin(), key.end(), keys[release.kid].begin());
  const install::InstallRequest request{
      .install_dir = flags.at("--dir"),
      .project_id = release.project_id,
      .branch = release.branch,
      .http = s3::new_http_client(s3::kLauncherUserAgent, s3::kLauncherConnectTimeout,
                                  s3::kLauncherStall),
      .trusted_keys = keys,
      .parallelism = flags.contains("--workers") ? std::stoul(flags.at("--workers")) : 8,
  };
  fs::create_directories(request.install_dir);
  test_support::StoreBuildSource source(flags.at("--base"), release);
  // The peak sizes of the staging folder and of the whole install folder (the game's files, the
  // pending files, staging), summed from outside the engine every 10 ms while the install runs:
  // sampled peaks, so a rise and fall shorter than that can be missed.
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> staging_peak{0};
  std::atomic<std::uint64_t> folder_peak{0};
  std::thread sampler([&] {
    const fs::path staging = install::layout::staging_dir(request.install_dir);
    while (!done.load()) {
      // One walk of the install folder gives both sums: staging's files lie directly in it.
      std::uint64_t folder_bytes = 0;
      std::uint64_t staging_bytes = 0;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(request.install_dir, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // A file removed between the listing and the look is passed over.
        std::error_code size_ec;
        if (!it->is_regular_file(size_ec)) continue;
        const auto size = it->file_size(size_ec);
        if (size_ec) continue;
        folder_bytes += size;
        if (it->path().parent_path() == staging) staging_bytes += size;
      }
      staging_peak = std::max(staging_peak.load(), staging_bytes);
      folder_peak = std::max(folder_peak.load(), folder_bytes);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto downloading = start, applying = start;
  const auto report = install::install(
      request, source, install::new_cancel_flag(), [&](const install::Progress& p) {
        if (p.phase == install::Phase::kDownloading && downloading == start) {
          downloading = std::chrono::steady_clock::now();
        }
        if (p.phase == install::Phase::kApplying) applying = std::chrono::steady_clock::now();
      });
  const auto end = std::chrono::steady_clock::now();
  done = true;
  sampler.join();
  const std::chrono::duration<double> took = end - start;
  if (!report) {
    std::fprintf(stderr, "install_bench: %s\n",
                 install::install_error_message(report.error()).c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  using Seconds = std::chrono::duration<double>;
  std::printf("seconds: %.3f\n", took.count());
  if (!report->up_to_date) {
    std::printf("checking_seconds: %.3f\ndownloading_seconds: %.3f\napplying_seconds: %.3f\n",
                Seconds(downloading - start).count(), Seconds(applying - downloading).count(),
                Seconds(end - applying).count());
  }
  std::printf("peak_rss_mib: %.1f\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::printf("disk_write_mib: %.1f\n", disk_write_mib());
  std::printf("staging_peak_mib: %.1f\n", static_cast<double>(staging_peak.load()) / 1048576.0);
  std::printf("folder_peak_mib: %.1f\n", static_cast<double>(folder_peak.load()) / 1048576.0);
  std::printf("chunks_total: %llu\nchunks_fetched: %llu\nchunks_reused: %llu\n",
              static_cast<unsigned long long>(report->chunks_total),
              static_cast<unsigned long long>(report->chunks_fetched),
              static_cast<unsigned long long>(report->chunks_reused));
  std::printf("bytes_fetched: %llu\nfiles_written: %llu\nfiles_removed: %llu\n",
              static_cast<unsigned long long>(report->bytes_fetched),
              static_cast<unsigned long long>(report->files_written),
              static_cast<unsigned long long>(report->files_removed));
  return 0;
}

session_format::BuildManifest read_manifest(const fs::path& store,
                                            const session_format::BuildRelease& release) {
  const std::string packed = read_file(store / "manifests" / release.manifest_hash).value();
  std::string json(ZSTD_getFrameContentSize(packed.data(), packed.size()), '\0');
  json.resize(ZSTD_decompress(json.data(), json.size(), packed.data(), packed.size()));
  return json::read_text<session_format::BuildManifest>(json).value();
}

// The stored (compressed where smaller) bytes of the new build's chunks that the old one lacks.
int changed_bytes(const std::map<std::string, std::string>& flags) {
  const fs::path store = flags.at("--store");
  const auto old_m = read_manifest(store, read_release(flags.at("--old")));
  const auto new_m = read_manifest(store, read_release(flags.at("--new")));
  std::set<std::string> old_hashes;
  for (const auto& c : old_m.chunks) old_hashes.insert(c.hash);
  std::uint64_t bytes = 0, chunks = 0;
  std::set<std::string> counted;
  for (const auto& c : new_m.chunks) {
    if (old_hashes.contains(c.hash) || !counted.insert(c.hash).second) continue;
    bytes += fs::file_size(store / "chunks" / c.hash);
    ++chunks;
  }
  std::printf("changed_chunks: %llu\nchanged_bytes: %llu\n",
              static_cast<unsigned long long>(chunks), static_cast<unsigned long long>(bytes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(
        "usage: install_bench make-game|mutate|install|changed-bytes|floor --flag value ...\n",
        stderr);
    return 2;
  }
  const std::string command = argv[1];
  const auto flags = parse_flags(argc, argv);
  try {
    if (command == "make-game") {
      return make_game(flags.at("--out"), std::stoull(flags.at("--size")),
                       std::stoull(flags.at("--seed")),
                       flags.contains("--files") ? std::stoi(flags.at("--files")) : 300);
    }
    if (command == "mutate") {
      return mutate(flags.at("--from"), flags.at("--out"), std::stoull(flags.at("--seed")),
                    flags.contains("--percent") ? std::stod(flags.at("--percent")) : 1.0);
    }
    if (command == "install") return run_install(flags);
    if (command == "changed-bytes") return changed_bytes(flags);
    if (command == "floor") {
      return floor_write(flags.at("--from"), flags.at("--out"),
                         flags.contains("--threads") ? std::stoul(flags.at("--threads")) : 1);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "install_bench: %s\n", e.what());
    return 1;
  }
  std::fputs("install_bench: unknown command\n", stderr);
  return 2;
}
