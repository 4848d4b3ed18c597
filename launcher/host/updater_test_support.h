// Test helpers for the self-update: versions around the build's own, programs with a rewritten
// version marker or machine, minisign key pairs and signatures made by the minisign tool, a
// loopback feed server and an installed program in a folder of its own.
#pragma once

#include <elf.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "core/common/json_record.h"
#include "core/common/sodium_ready.h"
#include "launcher/host/updater.h"
#include "launcher/host/version_marker.h"
#include "tests/support/loopback_server.h"
#include "tests/support/shell_output.h"
#include "tests/support/temp_folder.h"

namespace kavro::host::test_support {

namespace fs = std::filesystem;
using kavro::test_support::LoopbackServer;
using kavro::test_support::TempFolder;

// The installed program an update replaces: never run, only compared byte for byte.
constexpr std::string_view kOldProgram = "#!/bin/sh\necho " KAVRO_VERSION "\n";

// The build's version as numbers (project() versions have no pre-release part).
inline std::vector<int> version_numbers(std::string_view version = KAVRO_VERSION) {
  std::vector<int> numbers;
  for (std::size_t at = 0; at <= version.size();) {
    const std::size_t dot = std::min(version.find('.', at), version.size());
    numbers.push_back(std::stoi(std::string(version.substr(at, dot - at))));
    at = dot + 1;
  }
  return numbers;
}

// A version above the build's: the next major one.
inline std::string newer_version() {
  return std::to_string(version_numbers()[0] + 1) + ".0.0";
}

// A version below the build's: its last non-zero number one less.
inline std::string older_version() {
  std::vector<int> numbers = version_numbers();
  const auto last = std::find_if(numbers.rbegin(), numbers.rend(), [](int n) { return n > 0; });
  if (last != numbers.rend()) --*last;
  return fmt::format("{}.{}.{}", numbers[0], numbers[1], numbers[2]);
}

// `program` with the version in its marker replaced by `version`.
inline std::string with_version(std::string program, std::string_view version) {
  const auto markers = find_version_markers(program);
  EXPECT_EQ(markers.size(), 1u) << "the program should carry one version marker";
  if (markers.empty()) return program;
  const std::size_t at = markers[0].offset + kVersionMarkerPrefix.size();
  const std::size_t room = kVersionMarkerSize - kVersionMarkerPrefix.size();
  EXPECT_LT(version.size(), room);
  std::string field(version);
  field.resize(room, '\0');
  program.replace(at, room, field);
  return program;
}

// `program` with its ELF header's machine field (little-endian programs only) set to `machine`.
inline std::string with_machine(std::string program, std::uint16_t machine) {
  const char field[2] = {static_cast<char>(machine & 0xff), static_cast<char>(machine >> 8)};
  EXPECT_GE(program.size(), sizeof(Elf64_Ehdr));
  program.replace(offsetof(Elf64_Ehdr, e_machine), 2, field, 2);
  return program;
}

// A machine that is not this one.
inline std::uint16_t foreign_machine() {
  return machine_arch() == "aarch64" ? EM_X86_64 : EM_AARCH64;
}

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

inline std::string slurp(const fs::path& path) {
  auto text = read_file(path);
  EXPECT_TRUE(text) << path;
  return text ? *text : std::string();
}

// What a program prints when run.
inline std::string run(const fs::path& program) {
  return kavro::test_support::shell_output(program.string());
}

inline void sh(const std::string& command) {
  ASSERT_EQ(std::system((command + " </dev/null >/dev/null 2>&1").c_str()), 0) << command;
}

// A key pair made by minisign itself, without a password.
struct MinisignPair {
  fs::path secret;
  std::string public_base64;  // the public-key file, as the updater's setting takes it

  static MinisignPair make(const fs::path& folder, const std::string& name) {
    MinisignPair pair{.secret = folder / (name + ".key"), .public_base64 = {}};
    const fs::path pub = folder / (name + ".pub");
    sh("minisign -G -W -p " + pub.string() + " -s " + pair.secret.string());
    pair.public_base64 = base64(slurp(pub));
    return pair;
  }

  // The signature file minisign writes for `file`, its trusted comment naming `version`.
  std::string sign(const fs::path& file, std::string_view version, bool legacy = false) const {
    const fs::path sig = file.string() + ".minisig";
    fs::remove(sig);
    sh(std::string("minisign -S") + (legacy ? " -l" : "") + " -s " + secret.string() + " -m " +
       file.string() + " -x " + sig.string() + " -t 'kavro-launcher " + std::string(version) + "'");
    return slurp(sig);
  }
};

#ifdef KAVRO_UPDATE_STAND_IN
// The stand-in program (update_stand_in_main.cpp) with `version` in its marker: it prints that
// version when run.
inline std::string stand_in(std::string_view version) {
  return with_version(slurp(KAVRO_UPDATE_STAND_IN), version);
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sodium_ready());
    keys_ = MinisignPair::make(work_.path(), "trusted");
    target_ = install_.path() / "kavro-launcher";
    ASSERT_TRUE(write_file(target_, kOldProgram));
    fs::permissions(target_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    package_ = work_.path() / "package";
    new_program_ = stand_in(newer_version());
    ASSERT_TRUE(write_file(package_, new_program_));
  }

  // The signature of `program` by the trusted key, written to the package file first.
  std::string sign(const std::string& program, bool legacy = false) const {
    EXPECT_TRUE(write_file(package_, program));
    return keys_.sign(package_, newer_version(), legacy);
  }

  UpdaterSettings settings() const {
    return {.endpoint = server_.url("/"), .public_key = keys_.public_base64, .target = target_};
  }

  std::string feed_path() const { return "/launcher/linux-" + machine_arch() + "/" KAVRO_VERSION; }

  std::string feed(std::string_view version, const std::string& signature,
                   std::string_view url_path = "/package") const {
    return json::Value{{"version", version},
                       {"url", server_.url(url_path)},
                       {"signature", base64(signature)},
                       {"notes", "Faster installs"},
                       {"pub_date", "2026-12-01T10:00:00Z"}}
        .dump();
  }

  void expect_untouched() const {
    EXPECT_EQ(slurp(target_), kOldProgram);
    EXPECT_EQ(std::distance(fs::directory_iterator(install_.path()), fs::directory_iterator()), 1)
        << "a temporary file was left beside the program";
  }

  TempFolder work_;
  TempFolder install_;
  LoopbackServer server_;
  MinisignPair keys_;
  fs::path target_;
  fs::path package_;
  std::string new_program_;  // the stand-in at the newer version, as package_ holds it
};
#endif

}  // namespace kavro::host::test_support
