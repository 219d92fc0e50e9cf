#include "live/error.hpp"

#include <cstring>

namespace quon::live {

std::string ModuleError::to_string() const {
  switch (kind_) {
    case Kind::NotFound:
      return fmt::format("Module not found: {}:{}", where_, text_);
    case Kind::ExternalParent:
      return "Member of external module";
    case Kind::ModulePathConflict:
      return "Module path conflict";
    case Kind::Live:
      return fmt::format("Live import failed: {}", text_);
    case Kind::BadSyntax:
      return "Cannot parse module: bad syntax";
  }
  return {};
}

std::string ModuleError::debug() const {
  switch (kind_) {
    case Kind::NotFound:
      return fmt::format("NotFound {{ where: \"{}\", name: \"{}\" }}", where_, text_);
    case Kind::ExternalParent:
      return "ExternalParent";
    case Kind::ModulePathConflict:
      return "ModulePathConflict";
    case Kind::Live:
      return fmt::format("Live(\"{}\")", text_);
    case Kind::BadSyntax:
      return "BadSyntax";
  }
  return {};
}

std::string errno_text(int code) {
  const char* name = strerrordesc_np(code) != nullptr ? strerrorname_np(code) : nullptr;
  const char* desc = strerrordesc_np(code);
  return fmt::format("{}: {}", name != nullptr ? std::string(name) : fmt::format("E{}", code),
                     desc != nullptr ? desc : "Unknown error");
}

namespace {

std::string infra_debug(const infra::Error& e) {
  return fmt::format("Error {{ kind: {}, message: \"{}\" }}", infra::error_kind_name(e.kind()), e.to_string());
}

}  // namespace

const std::string& Error::Io::source_text() const {
  if (const auto* e = std::get_if<infra::Error>(&source)) return e->to_string();
  return std::get<hub::IoError>(source).message;
}

Error Error::from_scheduler(const scheduler::Error& e) {
  using K = scheduler::ErrorKind;
  switch (e.kind()) {
    case K::MsgBus:
      return Error(*e.hub_error());
    case K::Io:
      return io(hub::IoError{hub::IoKind::Other, 0, e.source().value_or("")}, e.text());
    case K::MasterDown:
      return master_down(e.text());
    case K::Other: {
      const auto& chain = e.chain();
      if (chain.empty()) return other(e.to_string());
      api::GeneralError g(chain.back());
      for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) g = std::move(g).context(*it);
      return Error(std::move(g));
    }
    case K::Signaled:
      return signaled();
    case K::WorkersFailed:
      return other(fmt::format("All workers failed to initialize: {}", e.text()));
    case K::Encoding:
      return encoding(infra::Error::invalid_data(e.source().value_or("")));
  }
  return other(e.to_string());
}

std::string Error::to_string() const {
  struct Visitor {
    std::string operator()(const Io& e) const { return fmt::format("Io error when {}: {}", e.when, e.source_text()); }
    std::string operator()(const MasterDown& e) const { return fmt::format("Master is down when {}", e.when); }
    std::string operator()(const Errno& e) const { return fmt::format("Errno when {}: {}", e.when, errno_text(e.source)); }
    std::string operator()(const Py& e) const { return fmt::format("Python error when {}: {}", e.when, e.message); }
    std::string operator()(const api::GeneralError& e) const { return api::format_cause_chain(e); }
    std::string operator()(const ModuleError& e) const { return fmt::format("Module load error: {}", e.to_string()); }
    std::string operator()(const Signaled&) const { return "Signaled"; }
    std::string operator()(const InitFailed&) const { return "Worker init failed"; }
    std::string operator()(const Encoding& e) const { return fmt::format("Encoding error: {}", e.source.to_string()); }
    std::string operator()(const hub::Error& e) const { return fmt::format("MsgBus error: {}", e.to_string()); }
  };
  return std::visit(Visitor{}, value_);
}

std::string Error::debug() const {
  struct Visitor {
    std::string operator()(const Io& e) const {
      const std::string source = std::holds_alternative<infra::Error>(e.source)
                                     ? infra_debug(std::get<infra::Error>(e.source))
                                     : fmt::format("IoError {{ message: \"{}\" }}", e.source_text());
      return fmt::format("Io {{ source: {}, when: \"{}\" }}", source, e.when);
    }
    std::string operator()(const MasterDown& e) const { return fmt::format("MasterDown {{ when: \"{}\" }}", e.when); }
    std::string operator()(const Errno& e) const {
      return fmt::format("Errno {{ source: {}, when: \"{}\" }}", e.source, e.when);
    }
    std::string operator()(const Py& e) const {
      return fmt::format("Py {{ exc: {}, message: \"{}\", when: \"{}\" }}", e.exc.get(), e.message, e.when);
    }
    std::string operator()(const api::GeneralError& e) const { return fmt::format("Other({})", e.debug()); }
    std::string operator()(const ModuleError& e) const { return fmt::format("Module({})", e.debug()); }
    std::string operator()(const Signaled&) const { return "Signaled"; }
    std::string operator()(const InitFailed&) const { return "InitFailed"; }
    std::string operator()(const Encoding& e) const { return fmt::format("Encoding({})", infra_debug(e.source)); }
    std::string operator()(const hub::Error& e) const { return fmt::format("MsgBus(\"{}\")", e.to_string()); }
  };
  return std::visit(Visitor{}, value_);
}

Error Error::context(std::string ctx) const {
  if (const auto* g = other_error()) return Error(g->context(std::move(ctx)));
  return Error(api::GeneralError(to_string()).context(std::move(ctx)));
}

}  // namespace quon::live
