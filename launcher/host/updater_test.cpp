/*
 * Exercises the updater end to end against a loopback HTTP server and a throwaway installed
 * program, then tests its ELF, version marker, key and version comparison helpers directly. The
 * fixture signs a package with the real minisign tool, the feed answer carries that signature and
 * a package address, check() turns the answer into an offer, and download_and_install() fetches
 * the package and swaps it in. Feed and package replies are registered before the updater runs.
 * Refusal tests compare part of the error text, so that a case cannot pass by failing for another
 * reason, and those that reach the install also confirm that the old program is still there alone.
 */
#include "launcher/host/updater.h"

#include <elf.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "core/common/json_record.h"
#include "launcher/host/updater_test_support.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_folder.h"

namespace kavro::host {
namespace {

namespace fs = std::filesystem;
using test_support::base64;
using test_support::foreign_machine;
using test_support::MinisignPair;
using test_support::newer_version;
using test_support::older_version;
using test_support::run;
using test_support::slurp;
using test_support::UpdaterTest;
using test_support::with_machine;
using test_support::with_version;
using ::testing::HasSubstr;

// The full path with nothing broken: the feed's fields must come through check() unchanged, and
// the package must land on the target byte for byte and be startable.
TEST_F(UpdaterTest, SignedUpdateIsOfferedInstalledAndRunsAsTheNewVersion) {
  server_.reply(feed_path(), {.body = feed(newer_version(), sign(new_program_))});
  server_.reply("/package", {.body = new_program_});
  const Updater updater(settings());

  const auto found = updater.check();
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(found->has_value());
  const Update& update = **found;
  EXPECT_EQ(update.version, newer_version());
  EXPECT_EQ(update.current_version, KAVRO_VERSION);
  EXPECT_EQ(update.notes, "Faster installs");
  EXPECT_EQ(update.date, "2026-12-01T10:00:00Z");

  const auto installed = updater.download_and_install(update);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(slurp(target_), new_program_);
  // Running the file proves more than the byte comparison: it has to be executable, and its marker
  // must print the version that the feed promised.
  EXPECT_EQ(run(target_), newer_version() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  // SetUp leaves the old program at 0744 (owner all, group and others read), so 0755 can only come
  // from the install. The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // One entry means that the program is alone in its folder, with no download or backup left
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(install_.path()), fs::directory_iterator()), 1);
}

// The link lies in work_ and the program in install_. An install that renamed the new file over
// the configured path would turn the link into a plain file and leave the real program old, which
// the last two checks would show.
TEST_F(UpdaterTest, LinkedProgramIsReplacedThroughTheLink) {
  const fs::path link = work_.path() / "launcher-link";
  fs::create_symlink(target_, link);
  server_.reply(feed_path(), {.body = feed(newer_version(), sign(new_program_))});
  server_.reply("/package", {.body = new_program_});
  UpdaterSettings s = settings();
  s.target = link;
  const Updater updater(s);
  const auto found = updater.check();
  ASSERT_TRUE(found && found->has_value());
  ASSERT_TRUE(updater.download_and_install(**found));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(run(target_), newer_version() + "\n");
}

// The stage at which a case must stop: check() succeeds without an offer, check() itself fails, or
// an offer is made and the install refuses it.
enum class Outcome { kNoUpdate, kCheckFails, kInstallFails };
// kLegacy still signs with the trusted key but passes minisign's -l flag, so only the signature's
// form is wrong. kOtherKey makes a sound signature with a second key pair.
enum class Signer { kTrusted, kOtherKey, kLegacy };

// The package as signed and served, made from the stand-in at the newer version.
using PackageEdit = std::string (*)(std::string good);

// The defaults describe a good update, so a case names only what it breaks. Designated
// initializers must follow declaration order, so moving a field here means reordering the cases
// that set it.
struct BadFeedCase {
  std::string name;
  Outcome outcome;
  std::string message;  // part of the failure text
  std::string version = newer_version();
  Signer signer = Signer::kTrusted;
  int status = 200;
  std::optional<std::string> raw_body{};  // the feed's body as it stands
  PackageEdit package = nullptr;
  // Differs from `package` in that it is swapped in after signing: the signature then covers other
  // bytes than those downloaded.
  std::optional<std::string> served_package{};  // when other than the signed one
  bool edit_trusted_comment = false;
  std::uint64_t cap = kMaxPackageSize;
  // A path on the loopback server, or a full address when it starts with "http".
  std::string url_path = "/package";
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, a
// failing case would be shown as a dump of the struct's bytes.
void PrintTo(const BadFeedCase& c, std::ostream* os) {
  *os << c.name;
}

class BadFeedTest : public UpdaterTest, public ::testing::WithParamInterface<BadFeedCase> {};

// Builds the package, the signature and the feed body in that order, since each one goes into the
// next, then runs the updater as far as the case's outcome allows. A failed ASSERT leaves the test
// at once, so the final check on the installed program is reached only when the outcome was the
// expected one.
TEST_P(BadFeedTest, LeavesTheProgramAsItWas) {
  const BadFeedCase& c = GetParam();
  // The edit comes before signing, so an edited package carries a valid signature and has to be
  // refused for its content.
  const std::string package = c.package ? c.package(new_program_) : new_program_;
  std::string signature;
  if (c.signer == Signer::kOtherKey) {
    // The fixture's sign() would write the package file as a side effect; this branch bypasses it
    // and has to write the edited package itself.
    ASSERT_TRUE(write_file(package_, package));
    signature = MinisignPair::make(work_.path(), "other").sign(package_, newer_version());
  } else {
    signature = sign(package, c.signer == Signer::kLegacy);
  }
  // Minisign's second signature covers the trusted comment, so changing the version in it must be
  // noticed even though the package's own signature still matches. This has to happen before the
  // signature is base64-encoded into the feed.
  if (c.edit_trusted_comment) {
    const std::string comment = "kavro-launcher " + newer_version();
    const std::size_t at = signature.find(comment);
    ASSERT_NE(at, std::string::npos);
    signature.replace(at, comment.size(), "kavro-launcher 9.9.9");
  }
  std::string body = c.raw_body.value_or(feed(c.version, signature, c.url_path));
  // feed() passes its path through server_.url(), which would place a full address behind the
  // loopback one. A body built by hand keeps the foreign address as it is.
  if (c.url_path.starts_with("http")) {
    body =
        json::Value{{"version", c.version}, {"url", c.url_path}, {"signature", base64(signature)}}
            .dump();
  }
  server_.reply(feed_path(), {.status = c.status, .body = body});
  server_.reply("/package", {.body = c.served_package.value_or(package)});
  UpdaterSettings s = settings();
  s.max_package_size = c.cap;
  const Updater updater(s);

  const auto found = updater.check();
  switch (c.outcome) {
    case Outcome::kNoUpdate:
      ASSERT_TRUE(found) << found.error().message;
      EXPECT_FALSE(found->has_value());
      break;
    case Outcome::kCheckFails:
      ASSERT_FALSE(found);
      EXPECT_THAT(found.error().message, HasSubstr(c.message));
      break;
    // The offer itself has to be sound here: a case that already failed in check() would stop at
    // the first ASSERT and never count as an install refusal.
    case Outcome::kInstallFails: {
      ASSERT_TRUE(found) << found.error().message;
      ASSERT_TRUE(found->has_value());
      const auto installed = updater.download_and_install(**found);
      ASSERT_FALSE(installed);
      EXPECT_THAT(installed.error().message, HasSubstr(c.message));
      break;
    }
  }
  expect_untouched();
}

// The last argument turns each case's name into its test name, so names must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadFeedTest,
    ::testing::Values(
        BadFeedCase{.name = "TamperedPackage",
                    .outcome = Outcome::kInstallFails,
                    .message = "does not match the package",
                    .served_package = "#!/bin/sh\necho evil\n"},
        BadFeedCase{.name = "OtherKey",
                    .outcome = Outcome::kInstallFails,
                    .message = "signed by another key",
                    .signer = Signer::kOtherKey},
        BadFeedCase{.name = "LegacySignature",
                    .outcome = Outcome::kInstallFails,
                    .message = "legacy unhashed form",
                    .signer = Signer::kLegacy},
        BadFeedCase{.name = "EditedTrustedComment",
                    .outcome = Outcome::kInstallFails,
                    .message = "trusted comment",
                    .edit_trusted_comment = true},
        BadFeedCase{.name = "PackageOverTheCap",
                    .outcome = Outcome::kInstallFails,
                    .message = "larger than the limit of 8 bytes",
                    .cap = 8},
        BadFeedCase{.name = "DownloadNotFound",
                    .outcome = Outcome::kInstallFails,
                    .message = "the update download answered 404",
                    .url_path = "/missing"},
        // Validly signed, but not what the feed says it is.
        BadFeedCase{
            .name = "OlderProgramUnderANewerVersion",
            .outcome = Outcome::kInstallFails,
            .message = "the update is launcher " + older_version() + ", not the " +
                       newer_version() + " that the feed offered",
            .package =
                [](std::string good) { return with_version(std::move(good), older_version()); }},
        BadFeedCase{
            .name = "RunningProgramUnderANewerVersion",
            .outcome = Outcome::kInstallFails,
            .message = "that the feed offered",
            .package =
                [](std::string good) { return with_version(std::move(good), KAVRO_VERSION); }},
        BadFeedCase{.name = "NoVersionMarker",
                    .outcome = Outcome::kInstallFails,
                    .message = "does not say which launcher version it is",
                    .package =
                        [](std::string good) {
                          // Spoiling the first byte of the marker's prefix is enough to hide it
                          // from the scan, while the file keeps its length and its ELF structure.
                          good[find_version_markers(good).at(0).offset] = 'X';
                          return good;
                        }},
        BadFeedCase{.name = "TwoVersionMarkers",
                    .outcome = Outcome::kInstallFails,
                    .message = "carries 2 version markers",
                    .package =
                        [](std::string good) {
                          // The original marker stays, so the appended one makes two. The trailing
                          // NUL ends the version text, as the padding does in a regular marker.
                          return good + std::string(kVersionMarkerPrefix) + older_version() + '\0';
                        }},
        BadFeedCase{
            .name = "ForeignMachine",
            .outcome = Outcome::kInstallFails,
            .message = "a program for another kind of machine",
            .package =
                [](std::string good) { return with_machine(std::move(good), foreign_machine()); }},
        BadFeedCase{.name = "OtherElfClass",
                    .outcome = Outcome::kInstallFails,
                    .message = "a program for another kind of machine",
                    .package =
                        [](std::string good) {
                          // Flips only the class byte; the machine field still names this machine,
                          // so the refusal has to come from comparing the class as well.
                          good[EI_CLASS] = good[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
                          return good;
                        }},
        BadFeedCase{
            .name = "NotAProgram",
            .outcome = Outcome::kInstallFails,
            .message = "the update is not a program",
            .package = [](std::string) { return "#!/bin/sh\necho " + newer_version() + "\n"; }},
        BadFeedCase{.name = "SameVersion",
                    .outcome = Outcome::kNoUpdate,
                    .message = "",
                    .version = KAVRO_VERSION},
        BadFeedCase{.name = "LowerVersion",
                    .outcome = Outcome::kNoUpdate,
                    .message = "",
                    .version = older_version()},
        BadFeedCase{.name = "PreReleaseOfTheRunningVersion",
                    .outcome = Outcome::kNoUpdate,
                    .message = "",
                    .version = KAVRO_VERSION "-rc.1"},
        BadFeedCase{.name = "NoContent",
                    .outcome = Outcome::kNoUpdate,
                    .message = "",
                    .status = 204,
                    .raw_body = ""},
        BadFeedCase{.name = "ServerError",
                    .outcome = Outcome::kCheckFails,
                    .message = "the update feed answered 500",
                    .status = 500,
                    .raw_body = "oops"},
        BadFeedCase{.name = "MalformedJson",
                    .outcome = Outcome::kCheckFails,
                    .message = "the update feed's answer is not valid",
                    .raw_body = "{\"version\": \"9.9.9\", "},
        BadFeedCase{.name = "MissingSignature",
                    .outcome = Outcome::kCheckFails,
                    .message = "missing field `signature`",
                    .raw_body = R"({"version":"9.9.9","url":"https://example.com/p"})"},
        BadFeedCase{.name = "VersionNotSemantic",
                    .outcome = Outcome::kCheckFails,
                    .message = "is not a semantic version",
                    .version = "0.2"},
        BadFeedCase{.name = "PlainHttpElsewhere",
                    .outcome = Outcome::kCheckFails,
                    .message = "neither https nor on this machine",
                    .url_path = "http://example.com/package"}),
    [](const auto& info) { return info.param.name; });

// A connection that fails must surface as an error and not as "no update", which would look the
// same as being up to date.
TEST_F(UpdaterTest, UnreachableFeedIsAFailure) {
  UpdaterSettings s = settings();
  s.endpoint = "http://127.0.0.1:" + std::to_string(kavro::test_support::closed_port());
  const auto found = Updater(s).check();
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error().message, HasSubstr("could not reach the update feed"));
}

TEST_F(UpdaterTest, WithoutAnUpdateHostThereIsNoUpdateAndNoRequest) {
  UpdaterSettings s = settings();
  s.endpoint = "";
  const auto found = Updater(s).check();
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_FALSE(found->has_value());
  // The fixture's server is running and would have recorded a request, so an empty list shows that
  // the result was reached without asking it.
  EXPECT_TRUE(server_.requests().empty());
}

// Plain http is accepted for the loopback server in the other tests, so it is the combination of
// http and a host elsewhere that is refused here.
TEST_F(UpdaterTest, FeedAddressMustBeHttpsOrLocal) {
  UpdaterSettings s = settings();
  s.endpoint = "http://updates.example.com";
  const auto found = Updater(s).check();
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error().message, HasSubstr("neither https nor on this machine"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdaterTest, FeedPathNamesPlatformArchAndVersion) {
  // A 204 answer counts as "no update", which lets the test look at the request alone without
  // preparing a package. Had the updater asked for another path, this reply would not apply.
  server_.reply(feed_path(), {.status = 204});
  UpdaterSettings s = settings();
  s.endpoint = server_.url("/");  // the trailing slash does not double
  const auto found = Updater(s).check();
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].path, feed_path());
  EXPECT_EQ(server_.requests()[0].header("user-agent"), "KavroLauncher/" KAVRO_VERSION);
}

// The feed cannot offer a version at or below the running one, but the install does not rely
// on that: a program no newer than the running one is refused whatever the offer says.
TEST_F(UpdaterTest, InstallRefusesAProgramNoNewerThanTheRunningOne) {
  // Covers both sides of the limit: a lower version and the equal one. With a build at 0.1.3 these
  // would be 0.1.2 and 0.1.3.
  for (const std::string& version : {older_version(), std::string(KAVRO_VERSION)}) {
    const std::string program = with_version(new_program_, version);
    // sign() names newer_version() in the trusted comment whatever the program's marker says, so
    // here the comment claims more than the program is.
    const std::string signature = sign(program);
    server_.reply("/package", {.body = program});
    // Made by hand, because check() gives no offer for such versions. Its version equals the
    // program's marker, so a mismatch between the two cannot be the cause of the refusal.
    const Update offer{.version = version,
                       .current_version = KAVRO_VERSION,
                       .notes = std::nullopt,
                       .date = std::nullopt,
                       .url = server_.url("/package"),
                       .signature = test_support::base64(signature)};
    const auto installed = Updater(settings()).download_and_install(offer);
    ASSERT_FALSE(installed) << version;
    EXPECT_THAT(installed.error().message, HasSubstr("which is not newer than the running"));
    expect_untouched();
  }
}

TEST(ElfIdentityTest, ReadsClassByteOrderAndMachineOfPrograms) {
  const auto running = running_elf_identity();
  ASSERT_TRUE(running) << running.error().message;
  const std::string program = slurp(KAVRO_UPDATE_STAND_IN);
  EXPECT_EQ(read_elf_identity(program), *running);
  const auto foreign = read_elf_identity(with_machine(program, foreign_machine()));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->machine, foreign_machine());

