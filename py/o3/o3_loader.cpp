/*
 * Loads modules through the running interpreter and mirrors them as records in the Python session.
 * `load_module` looks in `sys.modules`, imports on a miss and then finds or creates the session's
 * record; `register_members` copies the namespace's names into that record's symbol table.
 * `find_module_origin` asks the finders where a module would come from, without importing it
 * itself. The loader holds one reference to the `sys.modules` dict for its whole life, so
 * `new_live_loader` checks its type once and the destructor gives it up under the interpreter
 * lock.
 */
#include "o3_loader.hpp"

#include <chrono>

#include "core/module.hpp"
#include "env/roots/source_root.hpp"
#include "error_map.hpp"
#include "infra/log.hpp"
#include "py/module_record.hpp"
#include "py/py_session.hpp"

namespace quon::o3 {

namespace {

// The module's `__spec__.origin` as text: empty when any read fails or the
// origin is None. `spec_read` tells whether `__spec__` itself could be read.
std::string origin_of(PyObject* module, PyRef& spec, bool& spec_read) {
  // `spec` is handed back to the caller, which reads the search locations from it when the origin
  // is empty.
  spec = PyRef::steal(PyObject_GetAttrString(module, "__spec__"));
  spec_read = bool(spec);
  if (!spec) {
    PyErr_Clear();
    return {};
  }
  PyRef origin = PyRef::steal(PyObject_GetAttrString(spec.get(), "origin"));
  if (!origin || origin.get() == Py_None) {
    PyErr_Clear();
    return {};
  }
  auto text = str_of(origin.get());
  return text ? std::move(*text) : std::string();
}

// The first entry of a non-empty list of str held by `obj.<attr>`.
std::optional<std::string> first_location(PyObject* obj, const char* attr) {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  PyRef list = PyRef::steal(PyObject_GetAttrString(obj, attr));
  if (!list) {
    PyErr_Clear();
    return std::nullopt;
  }
  auto items = to_text_list(list.get());
  if (!items || items->empty()) return std::nullopt;
  return std::move(items->front());
}

}  // namespace

O3Loader::~O3Loader() {
  if (!Py_IsInitialized()) {
    (void)modules_.release();  // the interpreter is gone with its objects
    return;
  }
  // The reference is dropped here and not by the member's own destructor, which runs after this
  // body, when `gil` has already let go of the lock.
  Gil gil;
  modules_ = PyRef();
}

live::Result<py::PyModuleRef> O3Loader::load_module(py::PySession& session, std::string_view name) {
  Gil gil;
  // Taken after the lock, so waiting for it does not count as import time. The cast below rounds
  // down: 100.9 ms gives 100 and stays quiet, 101 ms warns.
  const auto started = std::chrono::steady_clock::now();
  auto key = QUON_TRY_MAP(make_str(name), from_py_err);
  // Null stands for a missing key and for a failed lookup alike; only a pending exception tells
  // them apart, so it is checked before the import starts.
  PyRef module = PyRef::borrow(PyDict_GetItemWithError(modules_.get(), key.get()));
  if (!module) {
    if (PyErr_Occurred()) return std::unexpected(from_py_err(PyErr::fetch()));
    // For a dotted name such as `a.b` this gives the submodule, not the package `a`, so the
    // namespace read below belongs to `name`.
    module = PyRef::steal(PyImport_Import(key.get()));
    if (!module) return std::unexpected(from_py_err(PyErr::fetch()));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (ms.count() > 100) QUON_LOG_WARN(LOADER_LOG_TARGET, "Python import took {}ms: {}", ms.count(), name);

  PyRef spec;
  bool spec_read = false;
  const std::string origin = origin_of(module.get(), spec, spec_read);

  // Asked only after the import, so that a record made while the module's code ran is found
  // instead of a second one being created. The null binary reference is a placeholder that the
  // last branch replaces before `core()` is used.
  std::optional<py::PyModuleRef> found = session.find_module(name);
  py::PyModuleRef result = found.value_or(py::PyModuleRef::binary(nullptr));
  if (found && found->is_source()) {
    QUON_LOG_WARN(LOADER_LOG_TARGET, "Binary module loaded as source file: {}: {}", name,
                  found->core()->location().to_string());
  } else if (found) {
    QUON_LOG_DEBUG(LOADER_LOG_TARGET, "Imported existing live python module: {}, origin={}", name, origin);
  } else {
    const env::Workspace& ws = session.workspace();
    // Owns the text a rooted path borrows until the record copies it.
    std::string located;
    // Built-in names are tested first because their specs carry the origin `built-in`, which is no
    // path. A spec without an origin, as a namespace package has, falls to its first search
    // location: `/a/ns` out of `/a/ns`, `/b/ns`. If nothing fits, or `__spec__` cannot be read,
    // this starting value stays.
    env::RootedPath where{env::SourceRootRegistry::unknowns(), {}};
    if (builtin_names_.contains(std::string(name))) {
      where = env::RootedPath{env::SourceRootRegistry::system(), name};
    } else if (!origin.empty()) {
      located = origin;
      where = ws.resolve_path(std::string_view(located));
    } else if (spec_read) {
      auto first = first_location(spec.get(), "submodule_search_locations");
      if (!first) first = first_location(module.get(), "__path__");
      if (first) {
        located = std::move(*first);
        where = ws.resolve_path(std::string_view(located));
      }
    }
    QUON_LOG_DEBUG(LOADER_LOG_TARGET, "Imported new live python module: {}, origin={}", name, origin);
    auto init = QUON_TRY_MAP(core::ModuleInit::create(name, session.inner().root_env), live::Error::from_infra);
    result = session.create_binary_module(init, where, core::ModuleHash{}, std::nullopt);
  }

  // Runs for a record that already existed too, so names the namespace has gained since are added.
  // An error returns before `members_loaded` is set.
  QUON_TRY_MAP(register_members(session, module.get(), result.core()), from_py_err);
  if (py::PyBinaryModule* binary = result.as_binary()) binary->members_loaded = true;
  return result;
}

PyResult<void> O3Loader::register_members(py::PySession& session, PyObject* module, core::ModuleCore* core) {
  PyRef dict = PyRef::steal(PyObject_GetAttrString(module, "__dict__"));
  if (!dict) return fetch_err();
  if (!PyDict_Check(dict.get())) {
    return std::unexpected(PyErr::make(PyExc_TypeError, "module __dict__ is not a dict: " + type_name(dict.get())));
  }
  infra::StableAlloc& arena = session.arena();
  std::optional<std::vector<std::string>> exported;
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict.get(), &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) continue;
    auto text = QUON_TRY(to_text(key));
    // The symbol keeps a view of its name while `text` dies with this iteration, so the view must
    // point into the session's arena. Symbols from an earlier load are found here and keep their
    // flags.
    std::string_view interned = arena.intern_str(text);
    if (core->symtable.find(interned) == nullptr) {
      core->symtable.defs.insert_check(
          session.inner().graph.records.make<core::SymbolCore>(core::SymbolCore{interned, 0}));
    }
    if (text == "__all__") {
      auto names = QUON_TRY(to_text_list(value));
      exported = std::move(names);
    }
  }
  // Flags wait until the loop is over because `__all__` may stand before the names it lists: in a
  // dict ordered `__all__`, `f`, the symbol `f` does not exist yet when `__all__` is read. A
  // listed name without a symbol is passed over.
  if (exported) {
    for (const std::string& n : *exported) {
      if (core::SymbolCore* sym = core->symtable.find(arena.intern_str(n))) sym->flags |= core::SymbolCore::EXPORTED;
    }
  }
  return {};
}

