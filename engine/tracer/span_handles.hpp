// Handles to open spans on the calling thread's trace context.
//
//   SpanRef     a frame number; names a stack slot, keeps nothing alive
//   SpanGuard   finishes the top span when it goes away (and sends it), or
//               hands it back through `finish` (and does not send it)
//   enter_span  opens a span and returns its guard
//   with_span   runs a piece of work inside a new span
//
//   auto load = with_span(db::Span::create("load", "modules"), [&](SpanRef s) {
//     ...
//     s.set_result(SpanResult::OK);
//     return count;
//   });
//
// Finishing always takes the top frame: a handle whose own span is not on
// top finishes the inner span instead and logs a warning naming both frame
// numbers ("SpanGuard finished wrong span: 1 expected 0"); its own span stays
// open. A handle outliving its frame acts on whatever frame now has its
// number, or on nothing.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "db/span.hpp"
#include "tracer/span_frame.hpp"
#include "tracer/trace_access.hpp"
#include "tracer/types/span_result.hpp"

namespace quon::tracer {

class SpanRef {
 public:
  // The number a handle gets when its span could not be opened: no frame has it.
  static constexpr size_t NONE = std::numeric_limits<size_t>::max();

  constexpr explicit SpanRef(size_t frame_num) : frame_num_(frame_num) {}
  constexpr size_t frame_num() const { return frame_num_; }

  // Sets the result of frame `frame_num`; silently nothing when it is gone.
  void set_result(SpanResult result) const;
  // Merges `attrs` into the frame's span attributes (a key's new value
  // replaces the old); dropped when the frame is gone.
  void set_attrs(db::StringMap attrs) const;

 private:
  size_t frame_num_;
};

class SpanGuard {
 public:
  // A guard for frame `frame_num`; none for a span that could not be opened
  // (such a guard finishes nothing).
  explicit SpanGuard(std::optional<size_t> frame_num) : frame_num_(frame_num) {}
  SpanGuard(SpanGuard&& other) noexcept : frame_num_(std::exchange(other.frame_num_, std::nullopt)) {}
  SpanGuard& operator=(SpanGuard&&) = delete;
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  // Finishes the top span and sends it.
  ~SpanGuard();

  std::optional<size_t> frame_num() const { return frame_num_; }
  SpanRef span_ref() const { return SpanRef(frame_num_.value_or(SpanRef::NONE)); }

  // Finishes the top span and returns its frame to the caller, unsent.
  std::optional<SpanFrame> finish() &&;

 private:
  std::optional<size_t> frame_num_;
};

// Opens `span` (made with the caller's flags) with no slug.
SpanGuard enter_span(db::Span span);

namespace detail {
// Opens a span for with_span: its frame number, none when unreachable.
std::optional<size_t> with_span_open(db::Span span);
// The with-span finish step for frame `expected`: finish the top frame, warn
// when the stack was empty or the frame is not the expected one, and send it
// while the context is held.
void with_span_finish(size_t expected);
}  // namespace detail

// Runs `work(SpanRef)` inside a new span and returns what it returns. The
// work runs even when the span cannot be opened (its SpanRef then names no
// frame).
template <class F>
auto with_span(db::Span span, F&& work) -> std::invoke_result_t<F&, SpanRef> {
  using R = std::invoke_result_t<F&, SpanRef>;
  const std::optional<size_t> n = detail::with_span_open(std::move(span));
  const SpanRef ref(n.value_or(SpanRef::NONE));
  if constexpr (std::is_void_v<R>) {
    work(ref);
    if (n) detail::with_span_finish(*n);
  } else {
    R out = work(ref);
    if (n) detail::with_span_finish(*n);
    return out;
  }
}

}  // namespace quon::tracer
