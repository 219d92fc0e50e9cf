// The errors of the live layer.
//
// `Error` is the error value of the engine's run-level operations (sessions,
// workers, vassals, the master, test selection) and of the operations the
// Python bindings call. Each alternative has a fixed display text:
//
//   Io         "Io error when <when>: <I/O error>"
//   MasterDown "Master is down when <when>"
//   Errno      "Errno when <when>: <ENAME>: <description>"
//   Py         "Python error when <when>: <message>"
//   Other      the chain of context messages, outermost first, joined by ": "
//   Module     "Module load error: <ModuleError>"
//   Signaled   "Signaled"
//   InitFailed "Worker init failed"
//   Encoding   "Encoding error: <codec error>"
//   MsgBus     "MsgBus error: <message-bus error>"
//
// `ModuleError` is the error of loading or finding a module through the
// language session (lang_session.hpp).
//
// `when` texts are short static phrases naming the operation in progress,
// chosen by the code that raises the error.
//
// The run layer converts the scheduler's error into this one variant by
// variant, keeping its I/O and encoding errors whole (run/error.hpp); the
// message bus's errors arrive as their texts.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "api/error.hpp"
#include "infra/context_chain.hpp"
#include "infra/error.hpp"
#include "infra/result.hpp"

namespace quon::live {

class ModuleError {
 public:
  enum class Kind { NotFound, Live, BadSyntax };

  // "Module not found: <where>:<name>"; `where` names the lookup
  // ("get_child_module").
  static ModuleError not_found(std::string_view where, std::string name) {
    return ModuleError(Kind::NotFound, where, std::move(name));
  }
  // "Live import failed: <text>".
  static ModuleError live(std::string text) { return ModuleError(Kind::Live, {}, std::move(text)); }
  static ModuleError bad_syntax() { return ModuleError(Kind::BadSyntax, {}, {}); }

  Kind kind() const { return kind_; }
  std::string_view where() const { return where_; }
  // The module name of NotFound, the text of Live, empty otherwise.
  const std::string& text() const { return text_; }

  std::string to_string() const;
  // "NotFound { where: \"get_child_module\", name: \"x\" }", "BadSyntax", ...
  std::string debug() const;

  bool operator==(const ModuleError&) const = default;

 private:
  ModuleError(Kind kind, std::string_view where, std::string text)
      : kind_(kind), where_(where), text_(std::move(text)) {}

  Kind kind_;
  std::string_view where_;  // static text
  std::string text_;
};

class Error {
 public:
  struct Io {
    infra::Error source;
    std::string when;
  };
  struct MasterDown {
    std::string when;
  };
  struct Errno {
    int source = 0;
    std::string when;
  };
  struct Py {
    // Keeps the Python exception object alive; owned by the bindings, which
    // supply the release function through the deleter.
    std::shared_ptr<void> exc;
    std::string message;
    std::string when;
  };
  struct Signaled {};
  struct InitFailed {};
  struct Encoding {
    infra::Error source;
  };
  // A message-bus error, by its display text.
  struct MsgBus {
    std::string text;
  };

  enum class Kind { Io, MasterDown, Errno, Py, Other, Module, Signaled, InitFailed, Encoding, MsgBus };
  // The alternatives in the order of `Kind`.
  using Value =
      std::variant<Io, MasterDown, Errno, Py, api::GeneralError, ModuleError, Signaled, InitFailed, Encoding, MsgBus>;

  static Error io(infra::Error source, std::string when) { return Error(Io{std::move(source), std::move(when)}); }
  static Error master_down(std::string when) { return Error(MasterDown{std::move(when)}); }
  static Error from_errno(int source, std::string when) { return Error(Errno{source, std::move(when)}); }
  static Error py(std::shared_ptr<void> exc, std::string message, std::string when) {
    return Error(Py{std::move(exc), std::move(message), std::move(when)});
  }
  // `Other` with a single message.
  static Error other(std::string message) { return Error(api::GeneralError(std::move(message))); }
  static Error signaled() { return Error(Signaled{}); }
  static Error init_failed() { return Error(InitFailed{}); }
  static Error encoding(infra::Error source) { return Error(Encoding{std::move(source)}); }
  static Error msg_bus(std::string text) { return Error(MsgBus{std::move(text)}); }

  Error(api::GeneralError e) : value_(std::move(e)) {}
  Error(ModuleError e) : value_(std::move(e)) {}
  // A store error becomes `Other` with exactly its display text.
  static Error from_store(const api::Error& e) { return other(e.to_string()); }
  // A foundation error (a baseline load or save) becomes `Other` whose one
  // message is its display text.
  static Error from_infra(const infra::Error& e) { return other(e.to_string()); }
  // An error of another component that the run level reports but never
  // branches on (a KV or message-bus failure) becomes `Other` whose one
  // message is its display text.
  template <class E>
  static Error from_display(const E& e) {
    return other(std::string(e.to_string()));
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }
  const api::GeneralError* other_error() const { return std::get_if<api::GeneralError>(&value_); }
  const ModuleError* module_error() const { return std::get_if<ModuleError>(&value_); }

  // Wraps the error with a context message: an `Other` error keeps its chain
  // with `ctx` in front; any other becomes `Other` of `ctx` and its display
  // text.
  Error context(std::string ctx) const;

  std::string to_string() const;
  // The variant's name and its fields in order, named fields with their
  // names: "Io { source: ..., when: \"x\" }", "Signaled", "Other([\"a\", \"b\"])".
  std::string debug() const;

 private:
  template <class V>
  explicit Error(V v) : value_(std::move(v)) {}

  Value value_;
};

template <class T>
using Result = infra::Expected<T, Error>;

// Another component's result as a live result: a value passes through, an
// error converts through `convert` or, without one, by its display text
// (`Error::from_display`). Made for QUON_TRY:
//
//   auto kv = QUON_TRY_CTX(to_live(kv::connect(role)), "creating kv client");
//   auto reply = QUON_TRY(to_live(client->recv(), run::from_hub));
template <class T, class E, class F>
Result<T> to_live(infra::Expected<T, E>&& r, F&& convert) {
  if (!r) return std::unexpected(std::forward<F>(convert)(std::move(r).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}
template <class T, class E>
Result<T> to_live(infra::Expected<T, E>&& r) {
  return to_live(std::move(r), [](const E& e) { return Error::from_display(e); });
}

}  // namespace quon::live

template <>
struct fmt::formatter<quon::live::ModuleError> : fmt::formatter<std::string_view> {
  auto format(const quon::live::ModuleError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<quon::live::Error> : fmt::formatter<std::string_view> {
  auto format(const quon::live::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
