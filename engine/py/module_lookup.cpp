// The lookups by name, path and spec: the questions the interpreter's import
// system answers, asked of the project's files and of the current loader.
#include <fmt/format.h>

#include "infra/fatal.hpp"
#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"
#include "py/path_tests.hpp"
#include "py/py_session.hpp"

namespace quon::py {

namespace fs = std::filesystem;

namespace {

// The components of `path` after those of `dir`, when `dir` is a prefix of
// it component by component.
std::optional<fs::path> strip_prefix(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (const auto& d : dir) {
    // Empty and `.` components are skipped on both sides, so a directory given as an empty path or
    // `.` is a prefix of every path.
    if (d.empty() || d == ".") continue;
    while (p != path.end() && (p->empty() || *p == ".")) ++p;
    // Whole components are compared: `src` is a prefix of `src/pkg/mod.py` and leaves
    // `pkg/mod.py`, while `sr` is not. A `dir` longer than the path fails here too.
    if (p == path.end() || *p != d) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p)
    if (!p->empty() && *p != ".") rest /= *p;
  // When path and directory are equal the result is an empty path, which is a match and differs
  // from nullopt.
  return rest;
}

std::string_view hint_name(const core::ModuleInit* hint) { return hint != nullptr ? hint->name : "<none>"; }

// A hint may be the tail of the full name: `pkg.y` agrees with the hint `y` but not with `z`.
bool names_agree(std::string_view resolved, std::string_view hint) { return resolved.ends_with(hint); }

}  // namespace

// Only roots of kind Uri count as the project. The lookups search these on disk; for other roots
// they rely on the loader or on the external package itself.
bool PySession::is_project_root(env::SourceRootRef root) const { return root.kind() == env::SourceRoot::Kind::Uri; }

std::optional<fs::path> PySession::abs_path_of(env::RootedPath path) const {
  auto abs = env::abs_path(path, config_.workspace);
  if (!abs) return std::nullopt;
  return std::move(*abs);
}

// The error is copied into the table before it is moved into the result, so this order must stay.
// Both name lookups consult the table before they touch the disk or the loader.
PyModuleResult PySession::remember_failure(std::string_view name, live::ModuleError error) {
  failed_lookups_.borrow_mut()->insert_or_assign(arena().intern_str(name), error);
  return std::unexpected(std::move(error));
}

// The order of `bin_exts` is the precedence: the first suffix with a file wins, even if several
// exist.
std::optional<fs::path> PySession::extension_file(const fs::path& base) const {
  for (const std::string& ext : config_.venv.bin_exts)
    if (is_file(with_ext(base, ext))) return with_ext(base, ext);
  return std::nullopt;
}

// Takes over the environment and flags of `init` but not its name. A `.py` file becomes a source
// module; an extension file or a namespace directory becomes a binary one with an empty hash.
PyModuleResult PySession::make_top_level(const core::ModuleInit& init, std::string_view name, const fs::path& at) {
  core::ModuleInit top = init;
  top.name = name;
  env::RootedPath rooted = config_.workspace.resolve_path(at.native());
  if (at.extension() == ".py") return create_source_module(top, rooted, at, std::nullopt);
  return create_binary_module(top, rooted, core::ModuleHash{}, std::nullopt);
}

// Known modules and remembered failures answer first. A dotted name is then resolved from the left
// by recursion: `a.b.c` needs `a.b`, which needs `a`, and each step ends in get_child_module. Only
// an undotted name searches the import path and, failing that, asks the loader.
PyModuleResult PySession::get_module_by_name(const core::ModuleInit& init) {
  if (const live::ModuleRef* m = session_->modules_by_name.get(init.name)) return get_py_ref(m->core());
  {
    auto failed = failed_lookups_.borrow();
    if (auto it = failed->find(init.name); it != failed->end()) return std::unexpected(it->second);
  }
  const std::string_view name = arena().intern_str(init.name);
  if (name.empty()) return std::unexpected(live::ModuleError::not_found("get_module_by_name", std::string(name)));

  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    const std::string_view parent_name = arena().intern_str(name.substr(0, dot));
    const std::string_view leaf = name.substr(dot + 1);
    // Rejects a leading or trailing dot. For `pkg..x` the parent is `pkg.`, which fails here one
    // level down, and the error is passed up.
    if (parent_name.empty() || leaf.empty())
      return std::unexpected(live::ModuleError::not_found("get_module_by_name", std::string(name)));
    // The parent is looked up with flags 0, since the caller's flags belong to the module it asked
    // for.
    auto parent = QUON_TRY(get_module_by_name(core::ModuleInit{parent_name, init.env, 0}));
    core::ModuleInit child = init;
    child.name = name;
    return get_child_module(parent, leaf, &child);
  }

