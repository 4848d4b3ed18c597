/*
 * Turns operating-system error numbers into an error value that holds the number, a portable kind
 * and a readable text. A number passes through the errno table once, when the error is built, and
 * the kind is stored beside it. Errors without a number take their kind and message from the
 * caller and carry code 0. That zero is the mark by which the text method later decides whether to
 * show a number. Kind descriptions are looked up separately and do not appear in that text.
 */
#include "core/common/io_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kavro {

// The views point at string literals, so they stay valid for the whole run and callers may keep
// them. The switch has no default on purpose of coverage: a compiler that checks enum switches can
// then report a new kind that has no text here.
std::string_view kind_description(IoKind kind) {
  switch (kind) {
    case IoKind::kNotFound:
      return "entity not found";
    case IoKind::kPermissionDenied:
      return "permission denied";
    case IoKind::kConnectionRefused:
      return "connection refused";
    case IoKind::kConnectionReset:
      return "connection reset";
    case IoKind::kHostUnreachable:
      return "host unreachable";
    case IoKind::kNetworkUnreachable:
      return "network unreachable";
    case IoKind::kConnectionAborted:
      return "connection aborted";
    case IoKind::kNotConnected:
      return "not connected";
    case IoKind::kAddrInUse:
      return "address in use";
    case IoKind::kAddrNotAvailable:
      return "address not available";
    case IoKind::kNetworkDown:
      return "network down";
    case IoKind::kBrokenPipe:
      return "broken pipe";
    case IoKind::kAlreadyExists:
      return "entity already exists";
    case IoKind::kWouldBlock:
      return "operation would block";
    case IoKind::kNotADirectory:
      return "not a directory";
    case IoKind::kIsADirectory:
      return "is a directory";
    case IoKind::kDirectoryNotEmpty:
      return "directory not empty";
    case IoKind::kReadOnlyFilesystem:
      return "read-only filesystem or storage medium";
    case IoKind::kFilesystemLoop:
      return "filesystem loop or indirection limit (e.g. symlink loop)";
    case IoKind::kStaleNetworkFileHandle:
      return "stale network file handle";
    case IoKind::kInvalidInput:
      return "invalid input parameter";
    case IoKind::kInvalidData:
      return "invalid data";
    case IoKind::kTimedOut:
      return "timed out";
    case IoKind::kWriteZero:
      return "write zero";
    case IoKind::kStorageFull:
      return "no storage space";
    case IoKind::kNotSeekable:
      return "seek on unseekable file";
    case IoKind::kQuotaExceeded:
      return "quota exceeded";
    case IoKind::kFileTooLarge:
      return "file too large";
    case IoKind::kResourceBusy:
      return "resource busy";
    case IoKind::kExecutableFileBusy:
      return "executable file busy";
    case IoKind::kDeadlock:
      return "deadlock";
    case IoKind::kCrossesDevices:
      return "cross-device link or rename";
    case IoKind::kTooManyLinks:
      return "too many links";
    case IoKind::kInvalidFilename:
      return "invalid filename";
    case IoKind::kArgumentListTooLong:
      return "argument list too long";
    case IoKind::kInterrupted:
      return "operation interrupted";
    case IoKind::kUnsupported:
      return "unsupported";
    case IoKind::kUnexpectedEof:
      return "unexpected end of file";
    case IoKind::kOutOfMemory:
      return "out of memory";
    case IoKind::kInProgress:
      return "in progress";
    case IoKind::kOther:
      return "other error";
    case IoKind::kUncategorized:
      return "uncategorized error";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer.
  return "other error";
}

// Several kinds never come from here: kInvalidData, kWriteZero, kUnexpectedEof and kOther have no
// errno in this table, so code that needs them must name them itself, for example through
// custom().
IoKind kind_from_errno(int code) {
  switch (code) {
    case E2BIG:
      return IoKind::kArgumentListTooLong;
    case EADDRINUSE:
      return IoKind::kAddrInUse;
    case EADDRNOTAVAIL:
      return IoKind::kAddrNotAvailable;
    case EBUSY:
      return IoKind::kResourceBusy;
    case ECONNABORTED:
      return IoKind::kConnectionAborted;
    case ECONNREFUSED:
      return IoKind::kConnectionRefused;
    case ECONNRESET:
      return IoKind::kConnectionReset;
    case EDEADLK:
      return IoKind::kDeadlock;
    case EDQUOT:
      return IoKind::kQuotaExceeded;
    case EEXIST:
      return IoKind::kAlreadyExists;
    case EFBIG:
      return IoKind::kFileTooLarge;
    case EHOSTUNREACH:
      return IoKind::kHostUnreachable;
    case EINTR:
      return IoKind::kInterrupted;
    case EINVAL:
      return IoKind::kInvalidInput;
    case EISDIR:
      return IoKind::kIsADirectory;
    case ELOOP:
      return IoKind::kFilesystemLoop;
    case ENOENT:
      return IoKind::kNotFound;
    case ENOMEM:
      return IoKind::kOutOfMemory;
    case ENOSPC:
      return IoKind::kStorageFull;
    case ENOSYS:
      return IoKind::kUnsupported;
    case EMLINK:
      return IoKind::kTooManyLinks;
    case ENAMETOOLONG:
      return IoKind::kInvalidFilename;
    case ENETDOWN:
      return IoKind::kNetworkDown;
    case ENETUNREACH:
      return IoKind::kNetworkUnreachable;
    case ENOTCONN:
      return IoKind::kNotConnected;
    case ENOTDIR:
      return IoKind::kNotADirectory;
    case ENOTEMPTY:
      return IoKind::kDirectoryNotEmpty;
    case EPIPE:
      return IoKind::kBrokenPipe;
    case EROFS:
      return IoKind::kReadOnlyFilesystem;
    case ESPIPE:
      return IoKind::kNotSeekable;
    case ESTALE:
      return IoKind::kStaleNetworkFileHandle;
    case ETIMEDOUT:
      return IoKind::kTimedOut;
    case ETXTBSY:
      return IoKind::kExecutableFileBusy;
    case EXDEV:
      return IoKind::kCrossesDevices;
    // Two numbers share one kind, so a caller that must tell them apart has to look at the stored
    // code.
    case EACCES:
    case EPERM:
      return IoKind::kPermissionDenied;
    // On Linux EWOULDBLOCK is the same number as EAGAIN; a case of its own would be a duplicate
    // label and fail to compile.
    case EAGAIN:
      return IoKind::kWouldBlock;
    case EINPROGRESS:
      return IoKind::kInProgress;
    // Numbers without a case land here, zero and negative ones included. The kind is then vague,
    // but from_errno still keeps the exact number and its text.
    default:
      return IoKind::kUncategorized;
  }
}

// Takes the number as an argument and does not read errno, so callers should pick errno up before
// another call can change it. The strerror text is copied into the message at once, because its
// buffer may be reused by a later call.
IoError IoError::from_errno(int code) {
  return IoError{code, kind_from_errno(code), std::strerror(code)};
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // On POSIX systems both categories number their errors as errno does, so the value can go
  // through the same table. In another category the same number means something else: a 2 there
  // need not be ENOENT.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  // The foreign number is dropped and only its message survives, so text() does not present it as
  // an operating-system error.
  return custom(IoKind::kOther, ec.message());
}

IoError IoError::custom(IoKind kind, std::string message) {
  return IoError{0, kind, std::move(message)};
}

std::string IoError::text() const {
  // The code decides, not the kind: 13 gives "Permission denied (os error 13)" on Linux, while
  // code 0 gives the bare message.
  if (code != 0) return fmt::format("{} (os error {})", message, code);
  return message;
}

}  // namespace kavro
