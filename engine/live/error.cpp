/*
 * Renders the live engine's errors as text in two forms: `to_string` gives a sentence to read,
 * `debug` a structured form with kind names and quoted fields. `ModuleError` switches on its kind,
 * while `Error` visits the variant it holds and lets nested errors render themselves. `context`
 * builds on `to_string` and returns a new error, leaving the one it is called on unchanged.
 */
#include "live/error.hpp"

#include "infra/debug_quote.hpp"
#include "infra/errno_text.hpp"

namespace quon::live {

using infra::debug_quote;

// What `text_` means depends on the kind: the missing name for `NotFound`, the message for `Live`,
// nothing for `BadSyntax`. With `where_` "pkg" and `text_` "mod" the first reads "Module not
// found: pkg:mod".
std::string ModuleError::to_string() const {
  switch (kind_) {
    case Kind::NotFound: return fmt::format("Module not found: {}:{}", where_, text_);
    case Kind::Live: return fmt::format("Live import failed: {}", text_);
    case Kind::BadSyntax: return "Cannot parse module: bad syntax";
  }
  // Reached only if `kind_` holds none of the enumerators above.
  return {};
}

std::string ModuleError::debug() const {
  switch (kind_) {
    case Kind::NotFound:
      // Doubled braces are fmt's escape for a literal one, so the text comes out as NotFound {
      // where: ..., name: ... }.
      return fmt::format("NotFound {{ where: {}, name: {} }}", debug_quote(where_), debug_quote(text_));
    case Kind::Live: return fmt::format("Live({})", debug_quote(text_));
    case Kind::BadSyntax: return "BadSyntax";
  }
  return {};
}

namespace {

std::string infra_debug(const infra::Error& e) {
  return fmt::format("Error {{ kind: {}, message: {} }}", infra::error_kind_name(e.kind()), debug_quote(e.to_string()));
}

}  // namespace

std::string Error::to_string() const {
  // There is no catch-all overload, so a new alternative that none of these accepts stops the
  // build until it gets its text here and in `debug`.
  struct Visitor {
    std::string operator()(const Io& e) const {
      return fmt::format("Io error when {}: {}", e.when, e.source.to_string());
    }
    std::string operator()(const MasterDown& e) const { return fmt::format("Master is down when {}", e.when); }
    std::string operator()(const Errno& e) const {
      return fmt::format("Errno when {}: {}", e.when, infra::errno_text(e.source));
    }
    std::string operator()(const Py& e) const { return fmt::format("Python error when {}: {}", e.when, e.message); }
    // Passed on without a prefix, unlike the module, encoding and bus errors, which name their
    // source first.
    std::string operator()(const api::GeneralError& e) const { return e.to_string(); }
    std::string operator()(const ModuleError& e) const { return fmt::format("Module load error: {}", e.to_string()); }
    std::string operator()(const Signaled&) const { return "Signaled"; }
    std::string operator()(const InitFailed&) const { return "Worker init failed"; }
    std::string operator()(const Encoding& e) const { return fmt::format("Encoding error: {}", e.source.to_string()); }
    std::string operator()(const MsgBus& e) const { return fmt::format("MsgBus error: {}", e.text); }
  };
  return std::visit(Visitor{}, value_);
}

std::string Error::debug() const {
  struct Visitor {
    std::string operator()(const Io& e) const {
      return fmt::format("Io {{ source: {}, when: {} }}", infra_debug(e.source), debug_quote(e.when));
    }
    std::string operator()(const MasterDown& e) const {
      return fmt::format("MasterDown {{ when: {} }}", debug_quote(e.when));
    }
    std::string operator()(const Errno& e) const {
      // Prints the raw error number, where `to_string` prints its text.
      return fmt::format("Errno {{ source: {}, when: {} }}", e.source, debug_quote(e.when));
    }
    std::string operator()(const Py& e) const {
      return fmt::format("Py {{ exc: {}, message: {}, when: {} }}", e.exc.get(), debug_quote(e.message),
                         debug_quote(e.when));
    }
    std::string operator()(const api::GeneralError& e) const { return fmt::format("Other({})", e.debug()); }
    std::string operator()(const ModuleError& e) const { return fmt::format("Module({})", e.debug()); }
    std::string operator()(const Signaled&) const { return "Signaled"; }
    std::string operator()(const InitFailed&) const { return "InitFailed"; }
    std::string operator()(const Encoding& e) const { return fmt::format("Encoding({})", infra_debug(e.source)); }
    std::string operator()(const MsgBus& e) const { return fmt::format("MsgBus({})", debug_quote(e.text)); }
  };
  return std::visit(Visitor{}, value_);
}

// A general error takes the context onto itself. Any other kind is first flattened to its
// `to_string` text, so a `MasterDown` comes back as a general error whose `debug` starts with
// "Other(". Code that acts on the kind must look at it before adding context.
Error Error::context(std::string ctx) const {
  if (const auto* g = other_error()) return Error(g->context(std::move(ctx)));
  return Error(api::GeneralError(to_string()).context(std::move(ctx)));
}

}  // namespace quon::live
