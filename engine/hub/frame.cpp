/*
 * Packs payloads into frames and checks the frames that come in. Sending goes through
 * encode_into(), which stamps the header with next_serial and the owner's pid; receiving goes
 * through decode(), which parses the header, has validate_header() match it against the count kept
 * for that sender, and returns the rest. Both directions change the ConnState, so frames must be
 * passed in the order they travel.
 */
#include "hub/frame.hpp"

#include <unistd.h>

#include <cstring>
#include <limits>

#include "infra/log.hpp"

namespace quon::hub {

namespace {

constexpr std::string_view FRAME_LOG_TARGET = "quon_hub::tunnel::protocol";

// Assembling the value byte by byte makes it independent of the host's byte order and of the
// pointer's alignment. The casts come before the shifts because a plain uint8_t would be promoted
// to a signed int.
uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

FrameHeader FrameHeader::parse(std::span<const uint8_t, FRAME_HEADER_LEN> b) {
  return FrameHeader{load_le32(b.data()), load_le32(b.data() + 4), load_le32(b.data() + 8)};
}

std::array<uint8_t, FRAME_HEADER_LEN> FrameHeader::bytes() const {
  std::array<uint8_t, FRAME_HEADER_LEN> out;
  store_le32(out.data(), len);
  store_le32(out.data() + 4, serial);
  store_le32(out.data() + 8, pid);
  return out;
}

uint32_t current_pid() { return static_cast<uint32_t>(::getpid()); }

std::array<uint8_t, FRAME_HEADER_LEN> close_frame() { return FrameHeader{0, CLOSE_SERIAL, current_pid()}.bytes(); }

ConnState ConnState::fresh(std::string name, bool check_serials) {
  ConnState s;
  s.name = std::move(name);
  s.owner_pid = current_pid();
  s.check_serials = check_serials;
  return s;
}

Result<void> ConnState::encode_into(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  // Asked anew on each call: a fork copies owner_pid into the child, and only the live pid reveals
  // the difference.
  const uint32_t now = current_pid();
  if (now != owner_pid) {
    return std::unexpected(Error::other(fmt::format("Sending from another pid! orig={} now={}", owner_pid, now)));
  }
  // Must precede the narrowing cast below, which would turn a size of 2^32 into len 0.
  if (payload.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(
        Error::other(fmt::format("conn {}: payload of {} bytes does not fit in a frame", name, payload.size())));
  }
  const auto header = FrameHeader{static_cast<uint32_t>(payload.size()), next_serial, owner_pid}.bytes();
  out.reserve(out.size() + FRAME_HEADER_LEN + payload.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  // Advances only once the frame is in the buffer, so a refused payload leaves no gap in the
  // serials.
  ++next_serial;
  return {};
}

Result<std::vector<uint8_t>> ConnState::encode(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  QUON_TRY(encode_into(payload, out));
  return out;
}

Result<void> ConnState::validate_header(const FrameHeader& header) {
  std::pair<uint32_t, uint32_t>* peer = nullptr;
  for (auto& p : peers) {
    if (p.first == header.pid) {
      peer = &p;
      break;
    }
  }
  if (peer == nullptr) {
    // The cap bounds both the memory for peers and the linear search above, which runs for each
    // frame.
    if (peers.size() >= MAX_PEER_PIDS) {
      return std::unexpected(Error::other(
          fmt::format("conn {}: frames from more than {} sender pids (new pid {})", name, MAX_PEER_PIDS, header.pid)));
    }
    // The first sender is expected and goes unlogged; only later pids are reported.
    if (!peers.empty()) QUON_LOG_INFO(FRAME_LOG_TARGET, "conn {}: new peer pid {}", name, header.pid);
    // Seeding the entry with the header's own serial makes the check below pass for a sender's
    // first frame.
    peer = &peers.emplace_back(header.pid, header.serial);
  }
  if (check_serials && peer->second != header.serial) {
    return std::unexpected(Error::other(fmt::format("Serial mismatch: expected {}, got {} (len={}) conn={} pid={}",
                                                    peer->second, header.serial, header.len, name, header.pid)));
  }
  // Counts on from the expected serial, not the received one. A mismatch has already returned when
  // serials are checked, so a rejected frame leaves the count alone.
  peer->second += 1;
  return {};
}

Result<std::span<const uint8_t>> ConnState::decode(std::span<const uint8_t> frame) {
  // first<FRAME_HEADER_LEN>() requires at least that many bytes, so the size is checked before it.
  if (frame.size() < FRAME_HEADER_LEN) {
    return std::unexpected(Error::encoding(infra::Error::unexpected_eof(
        fmt::format("frame of {} bytes is shorter than its {}-byte header", frame.size(), FRAME_HEADER_LEN))));
  }
  const auto header = FrameHeader::parse(frame.first<FRAME_HEADER_LEN>());
  QUON_TRY(validate_header(header));
  // A view into the caller's buffer, valid only as long as that buffer; a frame of exactly 12
  // bytes yields an empty payload.
  return frame.subspan(FRAME_HEADER_LEN);
}

}  // namespace quon::hub
