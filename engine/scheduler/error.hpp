// The scheduler's error (`quon::scheduler::Error`): what `Scheduler::poll`,
// `Scheduler::send` and the scheduler's creation return.
//
//   variant        carries                  display
//   MsgBus         hub error                "MsgBus error: {}"
//   Io             source, when             "Io error when {when}: {source}"
//   MasterDown     when                     "Master is down when {}"
//   Other          chain of contexts        the chain joined by ": "
//   Signaled       nothing                  "Signaled"
//   WorkersFailed  error                    "All workers failed to initialize: {}"
//   Encoding       encoding error           "Encoding error: {}"
//
// `source()` is the hub error (MsgBus), the I/O error (Io), the innermost
// cause (Other) or the encoding error (Encoding); `debug()` shows the variant
// name and, for Io, MasterDown and WorkersFailed, their field names.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/error.hpp"
#include "infra/context_chain.hpp"
#include "infra/error.hpp"
#include "infra/result.hpp"

namespace quon::scheduler {

enum class ErrorKind { MsgBus, Io, MasterDown, Other, Signaled, WorkersFailed, Encoding };

class Error {
 public:
  static Error msg_bus(hub::Error err);
  static Error io(infra::Error source, std::string when);
  static Error master_down(std::string when);
  static Error other(std::string message);
  // `Other` whose one message is a foundation error's display text.
  static Error from_infra(const infra::Error& err);
  static Error signaled();
  static Error workers_failed(std::string error);
  static Error encoding(infra::Error err);

  ErrorKind kind() const { return kind_; }
  std::string to_string() const;
  std::optional<std::string> source() const;
  std::string debug() const;
  // The contexts of an `Other` error, outermost first, ending with its cause.
  const std::vector<std::string>& chain() const { return chain_.chain(); }
  // The hub error of `MsgBus`, null otherwise.
  const hub::Error* hub_error() const { return hub_ ? &*hub_ : nullptr; }
  // The I/O error of `Io`, null otherwise.
  const infra::Error* io_error() const { return io_ ? &*io_ : nullptr; }
  // The encoding error of `Encoding`, null otherwise.
  const infra::Error* encoding_error() const { return enc_ ? &*enc_ : nullptr; }
  // The `when` of Io and MasterDown, the `error` of WorkersFailed.
  const std::string& text() const { return text_; }

  // An `Other` error: `ctx`, then this error's chain (or its display text).
  Error context(std::string_view ctx) const;

  bool operator==(const Error&) const = default;

 private:
  explicit Error(ErrorKind kind) : kind_(kind) {}

  ErrorKind kind_;
  std::optional<hub::Error> hub_;    // MsgBus
  std::optional<infra::Error> io_;   // Io
  std::optional<infra::Error> enc_;  // Encoding
  std::string text_;                 // when / error
  infra::ContextChain chain_;        // Other
};

template <class T>
using Result = infra::Expected<T, Error>;

}  // namespace quon::scheduler

template <>
struct fmt::formatter<quon::scheduler::Error> : fmt::formatter<std::string_view> {
  auto format(const quon::scheduler::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
