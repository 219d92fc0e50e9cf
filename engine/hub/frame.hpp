// Frames and the per-connection frame state shared by both transports.
//
// Every message travels as one frame: a 12-byte header of three little-endian
// 32-bit numbers, then the payload.
//
//   offset 0  len     payload length in bytes
//   offset 4  serial  the sending connection's frame number: 0 for its first
//                     frame, one more for each further one (wrapping modulo
//                     2^32); 0xFFFFFFFF marks the close frame
//   offset 8  pid     process id of the sender
//
// The close frame is a header alone with len 0, serial 0xFFFFFFFF and the
// sender's pid; a receiver that reads that serial ends the connection.
//
// `ConnState` numbers the frames one connection end sends and checks the
// serials it receives, per sending process: a connection may be read by
// frames of several processes (a sender's first frame is accepted with any
// serial). A connection end belongs to the process that created it: after a
// fork the child cannot send on it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hub/error.hpp"

namespace quon::hub {

inline constexpr size_t FRAME_HEADER_LEN = 12;
inline constexpr uint32_t CLOSE_SERIAL = 0xFFFFFFFF;
// Distinct sender processes one connection end keeps track of. Legitimate
// connections see one or two; more means a garbled or forged stream.
inline constexpr size_t MAX_PEER_PIDS = 256;

struct FrameHeader {
  uint32_t len = 0;
  uint32_t serial = 0;
  uint32_t pid = 0;

  static FrameHeader parse(std::span<const uint8_t, FRAME_HEADER_LEN> bytes);
  std::array<uint8_t, FRAME_HEADER_LEN> bytes() const;
  bool is_close() const { return serial == CLOSE_SERIAL; }
};

// The close frame, sent by the current process.
std::array<uint8_t, FRAME_HEADER_LEN> close_frame();

// The current process id as frames carry it.
uint32_t current_pid();

struct ConnState {
  // Names the connection in log lines and errors: the key's pretty form once
  // the key is known, empty before.
  std::string name;
  // (sender pid, next expected serial), searched linearly.
  std::vector<std::pair<uint32_t, uint32_t>> peers;
  uint32_t next_serial = 0;
  uint32_t owner_pid = 0;
  bool check_serials = true;

  // A fresh state owned by the current process.
  static ConnState fresh(std::string name, bool check_serials);

  // Appends the frame of `payload` to `out`. Fails, with nothing appended, in
  // a process other than the owner ("Sending from another pid! orig={}
  // now={}") and for payloads of 4 GiB or more.
  Result<void> encode_into(std::span<const uint8_t> payload, std::vector<uint8_t>& out);
  Result<std::vector<uint8_t>> encode(std::span<const uint8_t> payload);

  // Checks one received header against `peers` (see the file comment); with
  // `check_serials` off the expected serial still advances by one per frame.
  Result<void> validate_header(const FrameHeader& header);

  // Validates a whole received frame and returns its payload (the bytes after
  // the header; `len` is not compared with their number).
  Result<std::span<const uint8_t>> decode(std::span<const uint8_t> frame);
};

}  // namespace quon::hub
