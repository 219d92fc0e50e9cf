// The three creators of module records and the registration they share.
#include <algorithm>

#include <fmt/format.h>

#include "infra/fatal.hpp"
#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"
#include "py/py_session.hpp"

namespace quon::py {

namespace fs = std::filesystem;

// Both creators come here when a path already has a record. That record is kept and entered under
// the asked name as well, so the file is not analysed a second time. Its own name stays the one it
// was created with: a file loaded as `mod` and later asked for as `pkg.mod` still reports `mod`.
PyModuleRef PySession::existing_by_path(PyModuleRef existing, const core::ModuleInit& init,
                                        std::optional<PyModuleRef> parent) {
  session_->modules_by_name.insert_check(arena().intern_str(init.name), existing.to_live());
  if (parent) {
    QUON_LOG_DEBUG(PY_SESSION_LOG_TARGET, "binding existing module {} as child: {}.{}",
                   existing.core()->location().to_string(), parent->name(), existing.core()->leaf_name());
    live::ModuleRef::bind_parent(existing.to_live(), arena(), parent->to_live());
  }
  return existing;
}

// Shared last step for new records. A top-level module comes without a parent and is then bound in
// no package.
void PySession::bind_parents(PyModuleRef module, std::optional<PyModuleRef> parent) {
  modules_by_core_.borrow_mut()->emplace(module.core(), module);
  session_->add_module(module.to_live());
  if (parent) live::ModuleRef::bind_parent(module.to_live(), arena(), parent->to_live());
}

// Order matters here: the path check comes before the read, registration comes before the
// analysis, and the analysis runs last. A file that cannot be read is an ordinary error for the
// caller; a path outside a project root at this point is fatal.
PyModuleResult PySession::create_source_module(const core::ModuleInit& init, env::RootedPath path, const fs::path& abs,
                                               std::optional<PyModuleRef> parent) {
  if (!config_.workspace.should_analyze_python(path.root))
    return create_binary_module(init, path, core::ModuleHash{}, parent);
  if (auto existing = session_->find_by_path(path)) return existing_by_path(get_py_ref(existing->core()), init, parent);

  auto source = live::SourceFile::read(abs, decode_python_source);
  if (!source)
    return std::unexpected(live::ModuleError::not_found(
        "create_source_module", fmt::format("{}: {}", abs.native(), source.error().to_string())));
  if (!is_project_root(path.root))
    infra::fatal(
        fmt::format("FileModule must be in a project: {}: {} in {}", init.name, path.rel_path, path.root.to_string()));

  // The hash covers the root, the relative path and the text, so equal text in two places is not
  // hashed from equal input.
  const core::ModuleHash hash = core::ModuleHash::create(path.root->uri_text(), path.rel_path, source->text());
  core::ModuleCore record = core::ModuleCore::create(arena(), init, path.to_owned(), hash);
  QUON_LOG_TRACE(PY_SESSION_LOG_TARGET, "Creating source mod: {}: {}", record.name, path.to_string());
  const std::string file_name = infra::from_utf8_lossy(fs::path(path.rel_path).filename().native());
  // Flags must be set before the record is moved into the file module below.
  if (core::is_test_file_name(file_name)) record.flags |= core::ModuleCore::TEST_FILE;
  const bool is_package = file_name == "__init__.py";

  auto file = live::FileModule::create(*session_, std::move(*source), std::move(record),
                                       builtins_ != nullptr ? builtins_->core() : nullptr);
  if (!file)
    return std::unexpected(live::ModuleError::not_found("create_source_module",
                                                        fmt::format("{}: {}", abs.native(), file.error().to_string())));

  // The code object and the module point at each other, so the code is made first with no module
  // and linked two lines down. Both are held by unique_ptr, so the raw pointers stay valid when
  // the owning containers grow.
  auto* code = code_objects_.emplace_back(std::make_unique<CodeObject>(arena(), nullptr, SourceRange{})).get();
  auto* module = source_records_.emplace_back(std::make_unique<PySourceModule>(this, *file, code)).get();
  code->module = module;
  source_modules_.borrow_mut()->push_back(module);
  const PyModuleRef ref = PyModuleRef::source(module);
  // The module becomes findable by name and path before its analysis starts. An import cycle that
  // leads back here then binds this module in progress instead of creating it again.
  bind_parents(ref, parent);
  if (auto added = session_->add_by_path(ref.to_live()); !added) infra::fatal(added.error().to_string());

  live::Scope& scope = (*file)->scope;
  // Names a module has without assigning them. `__path__` is bound for an `__init__.py` only,
  // since plain modules have none.
  for (std::string_view attr : {"__file__", "__dict__", "__name__", "__path__"}) {
    if (attr == "__path__" && !is_package) continue;
    scope.bind_sym(arena(), false, arena().intern_str(attr), live::SymbolBinding::named(std::string(attr)), 0);
  }
  // Runs after all registration, because the analysis may load further modules that import this
  // one.
  visit_tarjan_node(LoadStackEntry::Kind::Source, ref);
  return ref;
}

// Makes a record without source analysis, for extension modules, directories and files outside the
// analysed roots. If the path already belongs to a source module, that module is returned, so
// callers must not assume a binary result.
PyModuleRef PySession::create_binary_module(const core::ModuleInit& init, env::RootedPath path, core::ModuleHash hash,
                                            std::optional<PyModuleRef> parent) {
  if (auto existing = session_->find_by_path(path)) return existing_by_path(get_py_ref(existing->core()), init, parent);

  core::ModuleCore record = core::ModuleCore::create(arena(), init, path.to_owned(), hash);
  QUON_LOG_TRACE(PY_SESSION_LOG_TARGET, "Creating binary mod: {}: {}", record.name, path.to_string());
  bool exists = false;
  if (path.root.kind() != env::SourceRoot::Kind::Unknowns) {
    if (auto abs = abs_path_of(path)) {
      // The error_code overload keeps a failed status call from throwing; a failure counts as a
      // file that does not exist.
      std::error_code ec;
      const fs::file_status st = fs::status(*abs, ec);
      exists = !ec && fs::exists(st);
      if (exists && is_project_root(path.root) && fs::is_directory(st)) record.flags |= core::ModuleCore::PROJECT_DIR;
    }
  }
  core::ModuleCore* stored = session_->add_ext_module(std::move(record));
  live::BinaryModule* live_module = session_->add_binary_module(stored);
  PyBinaryModule* module = binary_modules_.push(PyBinaryModule(this, live_module));
  const PyModuleRef ref = PyModuleRef::binary(module);
  bind_parents(ref, parent);
  // Only a path found on disk is entered by path. Otherwise the check at the top cannot find it,
  // and two modules given the same nonexistent path keep separate records.
  if (exists) {
    if (auto added = session_->add_by_path(ref.to_live()); !added) infra::fatal(added.error().to_string());
  }
  return ref;
}

PyModuleRef PySession::create_cython_module(const core::ModuleInit& init, env::RootedPath path,
                                            std::optional<PyModuleRef> parent) {
  // The scan comes first because its hash goes into the record.
  auto scan = std::make_unique<CythonAst>(CythonAst::scan(path, *source_loader_));
  const PyModuleRef ref = create_binary_module(init, path, scan->hash(), parent);
  // A path that already belongs to a source module keeps that module and its
  // analysis; the scan is dropped.
  if (PyBinaryModule* b = ref.as_binary()) {
    // The scan is attached before the visit, so the visit finds it on the module.
    b->cython_ast = std::move(scan);
    visit_tarjan_node(LoadStackEntry::Kind::Cython, ref);
  }
  return ref;
}

}  // namespace quon::py
