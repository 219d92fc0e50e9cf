// DirectSocketConn: one end of a direct TCP hub connection, on the client or
// the hub side.
//
// Frames (frame.hpp) travel over a blocking socket. Reads go through an
// 8192-byte buffer in front of the socket; once a frame has begun, the rest of
// it is read with blocking reads. A blocking read that makes no progress for
// 60 s (a peer stopped in the middle of a frame), or a blocking write that
// makes none for 10 minutes (a peer that stopped reading), fails with an `Io`
// error of kind TimedOut, so that no peer can hold this end forever. Dropping the connection closes the socket without
// sending anything.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "hub/frame.hpp"
#include "hub/traits.hpp"

namespace quon::hub::direct {

inline constexpr size_t READ_BUFFER_SIZE = 8192;
inline constexpr std::chrono::milliseconds READ_STALL_TIMEOUT{60'000};
inline constexpr std::chrono::milliseconds WRITE_STALL_TIMEOUT{600'000};
// The longest encoded hello a hub accepts and a client sends. Hellos carry a
// key, a connection text and a few bytes of hello data.
inline constexpr uint32_t MAX_HELLO_LEN = 1 << 20;

class DirectSocketConn final : public ClientConn {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes ownership of a connected stream socket. The state is fresh: empty
  // name, owned by the current process, serial 0.
  DirectSocketConn(int fd, bool check_serials);
  ~DirectSocketConn() override;
  DirectSocketConn(DirectSocketConn&& other) noexcept;
  DirectSocketConn& operator=(DirectSocketConn&& other) noexcept;
  DirectSocketConn(const DirectSocketConn&) = delete;
  DirectSocketConn& operator=(const DirectSocketConn&) = delete;

  Result<void> send(std::span<const uint8_t> payload) override;
  // 1. With nothing buffered, wait for the socket to become readable (no
  //    readiness in time, or a signal: NoData; a poll failure: `Errno`).
  // 2. Read the header: end of stream or reset gives Closed.
  // 3. The close serial gives Closed.
  // 4. Validate the header (serial check).
  // 5. Read the payload (end of stream or reset: Closed) and return it.
  Result<ReadResult> read(std::optional<Duration> timeout) override;
  int as_fd() const override { return fd_; }

  // Names the connection after the hello's key.
  void handle_hello(const HelloMsg& hello);
  // Writes the close frame.
  Result<void> send_close();
  // Shuts the socket down both ways, ignoring errors.
  void shutdown();

  // Writes all bytes, repeating interrupted writes; a write of 0 bytes fails
  // with WriteZero "write returned 0".
  Result<void> safe_write_all(std::span<const uint8_t> bytes);
  // Reads exactly `out.size()` bytes through the read buffer, repeating
  // interrupted reads; end of stream first fails with UnexpectedEof
  // "unexpected eof". With a deadline, waiting past it fails with TimedOut.
  Result<void> safe_read_exact(std::span<uint8_t> out, std::optional<Clock::time_point> deadline = std::nullopt);

  // Bytes read from the socket and not yet consumed.
  size_t buffered() const { return end_ - pos_; }
  ConnState& state() { return state_; }
  const ConnState& state() const { return state_; }
  // The longest a blocking read, and a blocking write, may go without progress.
  void set_stall_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write);

 private:
  Result<ReadResult> read_frame();

  ConnState state_;
  int fd_ = -1;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  std::vector<uint8_t> out_;  // frame buffer, reused across sends
};

}  // namespace quon::hub::direct
