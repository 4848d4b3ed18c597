/*
 * Turns install failures, I/O failures and plain texts into the command error record.
 * from_install_error takes the message from the engine and the kind from the failure's variant.
 * For source and fetch failures it also searches the text, and for I/O failures it asks
 * is_disk_full.
 */
#include "launcher/commands/cmd_error.h"

#include <cerrno>
#include <utility>

namespace kavro::commands {

namespace {

// The first of the fixed texts found decides; the order matters when several are present.
std::optional<CmdErrorKind> classify_broker_text(std::string_view text) {
  // "could not reach x: campaign_closed" holds two of the texts and must give kCampaignStopped, so
  // the test for "could not reach" comes last.
  if (text.find("campaign_closed") != std::string_view::npos) return CmdErrorKind::kCampaignStopped;
  if (text.find("privacy_notice_not_shown") != std::string_view::npos) {
    return CmdErrorKind::kNoticeChanged;
  }
  if (text.find("could not reach") != std::string_view::npos) return CmdErrorKind::kUnreachable;
  return std::nullopt;
}

}  // namespace

bool is_disk_full(const IoError& error) {
  // A nonzero system code decides alone; the kind counts only for errors made without one.
  if (error.code != 0) return error.code == ENOSPC || error.code == EDQUOT;
  return error.kind == IoKind::kStorageFull || error.kind == IoKind::kQuotaExceeded;
}

CmdError from_install_error(install::InstallError error) {
  using Kind = install::InstallError::Kind;
  CmdError out{install::install_error_message(error), std::nullopt};
  switch (error.kind) {
    case Kind::kRelease:
    case Kind::kManifest:
    case Kind::kChunk:
      out.kind = CmdErrorKind::kVerifyFailed;
      break;
    case Kind::kSource:
    case Kind::kFetch:
      out.kind = classify_broker_text(error.text);
      break;
    case Kind::kIo:
      if (is_disk_full(error.io)) out.kind = CmdErrorKind::kDiskFull;
      break;
    case Kind::kCancelled:
      out.kind = CmdErrorKind::kCancelled;
      break;
  }
  return out;
}

CmdError from_io_error(const IoError& error) {
  return CmdError{error.text(), std::nullopt};
}

CmdError from_message(std::string text) {
  return CmdError{std::move(text), std::nullopt};
}

}  // namespace kavro::commands