  // As the interpreter's path finder: in each directory a package, then an
  // extension module, then a source module; a directory without
  // `__init__.py` (a namespace package) only when no directory holds one.
  std::optional<fs::path> namespace_dir;
  for (core::ImportDir* dir : init.env->import_path) {
    // Directories outside the project are left to the loader, which is asked after this loop.
    if (!is_project_root(dir->source_root)) continue;
    const fs::path* root = config_.workspace.get_root_path(dir->source_root);
    if (root == nullptr)
      infra::fatal(
          fmt::format("ImportDir with unresolvable source root {} reached abs_path", dir->source_root.to_string()));
    const fs::path base = *root / dir->rel_path / std::string(name);
    std::optional<fs::path> chosen;
    if (is_file(base / "__init__.py")) {
      if (is_file(with_ext(base, "py")))
        QUON_LOG_WARN(PY_SESSION_LOG_TARGET, "Both __init__.py and {}.py exist for module: {}", name, name);
      chosen = base / "__init__.py";
    } else if (auto ext = extension_file(base)) {
      chosen = std::move(ext);
    } else if (is_file(with_ext(base, "py"))) {
      chosen = with_ext(base, "py");
    } else if (is_dir(base) && !namespace_dir) {
      namespace_dir = base;
    }
    // A file ends the search at once, so the order of the import path decides between directories.
    // A failure to create the module is returned without being remembered.
    if (chosen) return make_top_level(init, name, *chosen);
  }
  if (namespace_dir) return make_top_level(init, name, *namespace_dir);

  // The lambda bounds the LoaderCall guard and the borrow of the loader: both end before the
  // result is handled.
  live::Result<PyModuleRef> loaded = [&]() -> live::Result<PyModuleRef> {
    const LoaderCall call(*this);
    auto loader = loader_.borrow();
    return (*loader)->load_module(*this, name);
  }();
  // Whatever error the loader gave, the caller gets the not-found error, which is also stored so
  // that the next lookup of this name does not reach the loader.
  if (loaded) return *loaded;
  return remember_failure(name, live::ModuleError::not_found("get_module_by_name", std::string(name)));
}

// Finds one component below `parent`, in the order package, extension module, source module,
// Cython file, directory, then the loader's origin. Without `init` the full name and environment
// come from the parent; with it, `init` must already carry the full dotted name, because that name
// is the key for known modules and remembered failures.
PyModuleResult PySession::get_child_module(PyModuleRef parent, std::string_view name, const core::ModuleInit* init) {
  const core::ModuleCore* pcore = parent.core();
  // A module outside the project stands for all its submodules.
  if (!is_project_root(pcore->root)) return parent;

  core::ModuleInit child =
      init != nullptr ? *init
                      : core::ModuleInit{arena().intern_str(fmt::format("{}.{}", pcore->name, name)), pcore->env, 0};
  // Exactly one component is accepted. The child's full name is built beforehand because the error
  // reports it.
  if (name.empty() || name.find('.') != std::string_view::npos)
    return std::unexpected(live::ModuleError::not_found("get_child_module", std::string(child.name)));
  // As the interpreter finds a submodule: the module already known by its
  // dotted name, else the files of the package's directory. Never the
  // package's attribute of that name: `from pkg.a import *` can bind
  // `pkg.conn` to pkg.a's own submodule `conn`, while `import pkg.conn` still
  // means the subpackage pkg/conn.
  if (const live::ModuleRef* known = session_->modules_by_name.get(child.name)) return get_py_ref(known->core());
  {
    // A child that failed once fails without touching the disk again.
    auto failed = failed_lookups_.borrow();
    if (auto it = failed->find(child.name); it != failed->end()) return std::unexpected(it->second);
  }

  const env::RootedPath pkg = pcore->package_path();
  const fs::path child_base = fs::path(pkg.rel_path) / std::string(name);
  auto abs_of = [&](const fs::path& rel) { return abs_path_of(env::RootedPath{pcore->root, rel.native()}); };
  auto rooted = [&](const fs::path& rel) { return env::RootedPath{pcore->root, rel.native()}; };

  const fs::path init_py = child_base / "__init__.py";
  if (auto abs = abs_of(init_py); abs && is_file(*abs))
    return create_source_module(child, rooted(init_py), *abs, parent);
  // An extension module takes precedence over a source module of the same
  // name, as in the interpreter's file finder.
  for (const std::string& ext : config_.venv.bin_exts) {
    const fs::path bin = with_ext(child_base, ext);
    if (auto abs = abs_of(bin); abs && is_file(*abs))
      return create_binary_module(child, rooted(bin), core::ModuleHash{}, parent);
  }
  const fs::path py = with_ext(child_base, "py");
  if (auto abs = abs_of(py); abs && is_file(*abs)) return create_source_module(child, rooted(py), *abs, parent);
  // `pxd` is tried before `pyx`, so the declaration file stands for the module when both exist.
  for (std::string_view ext : {"pxd", "pyx"}) {
    const fs::path cy = with_ext(child_base, ext);
    if (auto abs = abs_of(cy); abs && is_file(*abs)) return create_cython_module(child, rooted(cy), parent);
  }
  // A directory without `__init__.py` comes after all file forms, so `pkg/sub.py` wins over
  // `pkg/sub/`.
  if (auto abs = abs_of(child_base); abs && is_dir(*abs))
    return create_binary_module(child, rooted(child_base), core::ModuleHash{}, parent);

  auto pkg_abs = abs_path_of(pkg);
  if (pkg_abs) {
    auto loader = loader_.borrow();
    std::optional<fs::path> origin;
    {
      const LoaderCall call(*this);
      origin = (*loader)->find_module_origin(*this, child.name, *pkg_abs);
    }
    if (origin) {
      QUON_LOG_DEBUG(PY_SESSION_LOG_TARGET, "Found child binary module by origin: {}: {}", name, origin->native());
      env::RootedPath at = config_.workspace.resolve_path(origin->native());
      // The origin may lie outside the package's directory; the module still gets the child's
      // dotted name and is bound to this parent.
      if (origin->extension() == ".py") return create_source_module(child, at, *origin, parent);
      return create_binary_module(child, at, core::ModuleHash{}, parent);
    }
  }
  return remember_failure(child.name, live::ModuleError::not_found("get_child_module", std::string(child.name)));
}

