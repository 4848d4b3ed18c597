/*
 * Finds out whether a newer launcher is on offer, fetches it, and puts it in place of the target
 * file only after a chain of checks. check turns the feed's JSON into an Update; download gathers
 * the package in memory and passes it to verify, which reads the key, checks both minisign
 * signatures, and then judges the ELF structure and the version marker. install runs verify again
 * on the bytes it is given, then hands them to replace_program, the one step here that writes to
 * disk. Handles and the waiting package live in a table that copies of an Updater share, guarded
 * by its mutex. Failures travel as UpdateError text, and the first check that fails ends the path.
 */
#include "launcher/host/updater.h"

#include <elf.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/common/file_ops.h"
#include "core/common/io_error.h"
#include "core/common/json_record.h"
#include "core/common/sodium_ready.h"
#include "core/common/text.h"
#include "core/common/unique_fd.h"
#include "core/url/url.h"

namespace kavro::host {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kAlgorithmSize = 2;
// Algorithm, key id, then the Ed25519 key or signature.
constexpr std::size_t kKeyLineSize = kAlgorithmSize + kKeyIdSize + crypto_sign_PUBLICKEYBYTES;
// 2 + 8 + 64 = 74 bytes. Only the first signature in a signature file has this header; the global
// one is the bare 64 bytes.
constexpr std::size_t kSignatureLineSize = kAlgorithmSize + kKeyIdSize + crypto_sign_BYTES;
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// Unlike the prefix above, this one includes the space after the colon: what follows it is exactly
// the text that the global signature covers, so one byte more or less would make that check fail.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// What the feed answers with 200.
struct FeedAnswer {
  std::string version;
  std::string url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  static constexpr std::string_view json_name = "UpdateFeedAnswer";
  static constexpr auto json_fields() {
    return std::tuple{
        json::field("version", &FeedAnswer::version), json::field("url", &FeedAnswer::url),
        json::field("signature", &FeedAnswer::signature), json::field("notes", &FeedAnswer::notes),
        json::field("pub_date", &FeedAnswer::pub_date)};
  }
};

// The result converts to any std::expected whose error is UpdateError, so functions with different
// value types can all return fail(...) directly.
std::unexpected<UpdateError> fail(std::string message) {
  return std::unexpected(UpdateError{std::move(message)});
}

// Strict standard Base64 with padding; white space at the ends is ignored.
std::optional<std::string> base64_decode(std::string_view text) {
  text = kavro::text::trim(text);
  // Four characters give three bytes. The extra 3 leave room for a last group that isn't whole and
  // keep the buffer from being empty: 56 characters get 45 bytes of room for at most 42 decoded.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, libsodium reports success even when it stops at a character
  // it can't decode. Comparing `end` with the end of the text is what refuses trailing junk and
  // white space inside the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  // Callers compare the decoded size with exact lengths, so the spare room has to be cut off.
  out.resize(length);
  return out;
}

// The lines of a minisign file, without their line endings.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into `text`, so the caller must keep that text alive while it uses them.
  // Empty lines in the middle are kept and count, while those at the end are dropped: "a\r\nb\n\n"
  // gives "a" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this break, end + 1 would wrap to 0, nothing would be removed, and the loop would
    // never finish.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Neither length is checked here: the caller must pass a signature of 64 bytes and a key of 32, as
// libsodium reads that many regardless of the views' sizes.
bool ed25519_verify(std::string_view signature, std::string_view message, std::string_view key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(),
                                     reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

// https anywhere; plain http only to this machine.
bool is_allowed_url(std::string_view text) {
  const auto url = kavro::url::parse(text);
  if (!url || !url->host) return false;
  if (url->scheme == "https") return true;
  if (url->scheme != "http") return false;
  // The host is compared whole, so a longer name that merely begins with "localhost" doesn't pass.
  // The IPv6 loopback address is matched with its brackets.
  const std::string host = url->hostname();
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// A numeric identifier without leading zeros.
std::optional<std::uint64_t> read_number(std::string_view s) {
  // "0" is a number, "01" is not.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // A value above 64 bits sets ec, and a stray character as in "1a" leaves `end` short of the
  // text's end; both give none rather than a partial number. A sign is refused too, since
  // from_chars takes none for an unsigned type.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return n;
}

bool is_identifier(std::string_view s) {
  // An empty part arises from text such as "1.0.0-" or "1.0.0-a..b", so refusing it here refuses
  // those versions.
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Gives at least one part, and keeps empty ones: "" gives one empty part and "1..2" gives three.
// parse_version relies on this to notice missing pieces.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

struct Version {
  std::array<std::uint64_t, 3> core{};
  // These are views into the text given to parse_version, so a Version must not outlive that text.
  // Empty means a plain release.
  std::vector<std::string_view> pre;
};

std::optional<Version> parse_version(std::string_view s) {
  // Build metadata is cut off first because it may itself contain a dash: in "1.2.3+a-b" the dash
  // must not start a pre-release. Its identifiers are checked for form and then dropped, so they
  // have no part in the ordering.
  if (const std::size_t plus = s.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split(s.substr(plus + 1), '.')) {
      if (!is_identifier(id)) return std::nullopt;
    }
    s = s.substr(0, plus);
  }
  Version v;
  // Only the first dash separates; later ones belong to the identifiers, so "1.2.3-rc-1" has the
  // single identifier "rc-1".
  if (const std::size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = split(s.substr(dash + 1), '.');
    for (std::string_view id : v.pre) {
      if (!is_identifier(id)) return std::nullopt;
      const bool numeric = id.find_first_not_of("0123456789") == std::string_view::npos;
      // An all-digit identifier must be a number that read_number takes, so "1.0.0-01" is refused,
      // as is one too large for 64 bits. compare_identifiers can then treat each all-digit
      // identifier it gets as a number.
      if (numeric && !read_number(id)) return std::nullopt;
    }
    s = s.substr(0, dash);
  }
  const auto parts = split(s, '.');
  if (parts.size() != 3) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto n = read_number(parts[i]);
    if (!n) return std::nullopt;
    v.core[i] = *n;
  }
  return v;
}

// Two numbers compare by value, so "2" is below "11"; two texts compare byte by byte, so "rc2" is
// above "rc11". The arguments are expected to have passed parse_version.
int compare_identifiers(std::string_view a, std::string_view b) {
  const auto na = read_number(a);
  const auto nb = read_number(b);
  const bool a_numeric = na && a.find_first_not_of("0123456789") == std::string_view::npos;
  const bool b_numeric = nb && b.find_first_not_of("0123456789") == std::string_view::npos;
  if (a_numeric && b_numeric) return *na < *nb ? -1 : (*na > *nb ? 1 : 0);
  // Exactly one is a number, and semantic versioning puts a number below a text: "1.0.0-1" comes
  // before "1.0.0-alpha".
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string io_text(int code) {
  return IoError::from_errno(code).text();
}

// Where a loadable segment's bytes lie in the file.
struct FileRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// An unsigned field of `size` bytes at `at`, in the file's byte order; `at` is within the file.
std::uint64_t read_field(std::string_view bytes, std::size_t at, std::size_t size, bool lsb) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // Bytes are taken from the most significant down, which means from the last one backwards in a
    // little-endian file. The bytes 3E 00 are read as 00, then 3E, and give 0x3E; in big-endian
    // order they would give 0x3E00. The unsigned cast keeps bytes above 0x7F from being
    // sign-extended into the value.
    const auto byte = static_cast<unsigned char>(bytes[at + (lsb ? size - 1 - i : i)]);
    value = value << 8 | byte;
  }
  return value;
}

// What the kernel and the dynamic loader need to start the program in `bytes`, whose header
// read_elf_identity took: an executable, or a position-independent one with an interpreter (a
// shared library has none); program headers inside the file, at least one loadable segment,
// every loadable segment inside the file, and an entry point inside an executable loadable
// segment. The file ranges of the loadable segments, or what is wrong.
template <typename Ehdr, typename Phdr>
std::expected<std::vector<FileRange>, std::string> read_loadable(std::string_view bytes,
                                                                 unsigned char order) {
  // Everything below reads header fields at fixed offsets, so the whole header must be present
  // first.
  if (bytes.size() < sizeof(Ehdr)) return std::unexpected("its header is cut short");
  const auto header = [&](std::size_t member, std::size_t size) {
    return read_field(bytes, member, size, order == ELFDATA2LSB);
  };
  const std::uint64_t type = header(offsetof(Ehdr, e_type), sizeof(Ehdr{}.e_type));
  const std::uint64_t entry = header(offsetof(Ehdr, e_entry), sizeof(Ehdr{}.e_entry));
  const std::uint64_t table = header(offsetof(Ehdr, e_phoff), sizeof(Ehdr{}.e_phoff));
  const std::uint64_t entry_size = header(offsetof(Ehdr, e_phentsize), sizeof(Ehdr{}.e_phentsize));
  const std::uint64_t count = header(offsetof(Ehdr, e_phnum), sizeof(Ehdr{}.e_phnum));
  if (bytes[EI_VERSION] != EV_CURRENT) return std::unexpected("its ELF version is unknown");
  // PN_XNUM says that the real count is stored elsewhere, and such files are refused. The table's
  // start is tested before the subtraction so that it can't wrap, and dividing avoids a product
  // that might overflow. With 56-byte entries at offset 64, two entries need 176 bytes: (176 - 64)
  // / 56 is 2, while a file of 175 bytes gives 1 and is refused.
  if (count == 0 || count == PN_XNUM || entry_size != sizeof(Phdr) || table > bytes.size() ||
      (bytes.size() - table) / sizeof(Phdr) < count) {
    return std::unexpected("its program headers are missing or outside the file");
  }
  std::vector<FileRange> loaded;
  bool interpreter = false;
  bool entry_runs = false;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The check above bounds the whole table by the file size, so neither this sum nor the field
    // reads below can leave the file.
    const std::size_t at = static_cast<std::size_t>(table + i * sizeof(Phdr));
    const auto field = [&](std::size_t member, std::size_t size) {
      return read_field(bytes, at + member, size, order == ELFDATA2LSB);
    };
    const std::uint64_t kind = field(offsetof(Phdr, p_type), sizeof(Phdr{}.p_type));
    const std::uint64_t offset = field(offsetof(Phdr, p_offset), sizeof(Phdr{}.p_offset));
    const std::uint64_t file_size = field(offsetof(Phdr, p_filesz), sizeof(Phdr{}.p_filesz));
    // Only noted here and judged after the loop, so the result doesn't depend on the order of the
    // program headers.
    if (kind == PT_INTERP) interpreter = true;
    if (kind != PT_LOAD) continue;
    const std::uint64_t address = field(offsetof(Phdr, p_vaddr), sizeof(Phdr{}.p_vaddr));
    const std::uint64_t memory_size = field(offsetof(Phdr, p_memsz), sizeof(Phdr{}.p_memsz));
    const std::uint64_t flags = field(offsetof(Phdr, p_flags), sizeof(Phdr{}.p_flags));
    // The offset is compared first so that the subtraction can't wrap. A segment may take more
    // memory than file bytes, the rest being zero-filled as for uninitialised data, but not less.
    if (offset > bytes.size() || bytes.size() - offset < file_size || file_size > memory_size) {
      return std::unexpected("a loadable segment lies outside the file");
    }
    // Subtracting after entry >= address avoids computing the segment's end, which could overflow.
    // With address 0x1000 and memory size 0x500, entry 0x1400 lies 0x400 in and counts; 0x1500
    // does not.
    if ((flags & PF_X) != 0 && entry >= address && entry - address < memory_size) {
      entry_runs = true;
    }
    loaded.push_back({offset, file_size});
  }
  if (loaded.empty()) return std::unexpected("it has no loadable segments");
  // Both shared libraries and position-independent programs have type ET_DYN, and the interpreter
  // header is what tells them apart here. An ET_EXEC file passes without one, so a statically
  // linked program of fixed address is accepted.
  if (type == ET_DYN && !interpreter) {
    return std::unexpected("it is a shared library or a program without an interpreter");
  }
  if (entry == 0 || !entry_runs) {
    return std::unexpected("its entry point is not in its executable code");
  }
  return loaded;
}

