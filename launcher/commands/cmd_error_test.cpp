/*
 * Checks how install and I/O failures become a CmdError and what JSON that gives. A table takes
 * from_install_error through the variants and compares message and kind. The later tests cover the
 * text that is searched, the written form of the kind, and from_io_error.
 */
#include "launcher/commands/cmd_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kavro::commands {
namespace {

using install::InstallError;

// The message is the full display text including the variant's prefix; the kind is none where the
// tester gets only the words.
struct Case {
  const char* name;
  InstallError error;
  std::string message;
  std::optional<CmdErrorKind> kind;
};

TEST(FromInstallError, MessageAndKindByVariant) {
  // Some rows fix the order of the text search: "campaign_closed" and "privacy_notice_not_shown"
  // each win over "could not reach" in the same text. "Campaign_Closed" with capitals matches
  // nothing. The errno rows take the expected wording from IoError itself, so they don't depend on
  // how the system words it. The storage-full row has no system code, so there the IoKind decides.
  const Case cases[] = {
      {"release", InstallError::release("bad signature"), "release: bad signature",
       CmdErrorKind::kVerifyFailed},
      {"manifest", InstallError::manifest("hash"), "manifest: hash", CmdErrorKind::kVerifyFailed},
      {"chunk", InstallError::chunk("size"), "chunk: size", CmdErrorKind::kVerifyFailed},
      {"fetch 404", InstallError::fetch("chunk abc: HTTP 404"), "fetch: chunk abc: HTTP 404",
       std::nullopt},
      {"closed and unreachable", InstallError::source("could not reach x: campaign_closed"),
       "source: could not reach x: campaign_closed", CmdErrorKind::kCampaignStopped},
      {"closed in other case", InstallError::source("b answered 403 (Campaign_Closed)"),
       "source: b answered 403 (Campaign_Closed)", std::nullopt},
      {"notice before unreachable",
       InstallError::fetch("could not reach: privacy_notice_not_shown"),
       "fetch: could not reach: privacy_notice_not_shown", CmdErrorKind::kNoticeChanged},
      {"unreachable", InstallError::source("could not reach http://b/v1/builds/read: timeout"),
       "source: could not reach http://b/v1/builds/read: timeout", CmdErrorKind::kUnreachable},
      {"io ENOSPC", InstallError::io_error(IoError::from_errno(ENOSPC)),
       "i/o: " + IoError::from_errno(ENOSPC).text(), CmdErrorKind::kDiskFull},
      {"io EDQUOT", InstallError::io_error(IoError::from_errno(EDQUOT)),
       "i/o: " + IoError::from_errno(EDQUOT).text(), CmdErrorKind::kDiskFull},
      {"io EACCES", InstallError::io_error(IoError::from_errno(EACCES)),
       "i/o: " + IoError::from_errno(EACCES).text(), std::nullopt},
      // Code 39 is ENOTEMPTY here, not a full disk.
      {"io code 39", InstallError::io_error(IoError::from_errno(39)),
       "i/o: " + IoError::from_errno(39).text(), std::nullopt},
      {"io storage full without code",
       InstallError::io_error(IoError::custom(IoKind::kStorageFull, "no room")), "i/o: no room",
       CmdErrorKind::kDiskFull},
      {"io other without code", InstallError::io_error(IoError::custom(IoKind::kOther, "odd")),
       "i/o: odd", std::nullopt},
      {"cancelled", InstallError::cancelled(), "cancelled", CmdErrorKind::kCancelled},
  };
  for (const Case& c : cases) {
    // The error is passed by value, so the const case is copied and stays whole for the checks.
    const CmdError e = from_install_error(c.error);
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_EQ(e.kind, c.kind) << c.name;
  }
}

TEST(FromInstallError, PrefixIsNotSearched) {
  // Only the variant's own text decides, never the display prefix.
  EXPECT_EQ(from_install_error(InstallError::source("ok")).kind, std::nullopt);
}

TEST(CmdErrorJson, KindIsNullOrWireName) {
  // Comparing the whole text also fixes the key order, message before kind, as json_fields lists
  // them.
  EXPECT_EQ(json::to_compact(from_message("boom")), R"({"message":"boom","kind":null})");
  EXPECT_EQ(json::to_compact(from_install_error(InstallError::cancelled())),
            R"({"message":"cancelled","kind":"cancelled"})");
  // Names and enumerators are matched by position: kNoticeChanged is the sixth kind and
  // "notice_changed" the sixth name. A new kind has to go in the same place in both lists.
  EXPECT_EQ(json::to_compact(CmdError{"x", CmdErrorKind::kNoticeChanged}),
            R"({"message":"x","kind":"notice_changed"})");
  // The text comes through bare, without the "i/o: " prefix that the same error gets through
  // from_install_error.
  EXPECT_EQ(from_io_error(IoError::from_errno(ENOENT)).message, IoError::from_errno(ENOENT).text());
}

}  // namespace
}  // namespace kavro::commands
