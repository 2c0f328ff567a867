// An operating-system style I/O error: a kind, the errno it came from (if any)
// and a message. Every module that reports I/O failures carries this value.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace vonu_dozi_common {

enum class IoKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  NetworkUnreachable,
  HostUnreachable,
  Other,
};

// Name of the kind in upper camel case ("PermissionDenied").
std::string_view kind_name(IoKind kind);

// Kind that an errno value stands for (EACCES -> PermissionDenied, ...).
IoKind kind_from_errno(int err);

struct IoError {
  IoKind kind = IoKind::Other;
  int os_code = 0;       // errno, or 0 when the error did not come from the OS
  std::string message;   // text for non-OS errors

  // Error built from an errno value; display reads "<strerror> (os error N)".
  static IoError from_errno(int err);
  // Error from the current errno.
  static IoError last_os_error();
  // Error of a given kind with a fixed message.
  static IoError custom(IoKind kind, std::string message);
  // Error from a std::error_code (as Asio reports them).
  static IoError from_error_code(const std::error_code& ec);

  std::string display() const;
};

}  // namespace vonu_dozi_common
