#include "core/common/io_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kavro {

std::string_view kind_description(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound:
      return "entity not found";
    case IoKind::PermissionDenied:
      return "permission denied";
    case IoKind::ConnectionRefused:
      return "connection refused";
    case IoKind::ConnectionReset:
      return "connection reset";
    case IoKind::HostUnreachable:
      return "host unreachable";
    case IoKind::NetworkUnreachable:
      return "network unreachable";
    case IoKind::ConnectionAborted:
      return "connection aborted";
    case IoKind::NotConnected:
      return "not connected";
    case IoKind::AddrInUse:
      return "address in use";
    case IoKind::AddrNotAvailable:
      return "address not available";
    case IoKind::NetworkDown:
      return "network down";
    case IoKind::BrokenPipe:
      return "broken pipe";
    case IoKind::AlreadyExists:
      return "entity already exists";
    case IoKind::WouldBlock:
      return "operation would block";
    case IoKind::NotADirectory:
      return "not a directory";
    case IoKind::IsADirectory:
      return "is a directory";
    case IoKind::DirectoryNotEmpty:
      return "directory not empty";
    case IoKind::ReadOnlyFilesystem:
      return "read-only filesystem or storage medium";
    case IoKind::FilesystemLoop:
      return "filesystem loop or indirection limit (e.g. symlink loop)";
    case IoKind::StaleNetworkFileHandle:
      return "stale network file handle";
    case IoKind::InvalidInput:
      return "invalid input parameter";
    case IoKind::InvalidData:
      return "invalid data";
    case IoKind::TimedOut:
      return "timed out";
    case IoKind::WriteZero:
      return "write zero";
    case IoKind::StorageFull:
      return "no storage space";
    case IoKind::NotSeekable:
      return "seek on unseekable file";
    case IoKind::QuotaExceeded:
      return "quota exceeded";
    case IoKind::FileTooLarge:
      return "file too large";
    case IoKind::ResourceBusy:
      return "resource busy";
    case IoKind::ExecutableFileBusy:
      return "executable file busy";
    case IoKind::Deadlock:
      return "deadlock";
    case IoKind::CrossesDevices:
      return "cross-device link or rename";
    case IoKind::TooManyLinks:
      return "too many links";
    case IoKind::InvalidFilename:
      return "invalid filename";
    case IoKind::ArgumentListTooLong:
      return "argument list too long";
    case IoKind::Interrupted:
      return "operation interrupted";
    case IoKind::Unsupported:
      return "unsupported";
    case IoKind::UnexpectedEof:
      return "unexpected end of file";
    case IoKind::OutOfMemory:
      return "out of memory";
    case IoKind::InProgress:
      return "in progress";
    case IoKind::Other:
      return "other error";
    case IoKind::Uncategorized:
      return "uncategorized error";
  }
  return "other error";
}

IoKind kind_from_errno(int code) {
  switch (code) {
    case E2BIG:
      return IoKind::ArgumentListTooLong;
    case EADDRINUSE:
      return IoKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoKind::AddrNotAvailable;
    case EBUSY:
      return IoKind::ResourceBusy;
    case ECONNABORTED:
      return IoKind::ConnectionAborted;
    case ECONNREFUSED:
      return IoKind::ConnectionRefused;
    case ECONNRESET:
      return IoKind::ConnectionReset;
    case EDEADLK:
      return IoKind::Deadlock;
    case EDQUOT:
      return IoKind::QuotaExceeded;
    case EEXIST:
      return IoKind::AlreadyExists;
    case EFBIG:
      return IoKind::FileTooLarge;
    case EHOSTUNREACH:
      return IoKind::HostUnreachable;
    case EINTR:
      return IoKind::Interrupted;
    case EINVAL:
      return IoKind::InvalidInput;
    case EISDIR:
      return IoKind::IsADirectory;
    case ELOOP:
      return IoKind::FilesystemLoop;
    case ENOENT:
      return IoKind::NotFound;
    case ENOMEM:
      return IoKind::OutOfMemory;
    case ENOSPC:
      return IoKind::StorageFull;
    case ENOSYS:
      return IoKind::Unsupported;
    case EMLINK:
      return IoKind::TooManyLinks;
    case ENAMETOOLONG:
      return IoKind::InvalidFilename;
    case ENETDOWN:
      return IoKind::NetworkDown;
    case ENETUNREACH:
      return IoKind::NetworkUnreachable;
    case ENOTCONN:
      return IoKind::NotConnected;
    case ENOTDIR:
      return IoKind::NotADirectory;
    case ENOTEMPTY:
      return IoKind::DirectoryNotEmpty;
    case EPIPE:
      return IoKind::BrokenPipe;
    case EROFS:
      return IoKind::ReadOnlyFilesystem;
    case ESPIPE:
      return IoKind::NotSeekable;
    case ESTALE:
      return IoKind::StaleNetworkFileHandle;
    case ETIMEDOUT:
      return IoKind::TimedOut;
    case ETXTBSY:
      return IoKind::ExecutableFileBusy;
    case EXDEV:
      return IoKind::CrossesDevices;
    case EACCES:
    case EPERM:
      return IoKind::PermissionDenied;
    case EAGAIN:
      return IoKind::WouldBlock;
    case EINPROGRESS:
      return IoKind::InProgress;
    default:
      return IoKind::Uncategorized;
  }
}

IoError IoError::from_errno(int code) {
  return IoError{code, kind_from_errno(code), std::strerror(code)};
}

IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return custom(IoKind::Other, ec.message());
}

IoError IoError::custom(IoKind kind, std::string message) {
  return IoError{0, kind, std::move(message)};
}

std::string IoError::text() const {
  if (code != 0) return fmt::format("{} (os error {})", message, code);
  return message;
}

}  // namespace kavro