  std::string object = program;  // a relocatable object is no program
  // e_type is two bytes wide. In a little-endian file, writing ET_REL (1) to the first and 0 to
  // the second gives 0x0001, whatever type was there before.
  object[offsetof(Elf64_Ehdr, e_type)] = ET_REL;
  object[offsetof(Elf64_Ehdr, e_type) + 1] = 0;
  // Besides the object: no bytes at all, the bare four-byte magic, a cut inside the 64-byte
  // header, and a whole program pushed back ten bytes by a script line, so that the magic is no
  // longer at the start.
  for (const std::string& not_one :
       {std::string(),
        std::string("\x7f"
                    "ELF"),
        program.substr(0, 40), object, std::string("#!/bin/sh\n") + program}) {
    EXPECT_FALSE(read_elf_identity(not_one)) << not_one.size();
  }
}

// The stand-in's ELF header and program headers, edited in place; it is a program of this
// machine, so its fields are in this machine's byte order.
struct ElfEdit {
  // Held by value, so each ElfEdit works on its own copy and no edit carries over into another
  // case.
  std::string bytes;

  // Copies the header out because a string's buffer promises no alignment for Elf64_Ehdr. The
  // bytes must hold at least a whole header; nothing here checks that.
  Elf64_Ehdr header() const {
    Elf64_Ehdr h{};
    std::memcpy(&h, bytes.data(), sizeof h);
    return h;
  }
  // Returns the object so that edits can be chained. The parameter is a plain function pointer, so
  // only lambdas without captures fit.
  ElfEdit& set_header(void (*edit)(Elf64_Ehdr&)) {
    Elf64_Ehdr h = header();
    edit(h);
    std::memcpy(bytes.data(), &h, sizeof h);
    return *this;
  }
  // Follows e_phoff and e_phnum as they stand, so it may be used only while they describe a table
  // inside the bytes. Edits that spoil these two fields have to come last in a chain.
  std::vector<Elf64_Phdr> segments() const {
    const Elf64_Ehdr h = header();
    std::vector<Elf64_Phdr> all(h.e_phnum);
    std::memcpy(all.data(), bytes.data() + h.e_phoff, all.size() * sizeof(Elf64_Phdr));
    return all;
  }
  // Writes the whole table back to where it was read, so the file's size and all its offsets stay
  // the same.
  ElfEdit& each_segment(void (*edit)(Elf64_Phdr&)) {
    std::vector<Elf64_Phdr> all = segments();
    for (Elf64_Phdr& p : all) edit(p);
    std::memcpy(bytes.data() + header().e_phoff, all.data(), all.size() * sizeof(Elf64_Phdr));
    return *this;
  }
};

