// A general error as a chain of messages: the outermost context first, the
// root cause last. Every component's "Other" error variant is one of these.
//
//   ContextChain e("connection refused");
//   e = std::move(e).context("connect to the KV service");
//   e.to_string();  // "connect to the KV service: connection refused"
//   e.debug();      // "[\"connect to the KV service\", \"connection refused\"]"
//
// A default-built chain is empty (a variant that carries no chain); every
// other chain holds at least one message.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace quon::infra {

class Error;

class ContextChain {
 public:
  ContextChain() = default;
  explicit ContextChain(std::string message) { chain_.push_back(std::move(message)); }
  // The display text of a foundation error, as the root of a new chain.
  static ContextChain from(const Error& e);

  // Wraps the chain with a context message, which becomes the outermost one.
  ContextChain context(std::string message) const& {
    ContextChain out = *this;
    return std::move(out).context(std::move(message));
  }
  ContextChain context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }

  bool empty() const { return chain_.empty(); }
  size_t size() const { return chain_.size(); }
  // The outermost message (the chain must not be empty).
  const std::string& message() const { return chain_.front(); }
  // Every message, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }

  // The messages from index `from` on, joined with ": ".
  std::string to_string(size_t from = 0) const;
  // The messages as a list of quoted texts: ["a", "b"].
  std::string debug() const;

  bool operator==(const ContextChain&) const = default;

 private:
  std::vector<std::string> chain_;
};

}  // namespace quon::infra
