/*
 * Sends and receives hub frames over one blocking TCP socket. Outgoing payloads are encoded into a
 * reusable buffer and written in full. Incoming bytes pass through a read buffer that may hold the
 * start of later frames, so `read` looks there before it polls the socket, then hands over to
 * `read_frame`. A peer that goes away while a frame is being read is reported as Closed, while
 * stalls and other failures come back as errors.
 */
#include "hub/direct_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hub/sockets.hpp"

namespace quon::hub::direct {

namespace {

// Payloads are read in steps that at most double what has arrived, so a
// length field alone never makes a large allocation.
constexpr size_t FIRST_PAYLOAD_STEP = size_t{1} << 20;

bool ends_connection(const Error& e) {
  return e.is_io(infra::ErrorKind::UnexpectedEof) || e.is_io(infra::ErrorKind::ConnectionReset);
}

Error stalled(std::string_view what) {
  return Error::io(infra::ErrorKind::TimedOut, fmt::format("timed out: the peer made no progress {}", what));
}

}  // namespace

DirectSocketConn::DirectSocketConn(int fd, bool check_serials)
    : state_(ConnState::fresh(std::string(), check_serials)), fd_(fd), buf_(new uint8_t[READ_BUFFER_SIZE]) {
  // With these limits set, a blocked recv or send gives up with EAGAIN, which the loops below
  // report as a stall.
  net::set_io_timeouts(fd_, READ_STALL_TIMEOUT, WRITE_STALL_TIMEOUT);
}

DirectSocketConn::~DirectSocketConn() {
  if (fd_ >= 0) ::close(fd_);
}

// The read buffer moves together with its positions, so bytes already taken from the socket are
// not lost. The source is left with descriptor -1, which keeps its destructor from closing the
// socket, and with nothing buffered.
DirectSocketConn::DirectSocketConn(DirectSocketConn&& o) noexcept
    : state_(std::move(o.state_)),
      fd_(std::exchange(o.fd_, -1)),
      buf_(std::move(o.buf_)),
      pos_(std::exchange(o.pos_, 0)),
      end_(std::exchange(o.end_, 0)),
      out_(std::move(o.out_)) {}

DirectSocketConn& DirectSocketConn::operator=(DirectSocketConn&& o) noexcept {
  // Without this test, self-assignment would close the very socket it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    state_ = std::move(o.state_);
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    pos_ = std::exchange(o.pos_, 0);
    end_ = std::exchange(o.end_, 0);
    out_ = std::move(o.out_);
  }
  return *this;
}

void DirectSocketConn::set_stall_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) {
  net::set_io_timeouts(fd_, read, write);
}

void DirectSocketConn::handle_hello(const HelloMsg& hello) { state_.name = hello.key.pretty(); }

Result<void> DirectSocketConn::send_close() { return safe_write_all(close_frame()); }

void DirectSocketConn::shutdown() { (void)::shutdown(fd_, SHUT_RDWR); }

Result<void> DirectSocketConn::send(std::span<const uint8_t> payload) {
  out_.clear();
  // The frame is complete before the first byte is written, so an encoding failure puts nothing on
  // the wire.
  if (auto r = state_.encode_into(payload, out_); !r) return r;
  auto r = safe_write_all(out_);
  // Keep a small buffer between sends, not the largest frame ever sent.
  if (out_.capacity() > FIRST_PAYLOAD_STEP) std::vector<uint8_t>().swap(out_);
  return r;
}