// A marker of full size: prefix, version, then NULs up to kVersionMarkerSize, the same layout that
// with_version() writes. A version too long for the room would be cut off by the resize.
std::string marker_text(std::string_view version) {
  std::string text = std::string(kVersionMarkerPrefix) + std::string(version);
  text.resize(kVersionMarkerSize, '\0');
  return text;
}

// What the system cannot start, or what does not say once which version it is, never replaces
// the launcher, however well it is signed.
TEST(CheckUpdateProgram, RefusesWhatTheSystemCannotStart) {
  const auto machine = running_elf_identity();
  ASSERT_TRUE(machine) << machine.error().message;
  ASSERT_EQ(machine->elf_class, ELFCLASS64) << "the edits below are written for 64-bit programs";
  const std::string good = test_support::stand_in(newer_version());
  // The unedited program has to pass first; otherwise the refusals below would prove nothing about
  // the edits.
  ASSERT_TRUE(check_update_program(good, newer_version(), KAVRO_VERSION, *machine));
  const auto edit = [&] { return ElfEdit{good}; };
  const std::size_t marker = find_version_markers(good).at(0).offset;
  // Where the last loadable segment's bytes end.
  std::size_t loaded_end = 0;
  // Takes the highest end, not the last entry's. With segments at 0 of 0x500 bytes and at 0x1000
  // of 0x200, loaded_end is 0x1200, and a cut to 0x11ff bytes loses one loaded byte. Cutting from
  // the file's end instead might remove only bytes that no segment loads.
  for (const Elf64_Phdr& p : edit().segments()) {
    if (p.p_type == PT_LOAD)
      loaded_end = std::max<std::size_t>(loaded_end, p.p_offset + p.p_filesz);
  }

  // Each entry holds a complete program with one defect and the part of the refusal that names it.
  // The versions in the markers are otherwise right, so the file's structure decides.
  const struct {
    std::string name;
    std::string program;
    std::string message;
  } kCases[] = {
      {"shared library", with_version(slurp(KAVRO_UPDATE_STAND_IN_LIBRARY), newer_version()),
       "a shared library or a program without an interpreter"},
      {"position-independent program without its interpreter",
       edit()
           .set_header([](Elf64_Ehdr& h) { h.e_type = ET_DYN; })
           .each_segment([](Elf64_Phdr& p) {
             // Loaders skip PT_NULL entries, so the interpreter vanishes without the table being
             // resized. ET_DYN is the type of shared libraries and position-independent programs
             // alike, and without an interpreter nothing tells this one from a library.
             if (p.p_type == PT_INTERP) p.p_type = PT_NULL;
           })
           .bytes,
       "a shared library or a program without an interpreter"},
      {"64-byte ELF header with a marker", good.substr(0, 64) + marker_text(newer_version()),
       "program headers are missing or outside the file"},
      {"relocatable object", edit().set_header([](Elf64_Ehdr& h) { h.e_type = ET_REL; }).bytes,
       "the update is not a program"},
      {"core file", edit().set_header([](Elf64_Ehdr& h) { h.e_type = ET_CORE; }).bytes,
       "the update is not a program"},
      {"unknown ELF version",
       edit().set_header([](Elf64_Ehdr& h) { h.e_ident[EI_VERSION] = EV_NONE; }).bytes,
       "its ELF version is unknown"},
      {"no program headers", edit().set_header([](Elf64_Ehdr& h) { h.e_phnum = 0; }).bytes,
       "program headers are missing"},
      {"program headers of the wrong size",
       edit().set_header([](Elf64_Ehdr& h) { h.e_phentsize = sizeof(Elf32_Phdr); }).bytes,
       "program headers are missing or outside the file"},
      {"program headers past the end",
       edit().set_header([](Elf64_Ehdr& h) { h.e_phoff = 1ull << 40; }).bytes,
       "program headers are missing or outside the file"},
      {"cut short by one byte of its loaded bytes", good.substr(0, loaded_end - 1),
       "a loadable segment lies outside the file"},
      {"no loadable segments",
       edit()
           .each_segment([](Elf64_Phdr& p) {
             // Retyping the entries keeps their number and place, so the header checks still pass
             // and only the lack of anything to load remains.
             if (p.p_type == PT_LOAD) p.p_type = PT_NOTE;
           })
           .bytes,
       "it has no loadable segments"},
      {"no entry point", edit().set_header([](Elf64_Ehdr& h) { h.e_entry = 0; }).bytes,
       "its entry point is not in its executable code"},
      {"entry point outside executable code",
       edit().each_segment([](Elf64_Phdr& p) { p.p_flags &= ~PF_X; }).bytes,
       "its entry point is not in its executable code"},
      {"other byte order",
       edit()
           .set_header([](Elf64_Ehdr& h) {
             // Type and machine are swapped along with the byte-order flag so that they still read
             // correctly in the order now claimed. Without the swap, a type of 2 would read as
             // 0x0200 and the file could be refused as no program at all, not for its byte order.
             h.e_ident[EI_DATA] = h.e_ident[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
             h.e_type = __builtin_bswap16(h.e_type);
             h.e_machine = __builtin_bswap16(h.e_machine);
           })
           .bytes,
       "a program for another kind of machine"},
      {"two markers naming the same version", good + marker_text(newer_version()),
       "carries 2 version markers"},
      {"two markers naming different versions", good + marker_text(older_version()),
       "carries 2 version markers"},
      {"the one marker outside the loaded bytes",
       [&] {
         // Breaks the original marker and appends a fresh one at the end of the file, past every
         // loadable segment. The scan still counts exactly one, so only its position can be the
         // reason for the refusal.
         std::string moved = good;
         moved[marker] = 'X';
         return moved + marker_text(newer_version());
       }(),
       "the update's version marker is not in the bytes the program loads"},
  };
  for (const auto& c : kCases) {
    const auto checked = check_update_program(c.program, newer_version(), KAVRO_VERSION, *machine);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_THAT(checked.error().message, HasSubstr(c.message)) << c.name;
  }
}

TEST(MinisignKeyTest, ReadsTheKeyFileOrItsKeyLineAndRefusesJunk) {
  kavro::test_support::TempFolder folder;
  const auto pair = MinisignPair::make(folder.path(), "k");
  // The setting is the whole two-line .pub file in base64. Its second line is 56 characters and a
  // newline, and a file of 112 to 114 bytes encodes to 38 groups of 4, or 152 characters.
  EXPECT_EQ(pair.public_base64.size(), 152u);
  const auto key = read_minisign_key(pair.public_base64);
  ASSERT_TRUE(key) << key.error().message;
  // The key line's 56 base64 characters decode to 42 bytes: a 2-byte algorithm tag, the 8-byte key
  // id and the 32-byte Ed25519 key.
  EXPECT_EQ(key->key_id.size(), 8u);
  EXPECT_EQ(key->key.size(), 32u);

  const std::string file = slurp(folder.path() / "k.pub");
  // Skips the comment line and takes the key line without its newline, the other form in which a
  // key may be given.
  const std::string line = file.substr(file.find('\n') + 1, 56);
  const auto from_line = read_minisign_key(line);
  ASSERT_TRUE(from_line);
  EXPECT_EQ(from_line->key, key->key);

  // Among these are text outside the base64 alphabet, well-formed base64 of only 5 bytes where a
  // key needs 42, and an encoded comment line with no key line after it.
  for (const std::string& junk :
       std::vector<std::string>{"", "not base64!", "aGVsbG8=", base64("untrusted comment: x\n")}) {
    EXPECT_FALSE(read_minisign_key(junk)) << junk;
  }
}

TEST(CompareVersionsTest, FollowsSemanticVersionPrecedence) {
  struct Case {
    std::string_view a, b;
    // Empty when either side is not a usable semantic version, which is distinct from 0, the
    // answer for equal precedence.
    std::optional<int> order;
  };
  // Numbers compare as numbers, so 0.1.10 is above 0.1.9, and build metadata does not count. A
  // pre-release is below its release, a longer one is above its own prefix, and numeric parts are
  // below alphabetic ones. The refused forms lack a number, have a leading zero, a "v" or an empty
  // pre-release, or hold a number too large for 64 bits, which must not wrap around into a valid
  // version.
  for (const Case& c : std::initializer_list<Case>{
           {"0.2.0", "0.1.3", 1},
           {"0.1.10", "0.1.9", 1},
           {"1.0.0", "1.0.0", 0},
           {"1.0.0+build.7", "1.0.0", 0},
           {"1.0.0-rc.1", "1.0.0", -1},
           {"1.0.0-alpha", "1.0.0-alpha.1", -1},
           {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
           {"1.0.0-beta.11", "1.0.0-beta.2", 1},
           {"1.0", "1.0.0", std::nullopt},
           {"01.0.0", "1.0.0", std::nullopt},
           {"v1.0.0", "1.0.0", std::nullopt},
           {"1.0.0-", "1.0.0", std::nullopt},
           {"1.0.0-01", "1.0.0", std::nullopt},
           {"99999999999999999999.0.0", "1.0.0", std::nullopt},
       }) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace kavro::host