std::optional<std::filesystem::path> O3Loader::find_module_origin(py::PySession&, std::string_view name,
                                                                  const std::filesystem::path& parent_dir) {
  Gil gil;
  auto meta_path = module_attr("sys", "meta_path");
  if (!meta_path) return std::nullopt;  // the error is dropped with it
  auto py_name = make_str(name);
  if (!py_name) return std::nullopt;
  // Finders expect None as the path of a top-level name and a list of directories for a submodule,
  // hence the one-entry list.
  PyRef path_arg = PyRef::borrow(Py_None);
  if (!parent_dir.empty()) {
    const std::string& raw = parent_dir.native();
    // Bytes that are not valid UTF-8 become U+FFFD instead of failing the call.
    PyRef dir = PyRef::steal(PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "replace"));
    path_arg = PyRef::steal(PyList_New(1));
    if (!dir || !path_arg) {
      PyErr_Clear();
      return std::nullopt;
    }
    // PyList_SetItem takes over the reference, so `dir` has to release it.
    PyList_SetItem(path_arg.get(), 0, dir.release());
  }
  PyRef it = PyRef::steal(PyObject_GetIter(meta_path->get()));
  if (!it) {
    PyErr_Clear();
    return std::nullopt;
  }
  while (true) {
    PyRef finder = PyRef::steal(PyIter_Next(it.get()));
    if (!finder) {
      if (!PyErr_Occurred()) break;
      // A failing item is skipped.
      PyErr_Clear();
      continue;
    }
    PyRef spec =
        PyRef::steal(PyObject_CallMethod(finder.get(), "find_spec", "OOO", py_name->get(), path_arg.get(), Py_None));
    // A finder that raises, lacks `find_spec` or returns None passes the question to the next one,
    // as does a spec whose origin is missing, None or empty.
    if (!spec || spec.get() == Py_None) {
      PyErr_Clear();
      continue;
    }
    PyRef origin = PyRef::steal(PyObject_GetAttrString(spec.get(), "origin"));
    if (!origin || origin.get() == Py_None) {
      PyErr_Clear();
      continue;
    }
    auto text = to_text(origin.get());
    if (!text || text->empty()) continue;
    return std::filesystem::path(std::move(*text));
  }
  return std::nullopt;
}

void O3Loader::print_stack() {
  Gil gil;
  auto fn = module_attr("traceback", "print_stack");
  // A failed lookup of the function is turned into a failed call, so that one branch reports both.
  auto printed = fn ? call(fn->get()) : PyResult<PyRef>(std::unexpected(std::move(fn.error())));
  if (!printed) {
    PyRef failure = printed.error().value();
    QUON_LOG_WARN(LOADER_LOG_TARGET, "Cannot print the Python stack: {}",
                  failure ? exception_display(failure.get()) : std::string("?"));
  }
}

PyResult<py::PyBinaryLoaderPtr> new_live_loader() {
  auto names = QUON_TRY(module_attr("sys", "builtin_module_names"));
  auto list = QUON_TRY(to_text_list(names.get()));
  auto modules = QUON_TRY(module_attr("sys", "modules"));
  // `load_module` hands this object to PyDict_GetItemWithError without another check, so anything
  // but a dict has to be refused here.
  if (!PyDict_Check(modules.get())) {
    return std::unexpected(PyErr::make(PyExc_TypeError, "sys.modules is not a dict: " + type_name(modules.get())));
  }
  std::unordered_set<std::string> builtin(list.begin(), list.end());
  return std::make_shared<O3Loader>(std::move(builtin), std::move(modules));
}

}  // namespace quon::o3
