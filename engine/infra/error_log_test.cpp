#include <cerrno>

#include <gtest/gtest.h>

#include "infra/error.hpp"
#include "infra/log.hpp"

namespace quon::infra {
namespace {

TEST(Error, ContextChainsOuterFirst) {
  Error e = Error::invalid_data("bad mark 7");
  Error wrapped = e.context("read graph").context("load baseline");
  EXPECT_EQ(wrapped.to_string(), "load baseline: read graph: bad mark 7");
  EXPECT_EQ(wrapped.kind(), ErrorKind::InvalidData);
  EXPECT_EQ(e.to_string(), "bad mark 7");
}

TEST(Error, FromErrnoKeepsKindAndCode) {
  struct Case {
    int code;
    ErrorKind kind;
  };
  for (Case c : {Case{ENOENT, ErrorKind::NotFound}, Case{EACCES, ErrorKind::PermissionDenied},
                 Case{EEXIST, ErrorKind::AlreadyExists}, Case{EIO, ErrorKind::Other}}) {
    Error e = Error::from_errno(c.code, "open x");
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(e.os_code(), c.code);
    EXPECT_TRUE(e.to_string().starts_with("open x: ")) << e.to_string();
    EXPECT_TRUE(e.to_string().ends_with(fmt::format("(os error {})", c.code))) << e.to_string();
  }
}

TEST(Error, WithContextLeavesValues) {
  Result<int> ok = 3;
  EXPECT_EQ(*with_context(ok, "x"), 3);
  Result<int> bad = std::unexpected(Error::other("boom"));
  EXPECT_EQ(with_context(bad, "step").error().to_string(), "step: boom");
}

TEST(Log, CaptureSeesEventsAtOrAboveThreshold) {
  log::Capture cap(log::INFO);
  QUON_LOG_DEBUG("quon_infra::test", "hidden {}", 1);
  QUON_LOG_INFO("quon_infra::test", "shown {}", 2);
  QUON_LOG_ERROR("quon_infra::other", "bad {}", "x");
  auto ev = cap.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].level, log::INFO);
  EXPECT_EQ(ev[0].target, "quon_infra::test");
  EXPECT_EQ(ev[0].message, "shown 2");
  EXPECT_EQ(ev[1].level, log::ERROR);
  EXPECT_TRUE(cap.contains("bad x"));
}

TEST(Log, CaptureRestoresThreshold) {
  int before = log::threshold();
  { log::Capture cap(log::TRACE); EXPECT_EQ(log::threshold(), log::TRACE); }
  EXPECT_EQ(log::threshold(), before);
  EXPECT_EQ(log::level_name(25), "NOTICE");
  EXPECT_EQ(log::level_name(7), "7");
}

}  // namespace
}  // namespace quon::infra
