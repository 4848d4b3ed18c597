// The launcher's self-update: asks the update feed whether a newer launcher exists, downloads
// the package it names, checks its minisign signature against the trusted public key and only
// then puts the new program in place of the old one.
//
// Settings are constructor values. The launcher passes its built-in ones; the devhost takes them
// from `--update-endpoint URL`, `--update-pubkey BASE64` and `--update-target PATH`, so tests can
// point it at a loopback feed, a key of their own and a file standing in for the program:
//
//   kavro::host::Updater updater({.endpoint = "https://updates.example.com",
//                                 .public_key = kBuiltInUpdateKey,
//                                 .target = "/proc/self/exe resolved"});
//   auto found = updater.check();                  // none: no update
//   if (found && *found) auto done = updater.download_and_install(**found);
//
// download alone fetches and verifies and answers the verified package; install checks that
// package again as download did and only then puts it in place.
//
// The feed: GET endpoint + "/launcher/{target}-{arch}/{current_version}" (target "linux", arch
// as uname names the machine). 204: no update. 200: a JSON object {"version", "url",
// "signature", "notes"?, "pub_date"?}, where "signature" is the Base64 of a minisign signature
// file. Only a semantic version greater than the running one is an update. The package must
// carry a prehashed ("ED") signature by the trusted key, with a valid global signature over its
// trusted comment; the legacy unhashed form is refused. The feed is not signed, so the package
// must also be a program this machine can start (ELF class, byte order and machine as the
// running program's; see check_update_program) whose one version marker (version_marker.h)
// names exactly the feed's version, which must be above the running one: an old signed
// launcher served under a new version number is refused.
//
// check, download, install and download_and_install block on the network or the disk: call
// them from worker threads, never from the event loop. Every member is safe to call from any
// thread; copies share the HTTP client, the table of handles and the kept package.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/s3/http_client.h"
#include "launcher/host/version_marker.h"

namespace kavro::host {

inline constexpr std::string_view kUpdatePathTemplate =
    "/launcher/{{target}}-{{arch}}/{{current_version}}";
inline constexpr std::string_view kUpdateTarget = "linux";
// A launcher package above this size is refused while it downloads.
inline constexpr std::uint64_t kMaxPackageSize = 256ull << 20;

struct UpdaterSettings {
  // The update host's base URL (https, or http on localhost, 127.0.0.1 or [::1]); the path
  // template is appended to it. Empty: there is no update host, and check finds no update
  // without asking anyone.
  std::string endpoint;
  // The Base64 text of a minisign public-key file (152 characters for minisign's own files).
  std::string public_key;
  // The program file that an update replaces. A symbolic link is followed: the file it names is
  // replaced, not the link.
  std::filesystem::path target;
  // What the running program's own marker says; a build's marker holds the build's version.
  std::string current_version = running_version();
  std::uint64_t max_package_size = kMaxPackageSize;
};

// An update the feed offered.
struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // the feed's "pub_date", as it gave it
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

// A downloaded package that passed every check, shared rather than copied (it may be large).
using Package = std::shared_ptr<const std::string>;

// A short clear text, for the page to show.
struct UpdateError {
  std::string message;
};

// A minisign public key: its 8-byte key id and Ed25519 key.
struct MinisignKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};

// Reads the Base64 text of a minisign public-key file (or of its key line alone).
[[nodiscard]] std::expected<MinisignKey, UpdateError> read_minisign_key(std::string_view base64);

// Checks `signature_file` (the text of a .minisig file) over `message`: the prehashed form by
// `key`, then the global signature over the trusted comment. Pure; safe from any thread.
[[nodiscard]] std::expected<void, UpdateError> verify_minisign(const MinisignKey& key,
                                                               std::string_view signature_file,
                                                               std::string_view message);

// Semantic versions (major.minor.patch, optional pre-release, build metadata ignored). None when
// either text is not one; else negative, zero or positive as a is below, equal to or above b.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// What a program's ELF header says it runs on.
struct ElfIdentity {
  unsigned char elf_class = 0;   // ELFCLASS32 or ELFCLASS64
  unsigned char byte_order = 0;  // ELFDATA2LSB or ELFDATA2MSB
  std::uint16_t machine = 0;     // EM_X86_64, EM_AARCH64, ...
  friend bool operator==(const ElfIdentity&, const ElfIdentity&) = default;
};

// None unless `bytes` start with the ELF header of an executable (fixed or position-independent).
std::optional<ElfIdentity> read_elf_identity(std::string_view bytes);

// The running program's, from /proc/self/exe.
[[nodiscard]] std::expected<ElfIdentity, UpdateError> running_elf_identity();

// Whether `program`, already known to be signed, may replace the running launcher: a program
// for `machine` that the system can start (an executable, or a position-independent one with an
// interpreter; program headers and loadable segments inside the file; an entry point in an
// executable segment), with exactly one version marker, in a loadable segment, that names
// `offered` (the feed's version) and is above `running`. The error is the short text the page
// shows. Pure.
[[nodiscard]] std::expected<void, UpdateError> check_update_program(std::string_view program,
                                                                    std::string_view offered,
                                                                    std::string_view running,
                                                                    const ElfIdentity& machine);

// The machine name as uname gives it ("x86_64", "aarch64").
std::string machine_arch();

class Updater {
 public:
  explicit Updater(UpdaterSettings settings);

  const UpdaterSettings& settings() const { return settings_; }
  // The feed address for this platform and version.
  std::string feed_url() const;

  // None when the feed has no newer version.
  [[nodiscard]] std::expected<std::optional<Update>, UpdateError> check() const;
  // Fetches the package and checks it as install would; nothing is written.
  [[nodiscard]] std::expected<Package, UpdateError> download(const Update& update) const;
  // Checks `package` again (signature, program, marker) and puts it in place of the target.
  [[nodiscard]] std::expected<void, UpdateError> install(const Update& update,
                                                         const Package& package) const;
  // Downloads, verifies and installs; the target is untouched on any failure.
  [[nodiscard]] std::expected<void, UpdateError> download_and_install(const Update& update) const;

  // The page holds an update it was offered by a number: remember answers a fresh one, recall
  // the update it stands for.
  std::uint64_t remember(Update update) const;
  std::optional<Update> recall(std::uint64_t rid) const;
  // The one downloaded package waiting for its install: keep replaces any other, kept answers
  // it for its own handle only (else null), forget_kept drops it.
  void keep(std::uint64_t rid, Package package) const;
  Package kept(std::uint64_t rid) const;
  void forget_kept(std::uint64_t rid) const;

 private:
  [[nodiscard]] std::expected<void, UpdateError> verify(const Update& update,
                                                        std::string_view package) const;
  struct Handles;
  UpdaterSettings settings_;
  s3::HttpClient client_;
  std::shared_ptr<Handles> handles_;
};

}  // namespace kavro::host
