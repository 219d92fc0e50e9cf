/*
 * Builds the scheduler's error values and turns them into text. Each factory sets the kind and
 * only the members which that kind uses, and to_string, source and debug switch on the kind and
 * read those members without checking them. A new kind therefore needs its members set at creation
 * and a case in the switches. Adding context turns any error into kind Other, whose chain runs
 * from the outermost context to the innermost message.
 */
#include "scheduler/sched_error.hpp"

#include <fmt/format.h>

namespace quon::scheduler {

Error Error::msg_bus(hub::Error err) {
  Error e(ErrorKind::MsgBus);
  e.hub_ = std::move(err);
  return e;
}

Error Error::io(hub::IoError source, std::string when) {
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
  e.chain_.push_back(std::move(message));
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
    case ErrorKind::MsgBus:
      return fmt::format("MsgBus error: {}", hub_->to_string());
    case ErrorKind::Io:
      return fmt::format("Io error when {}: {}", text_, io_->message);
    case ErrorKind::MasterDown:
      return fmt::format("Master is down when {}", text_);
    case ErrorKind::Other:
      // The outermost context comes first, as in "creating the scheduler: no workers per node".
      return fmt::format("{}", fmt::join(chain_, ": "));
    case ErrorKind::Signaled:
      return "Signaled";
    case ErrorKind::WorkersFailed:
      return fmt::format("All workers failed to initialize: {}", text_);
    case ErrorKind::Encoding:
      return fmt::format("Encoding error: {}", enc_->to_string());
  }
  return {};
}

std::optional<std::string> Error::source() const {
  switch (kind_) {
    case ErrorKind::MsgBus:
      return hub_->to_string();
    case ErrorKind::Io:
      return io_->message;
    case ErrorKind::Other:
      // The last entry is the innermost message. A chain of one has no cause beneath it, since
      // that entry is the error itself.
      if (chain_.size() > 1) return chain_.back();
      return std::nullopt;
    case ErrorKind::Encoding:
      return enc_->to_string();
    default:
      return std::nullopt;
  }
}

std::string Error::debug() const {
  switch (kind_) {
    case ErrorKind::MsgBus:
      // The {:?} format quotes and escapes the text, so line breaks inside it stay visible.
      return fmt::format("MsgBus({:?})", hub_->to_string());
    case ErrorKind::Io:
      return fmt::format("Io {{ source: {:?}, when: {:?} }}", io_->message, text_);
    case ErrorKind::MasterDown:
      return fmt::format("MasterDown {{ when: {:?} }}", text_);
    case ErrorKind::Other:
      return fmt::format("Other({:?})", to_string());
    case ErrorKind::Signaled:
      return "Signaled";
    case ErrorKind::WorkersFailed:
      return fmt::format("WorkersFailed {{ error: {:?} }}", text_);
    case ErrorKind::Encoding:
      return fmt::format("Encoding({:?})", enc_->to_string());
  }
  return {};
}

// Returns a new error and leaves this one unchanged. An existing chain is copied in behind the new
// context, so other("a").context("b") holds "b", "a". Other kinds are reduced to their text and
// lose their kind: a Signaled error with context is no longer Signaled, so code that depends on
// the kind must check it first.
Error Error::context(std::string_view ctx) const {
  Error e(ErrorKind::Other);
  e.chain_.emplace_back(ctx);
  if (kind_ == ErrorKind::Other) {
    e.chain_.insert(e.chain_.end(), chain_.begin(), chain_.end());
  } else {
    e.chain_.push_back(to_string());
  }
  return e;
}

}  // namespace quon::scheduler