// Derives a dotted name from the path relative to an import directory. The hint supplies the
// environment and flags, and its name is used only when the path yields none. Of several import
// directories that contain the path, the one with the shortest path wins, which gives the longest
// module name.
infra::Expected<core::ModuleInit, live::ModuleError> PySession::module_path_to_init(env::RootedPath path,
                                                                                    const core::ModuleInit* hint) {
  core::ModuleEnv* env = hint != nullptr ? hint->env : session_->root_env;
  const std::optional<fs::path> abs = abs_path_of(path);
  const bool project = is_project_root(path.root);
  std::optional<std::string> candidate;
  const core::ImportDir* candidate_dir = nullptr;

  for (core::ImportDir* dir : env->import_path) {
    if (dir->source_root != path.root) continue;
    auto rest = strip_prefix(fs::path(path.rel_path), dir->rel_path);
    if (!rest) continue;
    // For `src/pkg/mod.py` with import directories `src/pkg` and `src`, the first gives `mod`;
    // `src` is shorter (3 against 7 characters), replaces it and gives `pkg.mod`. In the other
    // order `src/pkg` is skipped. Comparing lengths is enough because both directories are
    // prefixes of one path.
    if (candidate) {
      if (dir->rel_path.native().size() <= candidate_dir->rel_path.native().size()) {
        QUON_LOG_TRACE(PY_SESSION_LOG_TARGET,
                       "File relative to multiple import dirs, taking uppermost: {}, current={}, new={}",
                       path.to_string(), candidate_dir->rel_path.native(), dir->rel_path.native());
      } else {
        QUON_LOG_TRACE(PY_SESSION_LOG_TARGET,
                       "File relative to multiple import dirs, keeping uppermost: {}, current={}, ignored={}",
                       path.to_string(), candidate_dir->rel_path.native(), dir->rel_path.native());
        continue;
      }
    }
    const std::string text = infra::from_utf8_lossy(rest->native());
    std::optional<std::string> derived;
    if (text.ends_with("/__init__.py")) {
      // `/__init__.py` has 12 characters, so `pkg/__init__.py` becomes `pkg`. An `__init__.py`
      // directly in the import directory has no slash before it, falls to the next branch and is
      // named `__init__`.
      derived = text.substr(0, text.size() - 12);
    } else if (text.ends_with(".py")) {
      derived = text.substr(0, text.size() - 3);
    } else if (abs && is_dir(*abs)) {
      derived = text;
    } else {
      for (const std::string& ext : config_.venv.bin_exts) {
        // The suffixes hold no leading dot, so the dot is checked separately. `fast.abi3.so` with
        // the suffix `abi3.so` has its dot at index 4 and gives `fast`. Longer suffixes must come
        // first in the list, as `so` alone would leave `fast.abi3`.
        if (text.size() > ext.size() && text.ends_with(ext) && text[text.size() - ext.size() - 1] == '.') {
          derived = text.substr(0, text.size() - ext.size() - 1);
          if (project)
            QUON_LOG_DEBUG(PY_SESSION_LOG_TARGET, "Found binary module in project: {}: {}", *derived, path.to_string());
          break;
        }
      }
    }
    if (!derived) {
      // The file lies in an import directory but has no known suffix, like a script. The hint's
      // name is then taken as it is, without looking at further import directories.
      if (hint != nullptr && !candidate) {
        if (hint->name == "__main__") {
          QUON_LOG_DEBUG(PY_SESSION_LOG_TARGET, "Loaded entry point module: {}", hint->name);
        } else if (project) {
          QUON_LOG_ERROR(PY_SESSION_LOG_TARGET, "Cannot extract module name from path {}, hint={}",
                         abs ? abs->native() : path.to_string(), hint->name);
        }
        return core::ModuleInit{arena().intern_str(hint->name), hint->env, hint->flags};
      }
      continue;
    }
    candidate = std::move(derived);
    candidate_dir = dir;
  }

  auto not_found = [&]() -> infra::Expected<core::ModuleInit, live::ModuleError> {
    if (project)
      QUON_LOG_ERROR(PY_SESSION_LOG_TARGET, "Cannot find module name from path {}",
                     abs ? abs->native() : path.to_string());
    return std::unexpected(live::ModuleError::not_found("module_path_to_init", path.to_string()));
  };
  if (!candidate) return not_found();
  std::replace(candidate->begin(), candidate->end(), '/', '.');
  const std::string_view name = arena().intern_str(*candidate);
  // The name is empty when the path is an import directory itself.
  if (name.empty()) return not_found();
  if (hint != nullptr && !names_agree(name, hint->name))
    QUON_LOG_DEBUG(PY_SESSION_LOG_TARGET, "Unexpected name hint for module in path {}: hint={} resolved={}",
                   path.to_string(), hint->name, name);
  return core::ModuleInit{name, env, hint != nullptr ? hint->flags : uint8_t{0}};
}

