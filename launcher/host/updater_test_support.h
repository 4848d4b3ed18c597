// Test helpers for the self-update: minisign key pairs and signatures made by the minisign tool,
// a loopback feed server and a stand-in program in a folder of its own.
#pragma once

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "core/common/json_record.h"
#include "core/common/sodium_ready.h"
#include "launcher/host/updater.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_folder.h"

namespace kavro::host::testing {

namespace fs = std::filesystem;
using kavro::testing::LoopbackServer;
using kavro::testing::TempFolder;

constexpr std::string_view kOldProgram = "#!/bin/sh\necho 0.1.3\n";
constexpr std::string_view kNewProgram = "#!/bin/sh\necho 0.2.0\n";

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
  std::string out;
  FILE* pipe = ::popen(program.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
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

  // The signature file minisign writes for `file`.
  std::string sign(const fs::path& file, bool legacy = false) const {
    const fs::path sig = file.string() + ".minisig";
    fs::remove(sig);
    sh(std::string("minisign -S") + (legacy ? " -l" : "") + " -s " + secret.string() + " -m " +
       file.string() + " -x " + sig.string() + " -t 'kavro-launcher 0.2.0'");
    return slurp(sig);
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sodium_ready());
    keys_ = MinisignPair::make(work_.path(), "trusted");
    target_ = install_.path() / "kavro-launcher";
    ASSERT_TRUE(write_file(target_, kOldProgram));
    fs::permissions(target_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    package_ = work_.path() / "package";
    ASSERT_TRUE(write_file(package_, kNewProgram));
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
};

}  // namespace kavro::host::testing
