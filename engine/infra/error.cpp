/*
 * Builds Error values from errno numbers and names their kinds. A system failure goes through
 * from_errno, which derives both the kind and the text from the number and keeps the number
 * itself. Contexts are folded into the message string, so kind and errno stay the same however
 * many are added.
 */
#include "infra/error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "infra/errno_text.hpp"

namespace quon::infra {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::AlreadyExists: return "entity already exists";
    case ErrorKind::InvalidInput: return "invalid input parameter";
    case ErrorKind::InvalidData: return "invalid data";
    case ErrorKind::UnexpectedEof: return "unexpected end of file";
    case ErrorKind::Interrupted: return "operation interrupted";
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::WouldBlock: return "operation would block";
    case ErrorKind::BrokenPipe: return "broken pipe";
    case ErrorKind::NotConnected: return "not connected";
    case ErrorKind::ConnectionRefused: return "connection refused";
    case ErrorKind::ConnectionReset: return "connection reset";
    case ErrorKind::WriteZero: return "write zero";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::Other: return "other error";
  }
  // Reached only by a value that is no enumerator. With no default label in the switch, a compiler
  // can warn when a new kind lacks a name.
  return "other error";
}

ErrorKind error_kind_from_errno(int os_code) {
  switch (os_code) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EINVAL: return ErrorKind::InvalidInput;
    case EINTR: return ErrorKind::Interrupted;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    // On Linux EWOULDBLOCK is the same number, so a second label for it would not compile.
    case EAGAIN: return ErrorKind::WouldBlock;
    case EPIPE: return ErrorKind::BrokenPipe;
    case ENOTCONN: return ErrorKind::NotConnected;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    default: return ErrorKind::Other;
  }
}

Error Error::from_errno(int os_code, std::string_view what) {
  std::string sys = os_error_text(os_code);
  Error e(error_kind_from_errno(os_code), what.empty() ? sys : fmt::format("{}: {}", what, sys));
  // The constructor leaves os_code_ at 0, which means "no system failure", so it is set
  // afterwards.
  e.os_code_ = os_code;
  return e;
}

// Call this right after the failing call: anything run in between, even to build `what`, may
// overwrite errno.
Error Error::last_os_error(std::string_view what) { return from_errno(errno, what); }

Error Error::context(std::string_view ctx) const& {
  // The copy takes the context through the rvalue overload, leaving this error unchanged.
  Error e = *this;
  return std::move(e).context(ctx);
}

Error Error::context(std::string_view ctx) && {
  message_ = fmt::format("{}: {}", ctx, message_);
  return std::move(*this);
}

}  // namespace quon::infra
