/*
 * Answers module lookups from a name index built once over the baseline graph's binary modules. A
 * load finds the session's module of that name or creates it, and both outcomes then go through
 * one loop that fills in missing symbols. Looking up an origin uses the same index and adds no
 * symbols.
 */
#include "py/baseline_loader.hpp"

#include "infra/log.hpp"
#include "py/py_session.hpp"

namespace quon::py {

namespace {

bool same_location(const core::ModuleCore& a, const core::ModuleCore& b) {
  if (a.root != b.root) return false;
  // Component by component, so "a//b" and "a/b" agree.
  auto ia = a.rel_path.begin(), ib = b.rel_path.begin();
  // A trailing slash gives a path an empty last component; skipping those makes "a/b/" equal "a/b"
  // too.
  auto skip = [](auto& it, auto end) {
    while (it != end && it->empty()) ++it;
  };
  for (;;) {
    skip(ia, a.rel_path.end());
    skip(ib, b.rel_path.end());
    // Equal only when both paths run out together: "a" against "a/b" stops here with one side left
    // over and yields false.
    if (ia == a.rel_path.end() || ib == b.rel_path.end()) return ia == a.rel_path.end() && ib == b.rel_path.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

}  // namespace

BaselineLoader::BaselineLoader(const core::PGraph& baseline) {
  modules_.reserve(baseline.bin_modules.size());
  // The keys view the records' own names, so no lookup may happen once the baseline graph is gone.
  for (const core::ModuleCore* m : baseline.bin_modules) modules_.insert_or_assign(m->name, m);
}

live::Result<PyModuleRef> BaselineLoader::load_module(PySession& session, std::string_view name) {
  auto it = modules_.find(name);
  if (it == modules_.end())
    return std::unexpected(live::Error(live::ModuleError::not_found("load_live", std::string(name))));
  const core::ModuleCore& b = *it->second;

  PyModuleRef module = [&] {
    if (auto known = session.find_module(name)) {
      if (same_location(*known->core(), b)) {
        QUON_LOG_TRACE(PY_SESSION_LOG_TARGET, "Loading existing baseline module: {}: {}", name,
                       b.location().to_string());
      } else {
        QUON_LOG_WARN(PY_SESSION_LOG_TARGET,
                      "Loading existing module from baseline with conflicting paths, {}: current={} new={}", name,
                      known->core()->location().to_string(), b.location().to_string());
      }
      return *known;
    }
    QUON_LOG_TRACE(PY_SESSION_LOG_TARGET, "Loading new baseline module: {}: {}", name, b.location().to_string());
    const core::ModuleInit init{session.arena().intern_str(name), session.inner().root_env, 0};
    return session.create_binary_module(init, b.location(), b.hash, std::nullopt);
  }();

  core::ModuleCore* target = module.core();
  for (const core::SymbolCore* sym : b.symtable.defs) {
    const std::string_view sym_name = session.arena().intern_str(sym->name);
    // Tested before inserting, so a symbol the module already has keeps its own flags, and a
    // second load of the same name adds nothing.
    if (target->symtable.find(sym_name) != nullptr) continue;
    target->symtable.defs.insert_check(
        session.inner().graph.records.make<core::SymbolCore>(core::SymbolCore{sym_name, sym->flags}));
  }
  return module;
}

std::optional<std::filesystem::path> BaselineLoader::find_module_origin(PySession& session, std::string_view name,
                                                                        const std::filesystem::path&) {
  auto it = modules_.find(name);
  if (it == modules_.end()) return std::nullopt;
  auto abs = env::abs_path(it->second->location(), session.workspace());
  // A location that cannot be made absolute is reported just like an unknown name.
  if (!abs) return std::nullopt;
  return std::move(*abs);
}

}  // namespace quon::py
