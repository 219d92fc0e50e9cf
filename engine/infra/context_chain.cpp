/*
 * Renders a chain of messages as display or debug text and starts one from an Error.
 */
#include "infra/context_chain.hpp"

#include "infra/debug_quote.hpp"
#include "infra/error.hpp"

namespace quon::infra {

// Only the text is kept; the error's kind and errno are lost.
ContextChain ContextChain::from(const Error& e) { return ContextChain(e.to_string()); }

std::string ContextChain::to_string(size_t from) const {
  std::string out;
  // A `from` at or past the end gives an empty string.
  for (size_t i = from; i < chain_.size(); ++i) {
    if (i > from) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string ContextChain::debug() const {
  std::string out = "[";
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(chain_[i]);
  }
  return out + "]";
}

}  // namespace quon::infra
