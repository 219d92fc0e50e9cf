// The result type of every fallible operation, and the propagation macros.
//
// `Expected<T, E>` is `std::expected<T, E>` marked [[nodiscard]]: a call whose
// result is dropped does not compile (the build turns -Wunused-result into an
// error). Each component names its own `Result<T>` over its own `Error`:
//
//   template <class T> using Result = infra::Expected<T, Error>;
//
// A caller that really means to ignore an outcome says so with `(void)`.
//
// Inside a function returning a result, QUON_TRY unwraps a value or returns
// the error (converted to the caller's error type), and QUON_TRY_CTX first
// wraps the error with a context naming the operation:
//
//   Result<Graph> load(const Path& p) {
//     std::string bytes = QUON_TRY_CTX(read_file(p), "read the baseline");
//     QUON_TRY(check_header(bytes));       // a Result<void>
//     return decode(bytes);
//   }
//
// Where the caller's error is of another kind that the lower one does not
// convert to by itself, QUON_TRY_MAP converts it with a function (or a
// constructor) named once:
//
//   auto cfg = QUON_TRY_MAP(role.client_config(), Error::io);
//
// All three are GNU statement expressions (g++ and clang accept them).
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace quon::infra {

template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  constexpr Expected() = default;
  constexpr Expected(const Base& b) : Base(b) {}
  constexpr Expected(Base&& b) : Base(std::move(b)) {}
};

namespace detail {

// The value of a result known to hold one, moved out (nothing for void).
template <class R>
typename std::remove_cvref_t<R>::value_type take_value(R&& r) {
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(*r);
}

}  // namespace detail
}  // namespace quon::infra

#define QUON_TRY(expr)                                         \
  ({                                                           \
    auto&& quon_try_r_ = (expr);                               \
    if (!quon_try_r_) [[unlikely]]                             \
      return std::unexpected(std::move(quon_try_r_).error());  \
    ::quon::infra::detail::take_value(std::move(quon_try_r_)); \
  })

#define QUON_TRY_CTX(expr, ctx)                                            \
  ({                                                                       \
    auto&& quon_try_r_ = (expr);                                           \
    if (!quon_try_r_) [[unlikely]]                                         \
      return std::unexpected(std::move(quon_try_r_).error().context(ctx)); \
    ::quon::infra::detail::take_value(std::move(quon_try_r_));             \
  })

#define QUON_TRY_MAP(expr, convert)                                    \
  ({                                                                   \
    auto&& quon_try_r_ = (expr);                                       \
    if (!quon_try_r_) [[unlikely]]                                     \
      return std::unexpected(convert(std::move(quon_try_r_).error())); \
    ::quon::infra::detail::take_value(std::move(quon_try_r_));         \
  })