// Writes the new program beside `target` under a temporary name, flushed, with the target's
// permissions plus execute, and renames it over the target.
[[nodiscard]] std::expected<void, UpdateError> replace_program(const fs::path& target,
                                                               std::string_view bytes) {
  std::error_code ec;
  // Resolving links first makes the rename land on the real file; renaming over a link would
  // replace the link and leave the program it names as it was.
  const fs::path real = fs::canonical(target, ec);
  struct stat st {};
  if (ec || ::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("the program to update was not found");
  }
  // Readable by whoever could read the old one, executable likewise, owner always.
  mode_t mode = (st.st_mode & 0777) | S_IRUSR | S_IXUSR;
  // Execute follows read for group and others. A target of 0640 becomes 0740 with the owner's bits
  // and 0750 here, while others still get nothing. Set-user-id and similar bits were already
  // dropped by the 0777 mask.
  if (mode & S_IRGRP) mode |= S_IXGRP;
  if (mode & S_IROTH) mode |= S_IXOTH;
  // The real file's own folder is used, so the temporary file and the target share a directory and
  // the final step can be a rename.
  const UniqueFd folder(::open(real.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail("couldn't write the update: " + io_text(errno));
  const std::string name = real.filename().string();
  if (auto replaced =
          replace_file(folder.get(), name, "." + name, ".update", bytes, {.mode = mode});
      !replaced) {
    return fail("couldn't write the update: " + replaced.error().text());
  }
  return {};
}

}  // namespace

// Takes two forms. A whole key file is Base64 twice over, because its second line is itself
// Base64, so it is decoded, split and decoded again. A lone key line needs one decoding and gives
// the raw bytes at once.
std::expected<MinisignKey, UpdateError> read_minisign_key(std::string_view base64) {
  auto bad = [] { return fail("the update signing key is not a minisign public key"); };
  const auto text = base64_decode(base64);
  if (!text) return bad();
  // The key file's second line, or the key line given alone.
  std::optional<std::string> raw;
  // The length tells the forms apart: a key line decodes to 2 + 8 + 32 = 42 bytes, while the text
  // of a valid key file needs at least 18 for the comment prefix, a line break and 56 for the key
  // line.
  if (text->size() == kKeyLineSize) {
    raw = *text;
  } else {
    const auto lines = split_lines(*text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return bad();
    raw = base64_decode(lines[1]);
  }
  // The size is tested before the substr calls rely on it. Keys are marked "Ed" even when the
  // signatures they make are the prehashed "ED" kind.
  if (!raw || raw->size() != kKeyLineSize || raw->substr(0, kAlgorithmSize) != "Ed") return bad();
  return MinisignKey{.key_id = raw->substr(kAlgorithmSize, kKeyIdSize),
                     .key = raw->substr(kAlgorithmSize + kKeyIdSize)};
}

std::expected<void, UpdateError> verify_minisign(const MinisignKey& key,
                                                 std::string_view signature_file,
                                                 std::string_view message) {
  if (!sodium_ready()) return fail("the signature library could not start");
  const auto lines = split_lines(signature_file);
  auto malformed = [] { return fail("the update's signature is not a minisign signature"); };
  // The four lines are the untrusted comment, the signature with its header, the trusted comment
  // and the global signature. The untrusted comment is covered by neither signature, so only its
  // prefix is looked at.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return malformed();
  }
  const auto signature = base64_decode(lines[1]);
  const auto global = base64_decode(lines[3]);
  if (!signature || signature->size() != kSignatureLineSize || !global ||
      global->size() != crypto_sign_BYTES) {
    return malformed();
  }
  const std::string_view algorithm = std::string_view(*signature).substr(0, kAlgorithmSize);
  // Differs from the accepted "ED" only in the case of the second letter. It gets its own message
  // because the file is well formed but of a kind this launcher doesn't take.
  if (algorithm == "Ed") {
    return fail("the update's signature uses the legacy unhashed form, which is refused");
  }
  if (algorithm != "ED") return malformed();
  // The id is only a label and proves nothing about who signed; comparing it gives a clearer error
  // than a failed signature check would.
  if (std::string_view(*signature).substr(kAlgorithmSize, kKeyIdSize) != key.key_id) {
    return fail("the update is signed by another key");
  }
  const std::string_view sig = std::string_view(*signature).substr(kAlgorithmSize + kKeyIdSize);

  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  // In the prehashed form the signature covers the 64-byte BLAKE2b digest of the package, not the
  // package itself. The null key and zero length ask for the plain, unkeyed hash.
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                     nullptr, 0);
  if (!ed25519_verify(sig,
                      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                      key.key)) {
    return fail("the update's signature does not match the package");
  }
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix. This ties the comment to this very signature, so one taken from another signature file
  // fails.
  std::string signed_comment(sig);
  signed_comment += lines[2].substr(kTrustedPrefix.size());
  if (!ed25519_verify(*global, signed_comment, key.key)) {
    return fail("the update's trusted comment does not carry a valid signature");
  }
  return {};
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto va = parse_version(a);
  const auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  // Arrays compare element by element, major first and each as a number: 1.10.0 is above 1.9.9.
  if (va->core != vb->core) return va->core < vb->core ? -1 : 1;
  // A pre-release sorts before its release.
  if (va->pre.empty() || vb->pre.empty()) {
    // Two plain releases are equal here. If one side alone is a pre-release it is the lower:
    // 1.0.0-rc.1 against 1.0.0 gives -1.
    return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
  }
  for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i) {
    if (const int c = compare_identifiers(va->pre[i], vb->pre[i]); c != 0) return c;
  }
  // All shared identifiers are equal, so the version with more of them is higher: 1.0.0-rc is
  // below 1.0.0-rc.1.
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