Result<void> DirectSocketConn::safe_write_all(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
    // which by default ends the process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(stalled("reading what we sent"));
      return std::unexpected(Error::io(infra::Error::last_os_error()));
    }
    if (n == 0) return std::unexpected(Error::io(infra::ErrorKind::WriteZero, "write returned 0"));
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> DirectSocketConn::safe_read_exact(std::span<uint8_t> out, std::optional<Clock::time_point> deadline) {
  size_t got = std::min(buffered(), out.size());
  std::memcpy(out.data(), buf_.get() + pos_, got);
  pos_ += got;
  while (got < out.size()) {
    if (deadline) {
      pollfd pfd{fd_, POLLIN, 0};
      // The time left is worked out afresh on each pass, so interrupted or partial reads do not
      // extend the deadline. Once it has passed, the wait is 0 and only data already there is
      // accepted.
      const auto left = std::chrono::duration_cast<Duration>(*deadline - Clock::now());
      const int rc = ::poll(&pfd, 1, poll_timeout_ms(std::max(left, Duration::zero())));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error::io(infra::Error::last_os_error()));
      }
      if (rc == 0) return std::unexpected(Error::io(infra::ErrorKind::TimedOut, "timed out waiting for data"));
    }
    const size_t want = out.size() - got;
    ssize_t n;
    // Reaching the loop means the buffer has been used up, so refilling it overwrites nothing
    // unread. Large remainders go straight to the caller's memory and skip a copy.
    if (want >= READ_BUFFER_SIZE) {
      n = ::recv(fd_, out.data() + got, want, 0);
      if (n > 0) got += static_cast<size_t>(n);
    } else {
      n = ::recv(fd_, buf_.get(), READ_BUFFER_SIZE, 0);
      if (n > 0) {
        pos_ = 0;
        end_ = static_cast<size_t>(n);
        // The read may bring in more than was asked for. If 24 bytes are wanted and 100 arrive, 24
        // are copied and the other 76 stay buffered for the next call.
        const size_t take = std::min(end_, want);
        std::memcpy(out.data() + got, buf_.get(), take);
        pos_ = take;
        got += take;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(stalled("sending the rest of its data"));
      return std::unexpected(Error::io(infra::Error::last_os_error()));
    }
    if (n == 0) return std::unexpected(Error::io(infra::ErrorKind::UnexpectedEof, "unexpected eof"));
  }
  return {};
}

Result<ReadResult> DirectSocketConn::read(std::optional<Duration> timeout) {
  // Poll knows nothing of bytes already in the buffer, so polling with some held could wait while
  // a whole frame is at hand. The timeout covers only this wait, not the rest of the frame.
  if (buffered() == 0) {
    pollfd pfd{fd_, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, poll_timeout_ms(timeout));
    if (rc < 0) {
      if (errno == EINTR) return ReadResult::no_data();
      return std::unexpected(Error::from_errno(errno));
    }
    if (rc == 0) return ReadResult::no_data();
  }
  return read_frame();
}

Result<ReadResult> DirectSocketConn::read_frame() {
  std::array<uint8_t, FRAME_HEADER_LEN> raw;
  if (auto r = safe_read_exact(raw); !r) {
    if (ends_connection(r.error())) return ReadResult::closed();
    return std::unexpected(std::move(r.error()));
  }
  const FrameHeader header = FrameHeader::parse(raw);
  // The close frame is recognised before validation, so its special serial never reaches the
  // serial check.
  if (header.is_close()) return ReadResult::closed();
  QUON_TRY(state_.validate_header(header));

  std::vector<uint8_t> payload;
  size_t have = 0;
  while (have < header.len) {
    // A 100-byte payload is read in one step. One of 4 MiB + 3 grows through 1, 2 and 4 MiB to its
    // full length, each step reading only the new part. A length of 0 skips the loop and yields an
    // empty message.
    const size_t step = std::min<size_t>(header.len, std::max(have * 2, FIRST_PAYLOAD_STEP));
    payload.resize(step);
    if (auto r = safe_read_exact(std::span(payload).subspan(have)); !r) {
      if (ends_connection(r.error())) return ReadResult::closed();
      return std::unexpected(std::move(r.error()));
    }
    have = step;
  }
  return ReadResult::data(std::move(payload));
}

}  // namespace quon::hub::direct
