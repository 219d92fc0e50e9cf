/*
 * Exercises the frame state without any transport: headers and serials are built by hand and fed
 * straight to ConnState. The cases cover numbering and refusals on the sending side, then per-pid
 * serial tracking, the cap on sender pids and payload extraction on the receiving side. Several
 * cases read next_serial or peers directly, to show that a refused call left the state as it was.
 */
#include "hub/frame.hpp"

#include <gtest/gtest.h>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::hub {
namespace {

// Takes len separately from the payload, so a case can build a header that disagrees with the
// bytes behind it.
std::vector<uint8_t> frame(uint32_t len, uint32_t serial, uint32_t pid, std::vector<uint8_t> payload = {}) {
  auto h = FrameHeader{len, serial, pid}.bytes();
  std::vector<uint8_t> out(h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(ConnStateTest, EncodeNumbersFramesFromZero) {
  auto s = ConnState::fresh("worker #3", true);
  const uint32_t pid = current_pid();
  for (uint32_t i = 0; i < 3; ++i) {
    auto f = s.encode(std::vector<uint8_t>{0xaa, 0xbb});
    ASSERT_OK(f);
    EXPECT_EQ(*f, frame(2, i, pid, {0xaa, 0xbb}));
  }
  EXPECT_EQ(s.next_serial, 3u);
  // Little-endian fields.
  EXPECT_EQ((FrameHeader{0x04030201, 0x08070605, 0x0c0b0a09}.bytes()),
            (std::array<uint8_t, 12>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(close_frame(), (FrameHeader{0, 0xFFFFFFFF, pid}.bytes()));
}

TEST(ConnStateTest, EncodeRefusesForeignProcessAndHugePayloads) {
  auto s = ConnState::fresh("worker #3", true);
  // Any pid but our own stands in for a forked child, which saves the test a real fork.
  s.owner_pid = current_pid() + 1;
  std::vector<uint8_t> out;
  auto r = s.encode_into(std::vector<uint8_t>{1}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), fmt::format("Sending from another pid! orig={} now={}", s.owner_pid, current_pid()));
  EXPECT_TRUE(out.empty());
  // The refusal must not use up a serial, or the next frame sent would look like a mismatch to the
  // receiver.
  EXPECT_EQ(s.next_serial, 0u);

  s.owner_pid = current_pid();
  // One real byte backs a span that claims 2^32 bytes, one more than the 32-bit len can hold, so
  // the case needs no 4 GiB buffer.
  uint8_t byte = 0;
  // Only the size is looked at before the refusal.
  auto huge = s.encode_into(std::span<const uint8_t>(&byte, size_t{1} << 32), out);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(s.next_serial, 0u);
}

TEST(ConnStateTest, ValidateTracksSerialsPerSenderPid) {
  log::Capture cap(log::INFO);
  auto s = ConnState::fresh("vassal #1", true);
  // A first frame is accepted with any serial.
  EXPECT_OK(s.validate_header({0, 7, 100}));
  EXPECT_OK(s.validate_header({0, 8, 100}));
  // The first sender of a connection is not announced, even at INFO level.
  EXPECT_TRUE(cap.messages().empty());
  // A second sender (a forked child) starts its own count.
  EXPECT_OK(s.validate_header({0, 0, 200}));
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"conn vassal #1: new peer pid 200"});
  // Pid 100 goes on at 9 although a frame of pid 200 came in between: the counts are independent.
  EXPECT_OK(s.validate_header({0, 9, 100}));
  EXPECT_OK(s.validate_header({0, 1, 200}));

  // Serials 7, 8 and 9 were accepted from pid 100, so 10 is due. The len of 5 only serves to show
  // up in the message.
  auto bad = s.validate_header({5, 4, 100});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Serial mismatch: expected 10, got 4 (len=5) conn=vassal #1 pid=100");
  // A rejected frame does not advance the count.
  EXPECT_OK(s.validate_header({0, 10, 100}));
}

TEST(ConnStateTest, UncheckedSerialsStillAdvanceAndLogNewPids) {
  log::Capture cap(log::INFO);
  auto s = ConnState::fresh("", false);
  EXPECT_OK(s.validate_header({0, 5, 1}));
  EXPECT_OK(s.validate_header({0, 99, 1}));
  EXPECT_OK(s.validate_header({0, 3, 2}));
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"conn : new peer pid 2"});
  // Pid 1 is seeded with 5 and moves to 6, then 99 moves it to 7 and not to 100. Pid 2 is seeded
  // with 3 and moves to 4.
  EXPECT_EQ(s.peers, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 7}, {2, 4}}));
}

TEST(ConnStateTest, SerialWrapsModulo32Bits) {
  auto s = ConnState::fresh("", true);
  s.next_serial = 0xFFFFFFFE;
  ASSERT_OK(s.encode({}));
  EXPECT_EQ(s.next_serial, 0xFFFFFFFFu);
  auto r = ConnState::fresh("", true);
  EXPECT_OK(r.validate_header({0, 0xFFFFFFFE, 1}));
  EXPECT_EQ(r.peers[0].second, 0xFFFFFFFFu);
}

TEST(ConnStateTest, ForgedStreamOfNewPidsIsCapped) {
  log::Capture cap(log::WARNING);
  auto s = ConnState::fresh("jw", true);
  // Fills the table exactly: 256 distinct pids, each with an accepted first frame.
  for (uint32_t pid = 1; pid <= MAX_PEER_PIDS; ++pid) ASSERT_TRUE(s.validate_header({0, 0, pid}));
  // The 257th distinct pid is refused before an entry is made for it, so the size checked below
  // stays at the cap.
  auto r = s.validate_header({0, 0, 99999});
  ASSERT_FALSE(r);
  EXPECT_EQ(s.peers.size(), MAX_PEER_PIDS);
}

TEST(ConnStateTest, DecodeReturnsPayloadAfterHeader) {
  // Two states, as on two ends of a connection: one numbers frames with next_serial, the other
  // tracks them in peers.
  auto sender = ConnState::fresh("", true);
  auto receiver = ConnState::fresh("", true);
  auto f = sender.encode(std::vector<uint8_t>{1, 2, 3});
  ASSERT_OK(f);
  auto p = receiver.decode(*f);
  ASSERT_OK(p);
  EXPECT_EQ(std::vector<uint8_t>(p->begin(), p->end()), (std::vector<uint8_t>{1, 2, 3}));

  // One byte short of a header, so it is refused before any serial is looked at.
  auto shorter = receiver.decode(std::vector<uint8_t>(11));
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().kind(), ErrorKind::Encoding);
  // `len` is not compared with the bytes present.
  auto mismatch = receiver.decode(frame(100, 1, current_pid(), {9}));
  // Serial 1 is the one due: the first frame carried 0, and the 11-byte one never reached the
  // count.
  ASSERT_OK(mismatch);
  EXPECT_EQ(mismatch->size(), 1u);
}

}  // namespace
}  // namespace quon::hub
