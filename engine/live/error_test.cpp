/*
 * Checks that live errors keep their wording when they are built, converted and wrapped. The texts
 * are compared as whole strings, so a change of punctuation or field order in `to_string` or
 * `debug` fails here. Conversions are checked from two sides: those that flatten a foreign error
 * into `Other`, and those that carry the source error inside the new one. The tests share no
 * state.
 */
#include "live/error.hpp"
#include "infra/testing/assert_ok.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace quon::live {
namespace {

TEST(LiveErrorTest, DisplayTexts) {
  struct Case {
    Error error;
    std::string text;
  };
  // One row for each alternative of `Error::Value`; a new alternative needs its own row, since
  // nothing here walks the variant. The Python row passes a null exception object, so its text has
  // to come from the stored message alone.
  const std::vector<Case> cases = {
      {Error::io(infra::Error::not_found("no such file"), "reading config"),
       "Io error when reading config: no such file"},
      {Error::master_down("sending results"), "Master is down when sending results"},
      {Error::from_errno(EACCES, "opening pipe"), "Errno when opening pipe: EACCES: Permission denied"},
      {Error::py(nullptr, "KeyError: 'x'", "loading plugin"), "Python error when loading plugin: KeyError: 'x'"},
      {Error(api::GeneralError("root cause").context("inner").context("outer")), "outer: inner: root cause"},
      {Error(ModuleError::not_found("get_child_module", "pkg.sub")),
       "Module load error: Module not found: get_child_module:pkg.sub"},
      {Error::signaled(), "Signaled"},
      {Error::init_failed(), "Worker init failed"},
      {Error::encoding(infra::Error::unexpected_eof("input ended")), "Encoding error: input ended"},
      {Error::msg_bus("hub gone"), "MsgBus error: hub gone"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(LiveErrorTest, ModuleErrorTexts) {
  EXPECT_EQ(ModuleError::not_found("get_child_module", "x").to_string(), "Module not found: get_child_module:x");
  EXPECT_EQ(ModuleError::live("boom").to_string(), "Live import failed: boom");
  EXPECT_EQ(ModuleError::bad_syntax().to_string(), "Cannot parse module: bad syntax");
  const ModuleError e = ModuleError::not_found("get_child_module", "x");
  // `where` is a view, so the copy refers to the same static characters as the original, while the
  // name is copied as a string of its own.
  const ModuleError copy = e;
  EXPECT_EQ(copy, e);
  EXPECT_EQ(copy.debug(), "NotFound { where: \"get_child_module\", name: \"x\" }");
}

TEST(LiveErrorTest, ConversionsKeepTheTextExactly) {
  const api::Error store = api::Error::bad_request("table missing");
  const Error from_store = Error::from_store(store);
  EXPECT_EQ(from_store.kind(), Error::Kind::Other);
  EXPECT_EQ(from_store.to_string(), store.to_string());
  ASSERT_NE(from_store.other_error(), nullptr);
  // The store error's text arrives as a single message. It is not split into a chain, even if it
  // contains ": " itself.
  EXPECT_EQ(from_store.other_error()->chain().size(), 1u);

  const Error from_infra = Error::from_infra(infra::Error::invalid_data("bad baseline"));
  EXPECT_EQ(from_infra.to_string(), "bad baseline");
}

TEST(LiveErrorTest, ToLiveConvertsOnlyTheError) {
  // By display text when no conversion is named: the text stays exactly.
  infra::Result<int> bad = std::unexpected(infra::Error::not_found("no such key"));
  // Without a converter, `to_live` delegates to its two-argument form with `Error::from_display`,
  // which is why the kind is `Other` and not `Encoding` or `Io`.
  const Result<int> flat = to_live(std::move(bad));
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().kind(), Error::Kind::Other);
  EXPECT_EQ(flat.error().to_string(), "no such key");
  EXPECT_EQ(Error::from_display(api::Error::bad_request("table missing")).to_string(),
            api::Error::bad_request("table missing").to_string());

  // Through the named conversion, which keeps the error whole.
  infra::Result<void> short_frame = std::unexpected(infra::Error::unexpected_eof("input ended"));
  // A factory such as `Error::encoding` can be passed directly as the converter. The void result
  // also takes the branch that has no value to move out.
  const Result<void> enc = to_live(std::move(short_frame), Error::encoding);
  ASSERT_FALSE(enc);
  // Comparing the stored source, not the text, shows that the foundation error survives whole.
  EXPECT_EQ(std::get<Error::Encoding>(enc.error().value()).source, infra::Error::unexpected_eof("input ended"));

  // A value passes through untouched.
  const Result<std::string> good = to_live(infra::Result<std::string>("value"), Error::from_infra);
  ASSERT_OK(good);
  EXPECT_EQ(*good, "value");
  // For a void result, success is all there is to carry over.
  EXPECT_TRUE(to_live(infra::Result<void>()));
}

TEST(LiveErrorTest, ContextWrapsAsOther) {
  EXPECT_EQ(Error::other("a").context("b").to_string(), "b: a");
  // `Signaled` has no message chain to extend, so its display text becomes the inner message and
  // the original kind is lost.
  const Error wrapped = Error::signaled().context("running tests");
  EXPECT_EQ(wrapped.kind(), Error::Kind::Other);
  EXPECT_EQ(wrapped.to_string(), "running tests: Signaled");
}

TEST(LiveErrorTest, DebugFormNamesFields) {
  EXPECT_EQ(Error::master_down("x").debug(), "MasterDown { when: \"x\" }");
  EXPECT_EQ(Error::signaled().debug(), "Signaled");
  // The debug form prints the raw number 2, where the display text would give the errno name and
  // description.
  EXPECT_EQ(Error::from_errno(2, "y").debug(), "Errno { source: 2, when: \"y\" }");
}

}  // namespace
}  // namespace quon::live
