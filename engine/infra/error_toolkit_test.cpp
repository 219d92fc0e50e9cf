// The shared error toolkit: errno texts, the quoting rule, the context chain,
// the nodiscard result and the propagation macros.
#include <cerrno>

#include <gtest/gtest.h>

#include "infra/context_chain.hpp"
#include "infra/debug_quote.hpp"
#include "infra/errno_text.hpp"
#include "infra/error.hpp"
#include "infra/result.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::infra {
namespace {

// 99999 has neither a name nor a description, so it takes both fallbacks: "E" with the number, and
// "Unknown error".
TEST(ErrnoTextTest, BothForms) {
  EXPECT_EQ(errno_text(EACCES), "EACCES: Permission denied");
  EXPECT_EQ(errno_text(99999), "E99999: Unknown error");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_STREQ(errno_description(EPIPE), "Broken pipe");
  EXPECT_STREQ(errno_description(99999), "Unknown error");
  EXPECT_EQ(errno_name(99999), nullptr);
  EXPECT_EQ(Error::from_errno(ENOENT, "open x").to_string(), "open x: No such file or directory (os error 2)");
}

TEST(ErrnoKindTest, SystemFailuresFallIntoTheirKinds) {
  struct Case {
    int code;
    ErrorKind kind;
    std::string_view name;
  };
  const std::vector<Case> cases = {
      {ENOENT, ErrorKind::NotFound, "not found"},
      {EPIPE, ErrorKind::BrokenPipe, "broken pipe"},
      {ENOTCONN, ErrorKind::NotConnected, "not connected"},
      {ECONNREFUSED, ErrorKind::ConnectionRefused, "connection refused"},
      {ECONNRESET, ErrorKind::ConnectionReset, "connection reset"},
      {EAGAIN, ErrorKind::WouldBlock, "operation would block"},
      {EBADF, ErrorKind::Other, "other error"},
  };
  // EBADF has no kind of its own and falls to Other, yet os_code still tells it apart from other
  // such failures.
  for (const auto& c : cases) {
    const Error e = Error::from_errno(c.code);
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(e.os_code(), c.code);
    EXPECT_EQ(error_kind_name(e.kind()), c.name);
  }
  // No errno maps to WriteZero, so its name is checked outside the table.
  EXPECT_EQ(error_kind_name(ErrorKind::WriteZero), "write zero");
}

TEST(DebugQuoteTest, Escapes) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out);
}

TEST(ContextChainTest, WrapsOutermostFirst) {
  const ContextChain root("refused");
  EXPECT_EQ(root.to_string(), "refused");
  // root is const, so the first context call copies the chain; the second works on that temporary
  // and inserts in front of it.
  const ContextChain e = root.context("connect").context("save baseline");
  EXPECT_EQ(e.to_string(), "save baseline: connect: refused");
  EXPECT_EQ(e.to_string(1), "connect: refused");
  EXPECT_EQ(e.message(), "save baseline");
  EXPECT_EQ(e.debug(), "[\"save baseline\", \"connect\", \"refused\"]");
  EXPECT_EQ(root.chain().size(), 1u);  // the original is untouched
  EXPECT_TRUE(ContextChain().empty());
  EXPECT_EQ(ContextChain::from(Error::not_found("gone")).to_string(), "gone");
}

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return std::unexpected(Error::invalid_data(std::string("not a digit: ") + c));
  return c - '0';
}

// Has no value to hand back: an empty pair of braces means success.
Result<void> check_even(int n) {
  if (n % 2 != 0) return std::unexpected(Error::invalid_input("odd"));
  return {};
}

// Shows both ways out of a failing step. '4' parses to 4, passes the check and gives 8. 'x' leaves
// at the first macro with its error unchanged, and '3' leaves at the second as "odd" with the
// context put in front.
Result<int> twice_even(char c) {
  const int n = QUON_TRY(parse_digit(c));
  QUON_TRY_CTX(check_even(n), "check the digit");
  return 2 * n;
}

TEST(ResultTest, TryUnwrapsAndPropagates) {
  EXPECT_EQ(twice_even('4'), 8);
  EXPECT_EQ(twice_even('x').error().to_string(), "not a digit: x");
  const auto odd = twice_even('3');
  EXPECT_EQ(odd.error().to_string(), "check the digit: odd");
  // The context changed the text only; the kind set in check_even is still there.
  EXPECT_EQ(odd.error().kind(), ErrorKind::InvalidInput);
}

// An error of another component, which an infra::Error does not convert to
// by itself.
struct OtherError {
  std::string text;
  // The conversion is named explicitly in QUON_TRY_MAP, which applies it to the infra error before
  // returning from the caller.
  static OtherError from(Error e) { return {"other: " + e.to_string()}; }
};

// '6' gives 6 + 1 = 7; for 'q' the addition is not reached, and the parse error comes back as an
// OtherError.
Expected<int, OtherError> digit_plus_one(char c) {
  const int n = QUON_TRY_MAP(parse_digit(c), OtherError::from);
  return n + 1;
}

TEST(ResultTest, TryMapConvertsTheError) {
  EXPECT_EQ(digit_plus_one('6'), 7);
  const auto bad = digit_plus_one('q');
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "other: not a digit: q");
}

TEST(ResultTest, ConvertsToAndFromTheStandardType) {
  std::expected<int, Error> plain = parse_digit('7');
  Result<int> back = plain;
  EXPECT_EQ(back, 7);
  // An implicit conversion to int would let a caller drop the error unnoticed, so the type must
  // not offer one.
  static_assert(!std::is_convertible_v<Result<int>, int>);
}

TEST(ResultTest, TestHelpersPassOnValues) {
  EXPECT_OK(parse_digit('1'));
  ASSERT_OK(check_even(2));
  // The macro declares n in the scope of the test itself, which is why the next line can use it.
  ASSERT_OK_AND_ASSIGN(const int n, parse_digit('5'));
  EXPECT_EQ(n, 5);
  // Calling is_ok directly allows a look at its failure message without failing this test.
  const ::testing::AssertionResult failed = testing::is_ok(parse_digit('z'));
  EXPECT_FALSE(failed);
  EXPECT_STREQ(failed.message(), "error: not a digit: z");
}

TEST(ResultTest, TestHelpersPrintTextErrors) {
  const Expected<int, std::string> text = std::unexpected(std::string("no such row"));
  EXPECT_STREQ(testing::is_ok(text).message(), "error: no such row");
  // OtherError has a text field, but is_ok has no way to print the type and shows a placeholder
  // instead.
  const Expected<int, OtherError> other = std::unexpected(OtherError{"a field"});
  EXPECT_STREQ(testing::is_ok(other).message(), "error: <error>");
}

}  // namespace
}  // namespace quon::infra