std::optional<ElfIdentity> read_elf_identity(std::string_view bytes) {
  // The 32-bit header is the smaller of the two, so this length covers every byte read below,
  // whichever class the file turns out to be. The 64-bit class has its full length checked once
  // the class is known.
  if (bytes.size() < sizeof(Elf32_Ehdr) || !bytes.starts_with(ELFMAG)) return std::nullopt;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  const ElfIdentity identity{.elf_class = byte(EI_CLASS), .byte_order = byte(EI_DATA)};
  if (identity.elf_class != ELFCLASS32 && identity.elf_class != ELFCLASS64) return std::nullopt;
  if (identity.byte_order != ELFDATA2LSB && identity.byte_order != ELFDATA2MSB) return std::nullopt;
  if (identity.elf_class == ELFCLASS64 && bytes.size() < sizeof(Elf64_Ehdr)) return std::nullopt;
  // e_type and e_machine come first after the identification bytes, in both classes.
  const auto half = [&](std::size_t at) {
    return static_cast<std::uint16_t>(identity.byte_order == ELFDATA2LSB
                                          ? byte(at) | byte(at + 1) << 8
                                          : byte(at) << 8 | byte(at + 1));
  };
  const std::uint16_t type = half(offsetof(Elf32_Ehdr, e_type));
  // Leaves out object files and core dumps. A shared library still passes, since it shares ET_DYN
  // with position-independent programs; read_loadable tells those apart.
  if (type != ET_EXEC && type != ET_DYN) return std::nullopt;
  ElfIdentity out = identity;
  out.machine = half(offsetof(Elf32_Ehdr, e_machine));
  return out;
}

