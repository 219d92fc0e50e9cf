// GoogleTest checks for results: they pass on a value and, on an error, fail
// with the error's display text.
//
//   ASSERT_OK(save(graph));                  // Result<void> or Result<T>
//   EXPECT_OK(parse(text)) << "while reading " << name;
//   ASSERT_OK_AND_ASSIGN(auto graph, load(path));
//
// An error prints its to_string(), display() or message(), or what `<<`
// writes (a text error, an errno); any other as "<error>". For tests only.
#pragma once

#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

namespace quon::testing {

template <class E>
std::string error_text(const E& e) {
  if constexpr (requires { e.to_string(); }) {
    return std::string(e.to_string());
  } else if constexpr (requires { e.display(); }) {
    return std::string(e.display());
  } else if constexpr (requires { e.message(); }) {
    return std::string(e.message());
  } else if constexpr (requires { std::string(e.message); }) {
    return std::string(e.message);
  } else if constexpr (requires(std::ostream& os) { os << e; }) {
    std::ostringstream os;
    os << e;
    return os.str();
  } else {
    return "<error>";
  }
}

template <class R>
::testing::AssertionResult is_ok(const R& r) {
  if (r.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error: " << error_text(r.error());
}

}  // namespace quon::testing

#define EXPECT_OK(expr) EXPECT_TRUE(::quon::testing::is_ok(expr))
#define ASSERT_OK(expr) ASSERT_TRUE(::quon::testing::is_ok(expr))

#define QUON_TESTING_CONCAT_(a, b) a##b
#define QUON_TESTING_CONCAT(a, b) QUON_TESTING_CONCAT_(a, b)
#define ASSERT_OK_AND_ASSIGN(lhs, expr) \
  ASSERT_OK_AND_ASSIGN_IMPL_(QUON_TESTING_CONCAT(quon_assign_r_, __LINE__), lhs, expr)
#define ASSERT_OK_AND_ASSIGN_IMPL_(r, lhs, expr) \
  auto r = (expr);                               \
  ASSERT_TRUE(::quon::testing::is_ok(r));        \
  lhs = std::move(*r)
