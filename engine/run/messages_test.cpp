/*
 * Pins the wire bytes of the run messages and exercises the link framing, first in memory and then
 * over socket pairs. The message tests encode and decode bare bodies, while the link tests put the
 * 4-byte length in front and go through WorkerFrameReader. In the socket tests sv[0] plays the
 * worker and sv[1] the vassal; sv[1] is made non-blocking because one thread does both sides, and
 * a blocking read on an empty socket would hang the test.
 */
#include "run/messages.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <bit>

#include "infra/testing/assert_ok.hpp"

namespace quon::run {
namespace {

using infra::ErrorKind;

template <class T>
Bytes enc(const T& v) {
  return infra::encode(v);
}

// Golden bytes of every variant; each must also read back to the same value.
TEST(RunMessages, GoldenBytesRoundTrip) {
  // Integers are written seven bits at a time, lowest first: 300 becomes 0xAC (its low bits 0x2C
  // plus the continuation bit) and then 300 >> 7 = 2. The name follows as length 1 and 'm', then
  // the count, the bool and the enum value.
  DiscoveryTaskResult d{300, "m", 2, true, DepGroupClassification::ExternalDeps};
  EXPECT_EQ(enc(d), (Bytes{0xAC, 0x02, 0x01, 'm', 0x02, 0x01, 0x02}));

  struct Case {
    WorkerFinishedMsg msg;
    Bytes bytes;
  };
  // The leading byte is the index of the alternative in WorkerFinishedMsg, so reordering the
  // variant changes the wire format and fails here. The second row reads as TestFinished (0),
  // FatCollector (1), one collector byte 0xAA, two payload bytes 1 and 2, and pid 300.
  std::vector<Case> cases = {
      {finished::TestFinished{coverage::None{}, {}, 5}, {0, 0, 0, 5}},
      {finished::TestFinished{coverage::FatCollector{{0xAA}}, {0x01, 0x02}, 300}, {0, 1, 1, 0xAA, 2, 1, 2, 0xAC, 0x02}},
      {finished::BatchEnd{}, {1}},
      {finished::DiscoveryResult{d}, {2, 0xAC, 0x02, 0x01, 'm', 0x02, 0x01, 0x02}},
      {finished::BareCoverage{coverage::BaselineAndDelta{{7}, {8, 9}}}, {3, 2, 1, 7, 2, 8, 9}},
      {finished::BareCoverage{coverage::Delta{{}}}, {3, 3, 0}},
      {finished::TestProgress{{0x01, 0x02}}, {4, 2, 1, 2}},
      {finished::Closed{coverage::Delta{{5}}}, {5, 3, 1, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enc(c.msg), c.bytes) << "variant " << c.msg.index();
    auto back = infra::decode<WorkerFinishedMsg>(c.bytes);
    ASSERT_OK(back);
    EXPECT_EQ(*back, c.msg);
  }

  EXPECT_EQ(enc(WorkerCommandMsg{command::Close{}}), Bytes{0});
  ASSERT_OK(infra::decode<WorkerCommandMsg>(Bytes{0}));
  // The variant has one alternative, so index 1 is already out of range.
  EXPECT_FALSE(infra::decode<WorkerCommandMsg>(Bytes{1}).has_value());

  EXPECT_EQ(enc(Worker2VassalMsg{w2v::Crashed{}}), Bytes{1});
  Bytes fin = enc(Worker2VassalMsg{w2v::Finished{"no more work"}});
  // One index byte, one length byte and the 12 characters of the reason make 14.
  ASSERT_EQ(fin.size(), 14u);
  EXPECT_EQ(fin[0], 0);
  EXPECT_EQ(fin[1], 12);
}

// Several rows attack the integer encoding. FF FF FF FF 1F carries 28 + 5 = 33 set bits, one too
// many for test_count, and the overlong task index runs to eleven bytes where 64 bits need at most
// ten. FF FF FF FF 0F announces 4294967295 delta bytes with none behind them. The last row is a
// whole BatchEnd followed by a byte that belongs to no field.
TEST(RunMessages, MalformedInputIsRejected) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Each a WorkerFinishedMsg.
  std::vector<Case> bad = {
      {"empty", {}},
      {"unknown variant", {4}},
      {"unknown coverage variant", {3, 4}},
      {"bool byte 2", {2, 0xAC, 0x02, 0x01, 'm', 0x02, 0x02, 0x02}},
      {"classification 4", {2, 0xAC, 0x02, 0x01, 'm', 0x02, 0x01, 0x04}},
      {"bad utf-8 name", {2, 0x00, 0x01, 0xFF, 0x02, 0x01, 0x02}},
      {"test_count overflows 32 bits", {2, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x00, 0x00}},
      {"overlong task index", {2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"byte count past input", {3, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"trailing byte", {1, 0}},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(infra::decode<WorkerFinishedMsg>(c.bytes)) << c.name;
  }
  EXPECT_FALSE(infra::decode<Worker2VassalMsg>(Bytes{2}));
}

// Every proper prefix of a valid message fails as an early end of input.
TEST(RunMessages, TruncationTable) {
  // The values 70000 and 1 << 20 take three bytes each, so some cuts fall in the middle of an
  // integer, not just between fields or inside a string.
  std::vector<Bytes> whole = {
      enc(WorkerFinishedMsg{finished::TestFinished{coverage::BaselineAndDelta{{1, 2}, {3}}, {4, 5, 6}, 70000}}),
      enc(WorkerFinishedMsg{
          finished::DiscoveryResult{{1u << 20, "pkg.mod", 9, false, DepGroupClassification::Broken}}}),
      enc(Worker2VassalMsg{w2v::Finished{"init failed"}}),
  };
  for (size_t m = 0; m < whole.size(); ++m) {
    // n starts at the empty input and stops one byte short of the whole message, which would
    // decode.
    for (size_t n = 0; n < whole[m].size(); ++n) {
      std::span<const uint8_t> cut(whole[m].data(), n);
      std::optional<infra::Error> err;
      // The decoder is chosen by position: the first two entries are WorkerFinishedMsg and the
      // third is Worker2VassalMsg, so a new entry has to respect this split.
      if (m < 2) {
        if (auto r = infra::decode<WorkerFinishedMsg>(cut); !r) err = r.error();
      } else {
        if (auto r = infra::decode<Worker2VassalMsg>(cut); !r) err = r.error();
      }
      ASSERT_TRUE(err) << "message " << m << " cut at " << n;
      EXPECT_EQ(err->kind(), ErrorKind::UnexpectedEof) << "message " << m << " cut at " << n;
    }
  }
}

TEST(DiscoveryResult, AttrsAndNames) {
  DiscoveryGroupResult g{"tests.test_a", 3, false, DepGroupClassification::Broken};
  auto attrs = g.to_attrs();
  EXPECT_EQ(attrs.at("allow_split"), "false");
  EXPECT_EQ(attrs.at("classification"), "Broken");
  EXPECT_EQ(classification_name(DepGroupClassification::NoDependencies), "NoDependencies");
  EXPECT_EQ(classification_name(DepGroupClassification::InProcDeps), "InProcDeps");
  EXPECT_EQ(classification_name(DepGroupClassification::ExternalDeps), "ExternalDeps");
}

// Copies the length in the machine's own byte order, as the encoder does, so comparisons against
// it hold on any host.
Bytes length_prefix(uint32_t len) {
  Bytes b(4);
  std::memcpy(b.data(), &len, 4);
  return b;
}

TEST(WorkerLink, FrameLayout) {
  Bytes crash = encode_worker_frame(w2v::Crashed{});
  Bytes want = length_prefix(1);
  want.push_back(1);
  EXPECT_EQ(crash, want);
  // The literal bytes are true on a little-endian host only; elsewhere the comparison above is the
  // check.
  if constexpr (std::endian::native == std::endian::little) {
    EXPECT_EQ(crash, (Bytes{1, 0, 0, 0, 1}));
  }
  Bytes fin = encode_worker_frame(w2v::Finished{"no more work"});
  EXPECT_EQ(Bytes(fin.begin(), fin.begin() + 4), length_prefix(14));
  // The length counts the body alone, 14 bytes; the frame adds its own 4.
  EXPECT_EQ(fin.size(), 18u);
}

TEST(WorkerLink, ReaderAssemblesFramesByteByByte) {
  Bytes stream = encode_worker_frame(w2v::Finished{"no more work"});
  Bytes crash = encode_worker_frame(w2v::Crashed{});
  stream.insert(stream.end(), crash.begin(), crash.end());

  WorkerFrameReader r;
  std::vector<Worker2VassalMsg> got;
  // Asking after every single byte shows that a partial header or body yields an empty optional,
  // not an error. The first message appears at byte 18 and the second 5 bytes later, at byte 23.
  for (uint8_t b : stream) {
    r.feed(std::span<const uint8_t>(&b, 1));
    auto m = r.next();
    ASSERT_OK(m);
    if (*m) got.push_back(**m);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Worker2VassalMsg{w2v::Finished{"no more work"}});
  EXPECT_EQ(got[1], Worker2VassalMsg{w2v::Crashed{}});
  EXPECT_EQ(r.buffered(), 0u);
}

TEST(WorkerLink, LengthLimit) {
  {
    WorkerFrameReader r;
    r.feed(length_prefix(4097));  // no body at all: refused on the length alone
    auto m = r.next();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "Worker2VassalMsg too large: 4097");
    // The header is not left behind to fail every later read with the same
    // length: the reader dropped it and is done with this link.
    EXPECT_EQ(r.buffered(), 0u);
    EXPECT_TRUE(r.broken());
    // A valid frame cannot revive the reader: feed() ignores it, and next() reports the dropped
    // link instead of repeating the length error.
    r.feed(encode_worker_frame(w2v::Crashed{}));
    auto later = r.next();
    ASSERT_FALSE(later);
    EXPECT_NE(later.error().message(), "Worker2VassalMsg too large: 4097");
  }
  {
    // 4096 is accepted: a Finished whose reason fills the body.
    std::string reason(4096 - 3, 'x');  // index byte + 2-byte length
    Bytes frame = encode_worker_frame(w2v::Finished{reason});
    ASSERT_EQ(frame.size(), 4u + 4096u);
    WorkerFrameReader r;
    r.feed(frame);
    auto m = r.next();
    ASSERT_OK(m);
    ASSERT_TRUE(*m);
    EXPECT_EQ(std::get<w2v::Finished>(**m).reason, reason);
  }
}

TEST(WorkerLink, BadBodyIsDroppedAndNextFrameStillRead) {
  WorkerFrameReader r;
  Bytes bad = length_prefix(1);
  // Index 9 matches no alternative, but the length in front is valid, so the reader still knows
  // where the next frame starts.
  bad.push_back(9);
  r.feed(bad);
  r.feed(encode_worker_frame(w2v::Crashed{}));
  // This failing call also consumes the bad frame's 5 bytes, which is what lets the next call
  // succeed.
  EXPECT_FALSE(r.next());
  auto m = r.next();
  ASSERT_TRUE(m && *m);
  EXPECT_EQ(**m, Worker2VassalMsg{w2v::Crashed{}});
}

TEST(WorkerLink, OverSocketPair) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(::fcntl(sv[1], F_SETFL, O_NONBLOCK), 0);
  WorkerFrameReader r;

  using Status = WorkerFrameReader::Status;
  auto none = r.read_from(sv[1]);  // nothing sent: would block
  ASSERT_OK(none);
  EXPECT_EQ(none->status, Status::Pending);

  std::string reason(600, 'r');  // spans several 256-byte reads
  // Both frames are sent before anything is read, so they wait together in the socket. The first
  // read_from() must stop exactly at the end of its own frame for the second to find the other
  // whole.
  ASSERT_OK(send_worker_msg(sv[0], w2v::Finished{reason}));
  ASSERT_OK(send_worker_msg(sv[0], w2v::Crashed{}));
  auto a = r.read_from(sv[1]);
  ASSERT_TRUE(a && a->status == Status::Message);
  EXPECT_EQ(std::get<w2v::Finished>(*a->msg).reason, reason);
  auto b = r.read_from(sv[1]);
  ASSERT_TRUE(b && b->status == Status::Message);
  EXPECT_EQ(*b->msg, Worker2VassalMsg{w2v::Crashed{}});

  // Half a frame, then the worker goes away: a cut frame, not a hang-up.
  Bytes half = encode_worker_frame(w2v::Finished{"no more work"});
  // Six bytes are the 4-byte length and 2 of the 14 body bytes, so the reader waits for 12 more.
  ASSERT_EQ(::write(sv[0], half.data(), 6), 6);
  auto part = r.read_from(sv[1]);
  ASSERT_OK(part);
  EXPECT_EQ(part->status, Status::Pending);
  ::close(sv[0]);
  auto eof = r.read_from(sv[1]);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind(), ErrorKind::UnexpectedEof);
  ::close(sv[1]);
}

TEST(WorkerLink, CleanHangUpBetweenFrames) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(::fcntl(sv[1], F_SETFL, O_NONBLOCK), 0);
  ASSERT_OK(send_worker_msg(sv[0], w2v::Finished{"no more work"}));
  ::close(sv[0]);
  WorkerFrameReader r;
  // Bytes sent before the close are still delivered, so the message comes first and the hang-up
  // shows at the following read, with nothing buffered.
  auto a = r.read_from(sv[1]);
  ASSERT_OK(a);
  EXPECT_EQ(a->status, WorkerFrameReader::Status::Message);
  auto b = r.read_from(sv[1]);
  ASSERT_OK(b);
  EXPECT_EQ(b->status, WorkerFrameReader::Status::Closed);
  ::close(sv[1]);
}

TEST(WorkerLink, OversizedFrameOverSocketIsRefusedBeforeItsBody) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(::fcntl(sv[1], F_SETFL, O_NONBLOCK), 0);
  Bytes header = length_prefix(4097);
  // Only the header is sent. A reader that waited for the body would report Pending here rather
  // than an error.
  ASSERT_EQ(::write(sv[0], header.data(), 4), 4);
  WorkerFrameReader r;
  auto a = r.read_from(sv[1]);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "Worker2VassalMsg too large: 4097");
  EXPECT_TRUE(r.broken());
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace quon::run
