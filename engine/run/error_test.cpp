/*
 * Checks that scheduler errors keep their meaning as run-level errors. One test runs a table of
 * errors through the conversion and compares kind and display text; the other looks inside the Io
 * and Encoding variants, where the text alone would not show a lost errno or kind.
 */
#include "run/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace quon::run {
namespace {

using live::Error;

TEST(RunErrorTest, SchedulerErrorsConvertVariantByVariant) {
  struct Case {
    scheduler::Error from;
    Error::Kind kind;
    std::string text;
  };
  // Two contexts on "root" show the order: the last one added is printed first. The workers_failed
  // row is the one whose kind changes, to Other.
  const std::vector<Case> cases = {
      {scheduler::Error::msg_bus(hub::Error::other("closed")), Error::Kind::MsgBus, "MsgBus error: closed"},
      {scheduler::Error::io(infra::Error(infra::ErrorKind::BrokenPipe, "pipe broke"), "sending"), Error::Kind::Io,
       "Io error when sending: pipe broke"},
      {scheduler::Error::master_down("polling"), Error::Kind::MasterDown, "Master is down when polling"},
      {scheduler::Error::other("root").context("mid").context("top"), Error::Kind::Other, "top: mid: root"},
      {scheduler::Error::signaled(), Error::Kind::Signaled, "Signaled"},
      {scheduler::Error::workers_failed("no cores"), Error::Kind::Other, "All workers failed to initialize: no cores"},
      {scheduler::Error::encoding(infra::Error::unexpected_eof("short frame")), Error::Kind::Encoding,
       "Encoding error: short frame"},
  };
  for (const auto& c : cases) {
    const Error e = from_scheduler(c.from);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(e.to_string(), c.text);
  }
  // The text "top: root" would look the same if the chain had been flattened into one string, so
  // the entries are compared.
  const Error chained = from_scheduler(scheduler::Error::other("root").context("top"));
  EXPECT_EQ(chained.other_error()->chain(), (std::vector<std::string>{"top", "root"}));
}

// The I/O and encoding errors come across whole: their kind and errno stay
// for the code that branches on them.
TEST(RunErrorTest, SchedulerCausesKeepTheirKinds) {
  const Error io = from_scheduler(scheduler::Error::io(infra::Error::from_errno(EPIPE), "sending"));
  // std::get throws if the error holds another variant, which also fails the test.
  const auto& io_source = std::get<Error::Io>(io.value()).source;
  EXPECT_EQ(io_source, infra::Error::from_errno(EPIPE));
  EXPECT_EQ(io_source.kind(), infra::ErrorKind::BrokenPipe);
  EXPECT_EQ(io_source.os_code(), EPIPE);
  EXPECT_EQ(io.to_string(), "Io error when sending: Broken pipe (os error 32)");

  const Error enc = from_scheduler(scheduler::Error::encoding(infra::Error::unexpected_eof("short frame")));
  EXPECT_EQ(std::get<Error::Encoding>(enc.value()).source, infra::Error::unexpected_eof("short frame"));
}

}  // namespace
}  // namespace quon::run
