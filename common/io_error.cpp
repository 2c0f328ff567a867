/*
 * Maps OS error numbers and std::error_code values to an IoKind, and renders IoError values as
 * text. from_errno keeps the raw number in os_code and leaves the message empty, while custom
 * keeps a message with os_code 0. display tells the two apart by os_code. from_error_code sends
 * the system, generic and Asio system categories through the errno table and every other category
 * through custom.
 */
#include "common/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vonu_dozi_common {

std::string_view kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::ConnectionRefused: return "ConnectionRefused";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::AddrInUse: return "AddrInUse";
    case IoKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::OutOfMemory: return "OutOfMemory";
    case IoKind::NetworkUnreachable: return "NetworkUnreachable";
    case IoKind::HostUnreachable: return "HostUnreachable";
    case IoKind::Other: return "Other";
  }
  // Reached only for a value outside the listed enumerators, such as a cast integer; every named
  // kind returns inside the switch.
  return "Other";
}

IoKind kind_from_errno(int err) {
  switch (err) {
    case EPERM:
    case EACCES: return IoKind::PermissionDenied;
    case ENOENT: return IoKind::NotFound;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    // Only EAGAIN is listed, so an EWOULDBLOCK with a different value falls through to Other.
    case EAGAIN: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    case ENOMEM: return IoKind::OutOfMemory;
    case ENETUNREACH: return IoKind::NetworkUnreachable;
    case EHOSTUNREACH: return IoKind::HostUnreachable;
    // Unlisted numbers such as EBADF become Other; from_errno still keeps the number in os_code,
    // so display shows it.
    default: return IoKind::Other;
  }
}

IoError IoError::from_errno(int err) {
  return IoError{kind_from_errno(err), err, {}};
}

// errno has to be read straight after the failing call, because any libc call in between may
// change it.
IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::custom(IoKind kind, std::string message) {
  return IoError{kind, 0, std::move(message)};
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // Standalone Asio reports OS errors in its own "asio.system" category.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
      std::string_view(ec.category().name()) == "asio.system") {
    // Errors in these categories carry an errno-style value, so they share the errno table and
    // keep their number.
    return from_errno(ec.value());
  }
  // Any other category keeps only its message text and an os_code of 0, so display shows that text
  // alone.
  return custom(IoKind::Other, ec.message());
}

std::string IoError::display() const {
  // A nonzero os_code marks an OS error; on Linux, from_errno(ENOENT) displays "No such file or
  // directory (os error 2)".
  if (os_code != 0) {
    return fmt::format("{} (os error {})", std::strerror(os_code), os_code);
  }
  return message;
}

}  // namespace vonu_dozi_common