// A registered path wins over any hint. Otherwise the name is derived from the path, and a dotted
// name has its parent package loaded first, by path and recursively, so the child is created
// through get_child_module and bound in its package.
PyModuleResult PySession::get_module_by_path(env::RootedPath path, const core::ModuleInit* hint) {
  if (config_.workspace.get_root_path(path.root) == nullptr) {
    QUON_LOG_WARN(PY_SESSION_LOG_TARGET, "Skipping module with unresolvable source root: {} (hint={})",
                  path.to_string(), hint_name(hint));
    return std::unexpected(
        live::ModuleError::not_found("get_module_by_path: unresolvable source root", path.to_string()));
  }
  if (auto existing = session_->find_by_path(path)) {
    if (hint != nullptr && !names_agree(existing->name(), hint->name))
      QUON_LOG_WARN(PY_SESSION_LOG_TARGET, "Module name conflict for path {}: requested={} resolved={}",
                    path.to_string(), hint->name, existing->name());
    return get_py_ref(existing->core());
  }
  auto init = QUON_TRY(module_path_to_init(path, hint));

  if (size_t dot = init.name.rfind('.'); dot != std::string_view::npos) {
    const std::string_view parent_name = arena().intern_str(init.name.substr(0, dot));
    const std::string_view leaf = init.name.substr(dot + 1);
    fs::path rel(path.rel_path);
    // An `__init__.py` stands for its directory, so its parent is one level higher:
    // `src/pkg/sub/__init__.py` gives `src/pkg`, as `src/pkg/sub.py` does.
    if (rel.filename() == "__init__.py") rel = rel.parent_path();
    const fs::path dir = rel.parent_path();
    // Starts as a failure, which stands when the path has no directory above it to look in. The
    // error finally returned names the parent.
    PyModuleResult parent = std::unexpected(live::ModuleError::not_found("parent module lookup", ""));
    if (!dir.empty() && !parent_name.empty()) {
      fs::path parent_path = dir / "__init__.py";
      auto abs = abs_path_of(env::RootedPath{path.root, parent_path.native()});
      // Without an `__init__.py` the directory itself is the parent, as a namespace package.
      if (!abs || !is_file(*abs)) parent_path = dir;
      const core::ModuleInit parent_init{parent_name, init.env, 0};
      parent = get_module_by_path(env::RootedPath{path.root, parent_path.native()}, &parent_init);
    }
    if (!parent) {
      QUON_LOG_DEBUG(PY_SESSION_LOG_TARGET, "parent module not found : {:?}", init.name);
      return std::unexpected(live::ModuleError::not_found("parent module lookup", std::string(parent_name)));
    }
    return get_child_module(*parent, leaf, &init);
  }

  auto abs = abs_path_of(path);
  std::error_code ec;
  if (!abs || !fs::exists(*abs, ec))
    return std::unexpected(live::ModuleError::not_found("get_module_path for top", path.to_string()));
  // A top-level directory has no source to analyse and gets a binary record.
  if (is_dir(*abs)) return create_binary_module(init, path, core::ModuleHash{}, std::nullopt);
  return create_source_module(init, path, *abs, std::nullopt);
}

