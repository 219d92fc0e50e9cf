#include "hub/error.hpp"

#include <cerrno>
#include <cstring>

namespace quon::hub {

IoKind io_kind_from_errno(int os_code) {
  switch (os_code) {
    case ENOTCONN: return IoKind::NotConnected;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case EPIPE: return IoKind::BrokenPipe;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EAGAIN: return IoKind::WouldBlock;
    case EINTR: return IoKind::Interrupted;
    case EINVAL: return IoKind::InvalidInput;
    default: return IoKind::Other;
  }
}

IoError IoError::from_errno(int os_code) {
  char buf[256];
  const char* text = strerror_r(os_code, buf, sizeof buf);
  return IoError{io_kind_from_errno(os_code), os_code, fmt::format("{} (os error {})", text, os_code)};
}

IoError IoError::last_os_error() { return from_errno(errno); }

Error Error::http(uint16_t status, std::string body) {
  Error e(ErrorKind::Http);
  e.status_ = status;
  e.text_ = std::move(body);
  return e;
}

Error Error::websocket(std::string text) {
  Error e(ErrorKind::WebSocket);
  e.text_ = std::move(text);
  return e;
}

Error Error::tls(std::string text) {
  Error e(ErrorKind::Tls);
  e.text_ = std::move(text);
  return e;
}

Error Error::io(IoError err) {
  Error e(ErrorKind::Io);
  e.io_ = std::move(err);
  return e;
}

Error Error::io(IoKind kind, std::string text) { return io(IoError{kind, 0, std::move(text)}); }

Error Error::io_errno(int os_code) { return io(IoError::from_errno(os_code)); }

Error Error::from_errno(int os_code) {
  Error e(ErrorKind::Errno);
  e.errno_ = os_code;
  return e;
}

Error Error::other(std::string message) {
  Error e(ErrorKind::Other);
  e.chain_.push_back(std::move(message));
  return e;
}

Error Error::encoding(infra::Error err) {
  Error e(ErrorKind::Encoding);
  e.text_ = err.to_string();
  return e;
}

namespace {

std::string errno_text(int code) {
  const char* name = strerrorname_np(code);
  char buf[256];
  const char* desc = strerror_r(code, buf, sizeof buf);
  if (name == nullptr) return fmt::format("{}: {}", code, desc);
  return fmt::format("{}: {}", name, desc);
}

std::string join_chain(const std::vector<std::string>& chain, size_t from) {
  std::string out;
  for (size_t i = from; i < chain.size(); ++i) {
    if (i > from) out += ": ";
    out += chain[i];
  }
  return out;
}

}  // namespace

std::string Error::to_string() const {
  switch (kind_) {
    case ErrorKind::Http: return fmt::format("HTTP {}: {}", status_, text_);
    case ErrorKind::WebSocket: return "WebSocket error: " + text_;
    case ErrorKind::Tls: return "TLS error: " + text_;
    case ErrorKind::Io: return "IO error: " + io_.message;
    case ErrorKind::Errno: return "Errno " + errno_text(errno_);
    case ErrorKind::Other: return join_chain(chain_, 0);
    case ErrorKind::Encoding: return "Ser/de error: " + text_;
  }
  return text_;
}

std::optional<std::string> Error::source() const {
  switch (kind_) {
    case ErrorKind::Http:
    case ErrorKind::WebSocket: return std::nullopt;
    case ErrorKind::Tls:
    case ErrorKind::Encoding: return text_;
    case ErrorKind::Io: return io_.message;
    case ErrorKind::Errno: return errno_text(errno_);
    case ErrorKind::Other:
      if (chain_.size() < 2) return std::nullopt;
      return join_chain(chain_, 1);
  }
  return std::nullopt;
}

int Error::os_code() const {
  if (kind_ == ErrorKind::Io) return io_.os_code;
  if (kind_ == ErrorKind::Errno) return errno_;
  return 0;
}

Error Error::context(std::string_view ctx) const& {
  Error e = *this;
  return std::move(e).context(ctx);
}

Error Error::context(std::string_view ctx) && {
  if (kind_ == ErrorKind::Other) {
    chain_.insert(chain_.begin(), std::string(ctx));
    return std::move(*this);
  }
  // A context over an I/O error shows the I/O error's own text.
  std::string cause = kind_ == ErrorKind::Io ? io_.message : to_string();
  Error e(ErrorKind::Other);
  e.chain_ = {std::string(ctx), std::move(cause)};
  return e;
}

}  // namespace quon::hub
