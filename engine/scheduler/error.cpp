/*
 * Builds the scheduler's errors and turns them into text. Each factory function sets the kind and
 * just the fields that kind carries, and the text functions switch on the kind and read those
 * fields without checking that they are set. A new kind therefore needs a factory that fills its
 * fields and a case in the switches below.
 */
#include "scheduler/error.hpp"

#include <fmt/format.h>

#include "infra/debug_quote.hpp"

namespace quon::scheduler {

using infra::debug_quote;

Error Error::msg_bus(hub::Error err) {
  Error e(ErrorKind::MsgBus);
  e.hub_ = std::move(err);
  return e;
}

Error Error::io(infra::Error source, std::string when) {
  Error e(ErrorKind::Io);
  e.io_ = std::move(source);
  e.text_ = std::move(when);
  return e;
}

Error Error::master_down(std::string when) {
  Error e(ErrorKind::MasterDown);
  e.text_ = std::move(when);
  return e;
}

Error Error::other(std::string message) {
  Error e(ErrorKind::Other);
  e.chain_ = infra::ContextChain(std::move(message));
  return e;
}

Error Error::from_infra(const infra::Error& err) {
  Error e(ErrorKind::Other);
  e.chain_ = infra::ContextChain::from(err);
  return e;
}

Error Error::signaled() { return Error(ErrorKind::Signaled); }

Error Error::workers_failed(std::string error) {
  Error e(ErrorKind::WorkersFailed);
  e.text_ = std::move(error);
  return e;
}

Error Error::encoding(infra::Error err) {
  Error e(ErrorKind::Encoding);
  e.enc_ = std::move(err);
  return e;
}

std::string Error::to_string() const {
  switch (kind_) {
    case ErrorKind::MsgBus: return fmt::format("MsgBus error: {}", hub_->to_string());
    case ErrorKind::Io: return fmt::format("Io error when {}: {}", text_, io_->message());
    case ErrorKind::MasterDown: return fmt::format("Master is down when {}", text_);
    case ErrorKind::Other: return chain_.to_string();
    case ErrorKind::Signaled: return "Signaled";
    case ErrorKind::WorkersFailed: return fmt::format("All workers failed to initialize: {}", text_);
    case ErrorKind::Encoding: return fmt::format("Encoding error: {}", enc_->to_string());
  }
  // Only a value outside the enumerators gets here; with no default label, compilers that check
  // switches can warn about a missing kind.
  return {};
}

std::optional<std::string> Error::source() const {
  switch (kind_) {
    case ErrorKind::MsgBus: return hub_->to_string();
    case ErrorKind::Io: return io_->message();
    case ErrorKind::Other:
      // The last entry is the innermost cause. A chain of one message has nothing beneath its
      // display text, so it reports no source.
      if (chain_.size() > 1) return chain_.chain().back();
      return std::nullopt;
    case ErrorKind::Encoding: return enc_->to_string();
    default: return std::nullopt;
  }
}

std::string Error::debug() const {
  switch (kind_) {
    case ErrorKind::MsgBus: return fmt::format("MsgBus({})", debug_quote(hub_->to_string()));
    case ErrorKind::Io:
      // fmt prints doubled braces as single ones, giving `Io { source: ..., when: ... }`.
      return fmt::format("Io {{ source: {}, when: {} }}", debug_quote(io_->message()), debug_quote(text_));
    case ErrorKind::MasterDown: return fmt::format("MasterDown {{ when: {} }}", debug_quote(text_));
    case ErrorKind::Other: return fmt::format("Other({})", debug_quote(to_string()));
    case ErrorKind::Signaled: return "Signaled";
    case ErrorKind::WorkersFailed: return fmt::format("WorkersFailed {{ error: {} }}", debug_quote(text_));
    case ErrorKind::Encoding: return fmt::format("Encoding({})", debug_quote(enc_->to_string()));
  }
  return {};
}

Error Error::context(std::string_view ctx) const {
  Error e(ErrorKind::Other);
  // An `Other` chain is extended entry by entry, so its cause stays last; any other kind is first
  // flattened to its display text. `Signaled` with the context `polling` becomes `polling:
  // Signaled`, and a wrapped hub error is no longer available through `hub_error()`.
  e.chain_ = (kind_ == ErrorKind::Other ? chain_ : infra::ContextChain(to_string())).context(std::string(ctx));
  return e;
}

}  // namespace quon::scheduler