std::expected<ElfIdentity, UpdateError> running_elf_identity() {
  std::array<char, sizeof(Elf64_Ehdr)> header{};
  std::size_t got = 0;
  // On Linux this path leads to the file that was actually started, even after an update has been
  // renamed over its name. If it can't be opened, `got` stays 0 and the empty view below leads to
  // the same error as an unreadable header.
  if (const UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)); fd) {
    // A read may return fewer bytes than asked for or be interrupted by a signal, so it is
    // repeated until the header is full, the file ends or an error comes.
    while (got < header.size()) {
      const ssize_t n = ::read(fd.get(), header.data() + got, header.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  const auto identity = read_elf_identity(std::string_view(header.data(), got));
  if (!identity) return fail("couldn't read what machine the running launcher is built for");
  return *identity;
}

// Each step relies on the ones before: the identity picks the 32- or 64-bit layout, read_loadable
// gives the ranges that the marker must lie in, and only a single marker has one version to
// compare.
std::expected<void, UpdateError> check_update_program(std::string_view program,
                                                      std::string_view offered,
                                                      std::string_view running,
                                                      const ElfIdentity& machine) {
  const auto identity = read_elf_identity(program);
  if (!identity) return fail("the update is not a program");
  if (*identity != machine) return fail("the update is a program for another kind of machine");
  const auto loaded = identity->elf_class == ELFCLASS64
                          ? read_loadable<Elf64_Ehdr, Elf64_Phdr>(program, identity->byte_order)
                          : read_loadable<Elf32_Ehdr, Elf32_Phdr>(program, identity->byte_order);
  if (!loaded) return fail("the update is not a program this system can start: " + loaded.error());
  // The search covers the whole file, so a second marker is refused even if it lies outside the
  // loaded segments.
  const auto markers = find_version_markers(program);
  if (markers.empty()) return fail("the update does not say which launcher version it is");
  if (markers.size() > 1) {
    return fail(fmt::format("the update carries {} version markers, where a launcher has one",
                            markers.size()));
  }
  const VersionMarker& marker = markers.front();
  // The new program reports the version its loaded bytes hold; a marker elsewhere says nothing.
  const bool marker_loaded = std::ranges::any_of(*loaded, [&](const FileRange& range) {
    // The whole marker must fit inside one segment's file range; one that starts there but runs
    // past the end doesn't count. Each comparison guards the subtraction after it: offset >=
    // start, then the distance into the range is below its size, then what remains is large
    // enough.
    return marker.offset >= range.offset && marker.offset - range.offset < range.size &&
           range.size - (marker.offset - range.offset) >= kVersionMarkerSize;
  });
  if (!marker_loaded)
    return fail("the update's version marker is not in the bytes the program loads");
  const std::string& version = marker.version;
  // Compared as text, not by precedence: 1.2.0+a and 1.2.0 rank equal but are still a mismatch
  // here.
  if (version != offered) {
    return fail(fmt::format("the update is launcher {}, not the {} that the feed offered", version,
                            offered));
  }
  const auto order = compare_versions(version, running);
  // An equal version is refused as well as a lower one, and so is any pair where either text isn't
  // a semantic version.
  if (!order || *order <= 0) {
    return fail(fmt::format("the update is launcher {}, which is not newer than the running {}",
                            version, running));
  }
  return {};
}

std::string machine_arch() {
  struct utsname name {};
  if (::uname(&name) != 0) return "unknown";
  return name.machine;
}

struct Updater::Handles {
  std::mutex mutex;
  // Numbers start at 1, so the 0 that an empty `kept` holds is never the handle of a remembered
  // update.
  std::uint64_t next = 1;
  std::map<std::uint64_t, Update> updates;
  // The one downloaded package waiting for its install, by the handle it was downloaded for.
  std::pair<std::uint64_t, Package> kept{};
};

Updater::Updater(UpdaterSettings settings)
    : settings_(std::move(settings)),
      client_(s3::new_http_client(s3::kLauncherUserAgent, s3::kLauncherConnectTimeout,
                                  s3::kLauncherStall)),
      handles_(std::make_shared<Handles>()) {}

std::uint64_t Updater::remember(Update update) const {
  std::lock_guard lock(handles_->mutex);
  // Taken and advanced under the lock, so two threads, even through different copies of the
  // Updater, can't get the same number.
  const std::uint64_t rid = handles_->next++;
  handles_->updates.emplace(rid, std::move(update));
  return rid;
}

std::optional<Update> Updater::recall(std::uint64_t rid) const {
  std::lock_guard lock(handles_->mutex);
  const auto it = handles_->updates.find(rid);
  if (it == handles_->updates.end()) return std::nullopt;
  // Returns a copy, so the caller holds nothing that points into the map once the lock is
  // released. The entry stays and can be recalled again.
  return it->second;
}

// Fills the path template, for example to "/launcher/linux-x86_64/1.4.2", and joins it to the
// endpoint. The template begins with a slash, so slashes at the endpoint's end are removed to
// avoid a double one.
std::string Updater::feed_url() const {
  std::string path(kUpdatePathTemplate);
  auto fill = [&path](std::string_view name, std::string_view value) {
    for (std::size_t at; (at = path.find(name)) != std::string::npos;) {
      path.replace(at, name.size(), value);
    }
  };
  fill("{{target}}", kUpdateTarget);
  fill("{{arch}}", machine_arch());
  fill("{{current_version}}", settings_.current_version);
  std::string_view base = settings_.endpoint;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + path;
}

// There are three outcomes to tell apart: an error, a success holding no update, and a success
// holding one. A caller must test both layers before using the Update.
std::expected<std::optional<Update>, UpdateError> Updater::check() const {
  if (settings_.endpoint.empty()) return std::nullopt;  // a build without an update host
  if (!is_allowed_url(settings_.endpoint)) {
    return fail("the update feed address is neither https nor on this machine");
  }
  s3::HttpRequest request{.method = "GET", .url = feed_url()};
  request.headers.emplace_back("accept", "application/json");
  request.recv_response_timeout = std::chrono::seconds(30);
  request.recv_body_timeout = std::chrono::seconds(30);
  const auto response = s3::send(client_, request);
  if (!response) return fail("could not reach the update feed: " + response.error().text());
  if (response->status == 204) return std::nullopt;
  if (response->status != 200) {
    return fail(fmt::format("the update feed answered {}", response->status));
  }
  auto answer = json::read_text<FeedAnswer>(response->body);
  if (!answer) return fail("the update feed's answer is not valid: " + answer.error().message);
  const auto order = compare_versions(answer->version, settings_.current_version);
  if (!order) {
    return fail("the update feed's version " + kavro::text::debug_quote(answer->version) +
                " is not a semantic version");
  }
  // An equal or older version is a normal "no update", not an error. The download address is
  // judged only after this, so a bad one matters only when there is something to fetch.
  if (*order <= 0) return std::nullopt;
  if (!is_allowed_url(answer->url)) {
    return fail("the update's download address is neither https nor on this machine");
  }
  return Update{.version = std::move(answer->version),
                .current_version = settings_.current_version,
                .notes = std::move(answer->notes),
                .date = std::move(answer->pub_date),
                .url = std::move(answer->url),
                .signature = std::move(answer->signature)};
}

std::expected<Package, UpdateError> Updater::download(const Update& update) const {
  // What a bad key or signature text would refuse is refused before anything is fetched.
  if (auto key = read_minisign_key(settings_.public_key); !key) {
    return std::unexpected(key.error());
  }
  if (!base64_decode(update.signature)) return fail("the update's signature is not Base64");
  if (!is_allowed_url(update.url)) {
    return fail("the update's download address is neither https nor on this machine");
  }
  std::string package;
  const std::uint64_t cap = settings_.max_package_size;
  const s3::BodySink sink = [&](std::span<const std::byte> piece) -> std::expected<void, IoError> {
    // The package never grows past the cap, so the subtraction can't wrap, whereas adding the
    // sizes first might. With a cap of 10 and 8 bytes held, a piece of 2 is taken and a piece of 3
    // ends the download.
    if (piece.size() > cap - package.size()) {
      return std::unexpected(IoError::custom(IoKind::kFileTooLarge, "too large"));
    }
    package.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  };
  s3::HttpRequest request{.method = "GET", .url = update.url};
  request.recv_response_timeout = std::chrono::seconds(60);
  request.recv_body_timeout = std::chrono::minutes(30);
  request.stall = s3::kLauncherStall;
  const auto response = s3::get_streaming(client_, request, sink);
  if (!response) {
    // The sink has a single way to fail, so an error marked as the sink's can only mean that the
    // size limit was passed.
    if (response.error().is_sink()) {
      return fail(fmt::format("the update is larger than the limit of {} bytes", cap));
    }
    return fail("could not download the update: " + response.error().text());
  }
  if (response->status < 200 || response->status > 299) {
    return fail(fmt::format("the update download answered {}", response->status));
  }
  // The bytes are moved, not copied, and become const, so the content that passes verify can't
  // change through this handle afterwards.
  auto kept = std::make_shared<const std::string>(std::move(package));
  if (auto fits = verify(update, *kept); !fits) return std::unexpected(fits.error());
  return kept;
}

// Shared by download and install so that both apply the same checks. The signature comes before
// anything that parses the package as a program, so the ELF and marker code runs only on bytes
// signed by the configured key.
std::expected<void, UpdateError> Updater::verify(const Update& update,
                                                 std::string_view package) const {
  const auto key = read_minisign_key(settings_.public_key);
  if (!key) return std::unexpected(key.error());
  // The feed wraps the whole signature file in Base64. This removes that outer layer;
  // verify_minisign decodes the two signature lines inside.
  const auto signature_file = base64_decode(update.signature);
  if (!signature_file) return fail("the update's signature is not Base64");
  if (auto verified = verify_minisign(*key, *signature_file, package); !verified) {
    return std::unexpected(verified.error());
  }
  const auto machine = running_elf_identity();
  if (!machine) return std::unexpected(machine.error());
  return check_update_program(package, update.version, settings_.current_version, *machine);
}

std::expected<void, UpdateError> Updater::install(const Update& update,
                                                  const Package& package) const {
  // kept answers null for a handle with no waiting package, and such a result may be passed
  // straight in.
  if (!package) return fail("the update has not been downloaded");
  // Nothing ties the two arguments together, so the package is checked against this very update.
  // The same const bytes are then written.
  if (auto fits = verify(update, *package); !fits) return std::unexpected(fits.error());
  return replace_program(settings_.target, *package);
}

std::expected<void, UpdateError> Updater::download_and_install(const Update& update) const {
  auto package = download(update);
  if (!package) return std::unexpected(package.error());
  return install(update, *package);
}

void Updater::keep(std::uint64_t rid, Package package) const {
  std::lock_guard lock(handles_->mutex);
  // Any earlier package is let go, but a thread that already got it from kept still holds a share,
  // so its bytes stay valid until that thread is done.
  handles_->kept = {rid, std::move(package)};
}

Package Updater::kept(std::uint64_t rid) const {
  std::lock_guard lock(handles_->mutex);
  return handles_->kept.first == rid ? handles_->kept.second : nullptr;
}

void Updater::forget_kept(std::uint64_t rid) const {
  std::lock_guard lock(handles_->mutex);
  // The handle is compared so that finishing with an older update can't drop a package that was
  // kept later for another one.
  if (handles_->kept.first == rid) handles_->kept = {};
}

}  // namespace kavro::host
