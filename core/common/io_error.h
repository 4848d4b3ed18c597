// One error type for operating-system failures: the error code, its kind and its text. The kind
// descriptions are the short texts that "i/o: {}" messages show.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace kavro {

enum class IoKind {
  kNotFound,
  kPermissionDenied,
  kConnectionRefused,
  kConnectionReset,
  kHostUnreachable,
  kNetworkUnreachable,
  kConnectionAborted,
  kNotConnected,
  kAddrInUse,
  kAddrNotAvailable,
  kNetworkDown,
  kBrokenPipe,
  kAlreadyExists,
  kWouldBlock,
  kNotADirectory,
  kIsADirectory,
  kDirectoryNotEmpty,
  kReadOnlyFilesystem,
  kFilesystemLoop,
  kStaleNetworkFileHandle,
  kInvalidInput,
  kInvalidData,
  kTimedOut,
  kWriteZero,
  kStorageFull,
  kNotSeekable,
  kQuotaExceeded,
  kFileTooLarge,
  kResourceBusy,
  kExecutableFileBusy,
  kDeadlock,
  kCrossesDevices,
  kTooManyLinks,
  kInvalidFilename,
  kArgumentListTooLong,
  kInterrupted,
  kUnsupported,
  kUnexpectedEof,
  kOutOfMemory,
  kInProgress,
  kOther,
  kUncategorized,
};

// "entity not found", "permission denied", ...
std::string_view kind_description(IoKind kind);

IoKind kind_from_errno(int code);

struct [[nodiscard]] IoError {
  int code = 0;  // errno; 0 when the error did not come from the operating system
  IoKind kind = IoKind::kOther;
  std::string message;  // the operating system's text, or the launcher's own

  static IoError from_errno(int code);
  static IoError from_error_code(const std::error_code& ec);
  // An error of the launcher's own, with no operating-system code.
  static IoError custom(IoKind kind, std::string message);

  // "No such file or directory (os error 2)" for an operating-system error, else the message.
  std::string text() const;
};

}  // namespace kavro