// Tries the origin's path first and the name second. An absent origin, or one that does not exist
// on disk, leads straight to the name.
PyModuleResult PySession::get_module_by_spec(const std::optional<fs::path>& origin, const core::ModuleInit& init) {
  if (origin && !origin->empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(*origin, ec);
    if (!ec && fs::exists(abs, ec) && !ec) {
      env::RootedPath rooted = config_.workspace.resolve_path(abs.native());
      PyModuleResult by_path = get_module_by_path(rooted, &init);
      // For an undotted name the result by path is final, even if it is an error.
      if (by_path || init.name.find('.') == std::string_view::npos) return by_path;
      // A submodule that no import directory holds, found below a package
      // that a finder of its own found (an editable install's hook): the
      // interpreter's name for it finds it through its package, when that
      // leads to this very file.
      PyModuleResult by_name = get_module_by_name(init);
      // The module found by name counts only if its root and path equal the origin's; otherwise
      // the error from the path lookup is returned.
      if (by_name && by_name->core()->location().to_string() == rooted.to_string()) return by_name;
      return by_path;
    }
  }
  return get_module_by_name(init);
}

// Registers a top-level package at a known directory and may be repeated. Only an invalid name or
// a failed creation is an error for the caller; disagreements with earlier registrations are
// logged and the call succeeds.
live::Result<void> PySession::register_package(std::string_view name, const fs::path& dir) {
  if (name.empty() || name.find('.') != std::string_view::npos) {
    QUON_LOG_ERROR(PY_SESSION_LOG_TARGET, "Cannot register child package: {} at {}", name, dir.native());
    return std::unexpected(
        live::Error::other(fmt::format("Cannot register child package: {} at {}", name, dir.native())));
  }
  const fs::path module_path = is_file(dir / "__init__.py") ? dir / "__init__.py" : dir;
  QUON_LOG_INFO(PY_SESSION_LOG_TARGET, "Registering package: {} at {}", name, module_path.native());
  env::RootedPath rooted = config_.workspace.resolve_path(module_path.native());
  std::optional<live::ModuleRef> by_path = session_->find_by_path(rooted);
  const live::ModuleRef* by_name = session_->modules_by_name.get(name);
  if (!by_path) {
    const core::ModuleInit init{arena().intern_str(name), session_->root_env, 0};
    if (is_file(module_path)) {
      QUON_TRY_MAP(create_source_module(init, rooted, module_path, std::nullopt), live::Error);
    } else {
      create_binary_module(init, rooted, core::ModuleHash{}, std::nullopt);
    }
    return {};
  }
  // The file is known but this name is not, so the name is entered as a second one for the same
  // record.
  if (by_name == nullptr) {
    QUON_LOG_ERROR(PY_SESSION_LOG_TARGET, "Package registered by path with different name: {} in {} <> {}",
                   by_path->name(), rooted.to_string(), name);
    session_->modules_by_name.insert_check(arena().intern_str(name), *by_path);
    return {};
  }
  // Identity is tested on the core record, so a package registered twice, or again under an alias,
  // passes.
  if (by_name->is_file() && by_name->core() == by_path->core()) {
    QUON_LOG_INFO(PY_SESSION_LOG_TARGET, "Package registered by path: already ok");
  } else {
    // The name already belongs to a different record. Neither registration is changed.
    QUON_LOG_ERROR(PY_SESSION_LOG_TARGET, "Package registered by path mismatch: {} in {} <> {} in {}", by_name->name(),
                   by_name->core()->location().to_string(), by_path->name(), by_path->core()->location().to_string());
  }
  return {};
}

}  // namespace quon::py
