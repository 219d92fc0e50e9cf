// lab_load(root, name)          loads module `name` of the project at `root` into a
//                               new Python session (kept for the process) and makes
//                               it the lab's module: {"hash", "elements": [(line, col)]}
// lab_inject(tree, classes=True, registries=True, hash=None)
//                               inject_ast_hooks for the lab's module (or `hash`):
//                               the indices of its registry elements not met
// lab_recorded()                what the probe lab's active collector recorded of the
//                               lab's module: {"callees": [line], "whole": [line]}
// lab_holder_links()            [(holder line, [element line])]: element units that
//                               their holder reaches (elements handed over as ignored)
// lab_tracked()                 how many objects the registry tracker holds
// lab_wrap_dynamic(module, collect=True)  wrap_dynamic_import over the lab's session
// lab_symbols()                 names of the symbols the active collector read
// lab_bind(names)               binds top-level names of the lab's module (plain values)
// _quon_r_dict, _quon_r_expr, _quon_hook_class(_at), QuonProxyBase  as quon.sensor.o3
//                               has them, over the lab's tracker and class hooks
#include "testing/proxy_lab.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "ast_hooks.hpp"
#include "class_hook.hpp"
#include "core/code_unit.hpp"
#include "error_map.hpp"
#include "inject.hpp"
#include "object_proxy.hpp"
#include "py/module_record.hpp"
#include "registered.hpp"
#include "registry_tracker.hpp"
#include "session_ctx.hpp"
#include "session_imports.hpp"
#include "testing/probe_lab.hpp"

namespace quon::o3::testing {

// Lets Python code load a project module into a session of its own and run the syntax-tree hooks,
// class hooks, registry tracker and dynamic import wrapper over it. lab_load comes first: it fills
// the shared Lab with the current module, session mutex, tracker and hooks, and the calls that
// need a module raise RuntimeError until then. What runs afterwards is recorded in the probe lab's
// collector state, so lab_recorded and lab_symbols give empty results unless a collector is active
// there. A later lab_load switches the current module while the earlier sessions stay alive.
PyResult<std::pair<std::unique_ptr<py::PySession>, py::PyBinaryLoaderPtr>> session_at(const char* root) {
  auto ctx = QUON_TRY(create_session_ctx(false, std::nullopt, root, env::RoleConfig{}));
  // Copied out before `ctx` is moved into the session, since the moved-from context must not be
  // read afterwards.
  py::PyBinaryLoaderPtr loader = ctx.live_loader;
  auto session = QUON_TRY_MAP(py::PySession::create(std::move(ctx)), to_py_err);
  return std::pair{std::move(session), std::move(loader)};
}

// Gives a borrowed pointer that the session owns, so the session has to outlive it. An invalid
// name and a module that is not a source module both come back as ValueError.
PyResult<py::PySourceModule*> source_module(py::PySession& session, const char* name) {
  auto init = core::ModuleInit::create(name, session.inner().root_env);
  if (!init) return std::unexpected(PyErr::make(PyExc_ValueError, init.error().to_string()));
  auto m = session.get_module_by_name(*init);
  if (!m) {
    // The engine error is first raised as a Python exception and then fetched back, which turns it
    // into the PyErr this function returns.
    raise_engine_error(live::Error(m.error()));
    return fetch_err();
  }
  py::PySourceModule* src = m->as_source();
  if (src == nullptr) return std::unexpected(PyErr::make(PyExc_ValueError, "not a source module"));
  return src;
}

namespace {

struct Lab {
  std::vector<std::unique_ptr<py::PySession>> sessions;  // kept: probes and trackers refer to them
  std::vector<std::unique_ptr<py::PySessionRef::Mutex>> mutexes;
  std::optional<SessionImports> imports;
  std::unique_ptr<RegistryTracker> tracker;
  std::unique_ptr<ClassHooks> hooks;
  // `module` and `mutex` own nothing: they point into the latest entries of `sessions` and
  // `mutexes`. Both are null until the first load and are replaced together, so they belong to the
  // same session.
  py::PySourceModule* module = nullptr;
  py::PySessionRef::Mutex* mutex = nullptr;
};

// The Lab is allocated once and never deleted, so no destructor releases its Python references at
// process exit, when the interpreter may already be gone.
Lab& lab() {
  static Lab* l = new Lab();
  return *l;
}

// What the import binding records for the analysis' registry element units:
// each with its holder (the unit whose children hold it) and its start.
void fill_registry_elements(live::FileModule& fm) {
  // Filling happens once per module; a second pass would append the same elements again and shift
  // the meaning of their indices.
  if (fm.registry_elements.len() != 0) return;
  for (core::CodeUnit* holder : fm.core->units) {
    auto children = holder->child_units.borrow();
    for (core::CodeUnit* u : *children) {
      if ((u->flags & core::CodeUnit::REGISTRY_MEMBER) != 0) {
        // The push order fixes each element's index, which is also its place in the "elements"
        // list that lab_load returns.
        fm.registry_elements.push(live::RegistryElement{u, holder, u->start.value});
      }
    }
  }
}

PyObject* lab_load(PyObject*, PyObject* args) {
  const char *root, *name;
  if (!PyArg_ParseTuple(args, "ss:lab_load", &root, &name)) return nullptr;
  Lab& l = lab();
  // Created on the first load and shared by the later ones. A failed creation leaves it empty, so
  // the next load tries again.
  if (!l.imports) {
    auto s = SessionImports::create();
    if (!s) return std::move(s.error()).restore();
    l.imports = std::move(*s);
  }
  auto s = session_at(root);
  if (!s) return std::move(s.error()).restore();
  auto& session = s->first;
  auto found = source_module(*session, name);
  if (!found) return std::move(found.error()).restore();
  py::PySourceModule* src = *found;
  // Has to run before the elements are listed below, and before lab_inject works on this module.
  fill_registry_elements(*src->file_module);
  auto mutex = std::make_unique<py::PySessionRef::Mutex>();
  // The raw pointer stays valid when `session` is moved into the Lab further down: moving a
  // unique_ptr changes the owner, not the address of the object.
  mutex->session = session.get();
  l.mutex = mutex.get();
  l.module = src;
  l.mutexes.push_back(std::move(mutex));
  l.sessions.push_back(std::move(session));

  auto templates = CtorTemplates::create();
  if (!templates) return std::move(templates.error()).restore();
  auto ii = lab_imports();
  if (!ii) return std::move(ii.error()).restore();
  // The old hooks and tracker are destroyed before the new ones are built. Without the explicit
  // resets, make_unique would construct each replacement while its predecessor still existed.
  l.hooks.reset();
  l.tracker.reset();
  l.tracker = std::make_unique<RegistryTracker>(py::PySessionRef(l.mutex));
  // The lab binds no names, so the unit is taken by position alone.
  l.hooks = std::make_unique<ClassHooks>(
      std::move(*templates), [src, ii = *ii](PyObject* code, uint32_t lineno, std::string_view) -> PyResult<PyRef> {
        // Runs after lab_load has returned, so the lambda holds copies of the two pointers rather
        // than references to locals. `src` remains usable because its session is never dropped.
        live::FileModule& fm = *src->file_module;
        const auto& starts = fm.source.line_starts();
        if (lineno == 0 || lineno > starts.size()) {
          return std::unexpected(PyErr::make(PyExc_RuntimeError, "line outside the module"));
        }
        core::CodeUnit* unit = fm.unit_at_pos(starts[lineno - 1]);
        if (unit == nullptr) return std::unexpected(PyErr::make(PyExc_RuntimeError, "Cannot find code unit"));
        return instrument_ctor(*ii, lab_state(), code, unit);
      });

  live::FileModule& fm = *src->file_module;
  PyRef elements = PyRef::steal(PyList_New(0));
  for (uint64_t i = 0; i < fm.registry_elements.len(); ++i) {
    const auto [line, col] = fm.source.get_line_col(fm.registry_elements.at(i).offset);
    PyRef t = PyRef::steal(Py_BuildValue("(II)", line, col));
    if (!t || PyList_Append(elements.get(), t.get()) < 0) return nullptr;
  }
  // The 16 hash bytes become one unsigned big-endian integer, so a hash ending in 01 00 with zeros
  // before it gives 256. lab_inject reverses this with the same width and byte order; the two must
  // change together.
  const auto& h = src->core()->hash.hash;
  PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(h.data()), 16));
  PyRef hash_int = PyRef::steal(
      PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyLong_Type), "from_bytes", "Os", bytes.get(), "big"));
  if (!hash_int) return nullptr;
  // "O" takes new references, so the dict keeps both objects after the PyRefs here release theirs.
  return Py_BuildValue("{s:O,s:O}", "hash", hash_int.get(), "elements", elements.get());
}

PyObject* lab_inject(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"tree", "classes", "registries", "hash", nullptr};
  PyObject* tree;
  // The "p" format writes a C int, so these cannot be declared bool.
  int classes = 1, registries = 1;
  PyObject* hash_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|ppO:lab_inject", const_cast<char**>(keywords), &tree, &classes,
                                   &registries, &hash_obj)) {
    return nullptr;
  }
  Lab& l = lab();
  if (l.module == nullptr) return PyErr::make(PyExc_RuntimeError, "lab_load first").restore();
  core::ModuleHash hash = l.module->core()->hash;
  if (hash_obj != Py_None) {
    // to_bytes raises OverflowError for a negative integer or one that needs more than 16 bytes,
    // so the copy below has exactly 16 bytes to read.
    PyRef bytes = PyRef::steal(PyObject_CallMethod(hash_obj, "to_bytes", "is", 16, "big"));
    if (!bytes) return nullptr;
    std::copy_n(reinterpret_cast<const uint8_t*>(PyBytes_AsString(bytes.get())), 16, hash.hash.begin());
  }
  AstHookSettings settings{classes != 0, registries != 0};
  auto ii = lab_imports();
  if (!ii) return std::move(ii.error()).restore();
  // The injected calls use the callback name from the probe lab's imports, so they reach the lab's
  // probe callback.
  auto r = inject_ast_hooks(*l.imports, py::PySessionRef(l.mutex), settings, tree, hash, (*ii)->callback_name.get());
  if (!r) return std::move(r.error()).restore();
  PyRef leftover = PyRef::steal(PyList_New(0));
  if (!leftover) return nullptr;
  for (uint64_t i : *r) {
    PyRef n = PyRef::steal(PyLong_FromUnsignedLongLong(i));
    if (!n || PyList_Append(leftover.get(), n.get()) < 0) return nullptr;
  }
  return leftover.release();
}

PyObject* line_list(const live::FileModule& fm, const std::set<uint32_t>& offsets) {
  std::set<uint32_t> lines;
  for (uint32_t o : offsets) lines.insert(fm.source.get_line_col(o).first);
  PyRef list = PyRef::steal(PyList_New(0));
  for (uint32_t line : lines) {
    PyRef n = PyRef::steal(PyLong_FromUnsignedLong(line));
    if (!n || PyList_Append(list.get(), n.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* lab_recorded(PyObject*, PyObject*) {
  Lab& l = lab();
  if (l.module == nullptr) return PyErr::make(PyExc_RuntimeError, "lab_load first").restore();
  const live::FileModule& fm = *l.module->file_module;
  std::set<uint32_t> callees, whole;
  // Walks the current module's units and asks the collector about each, so units recorded from
  // other modules are left out. Without an active collector both lists are empty.
  if (core::DepsCollector* c = lab_state().active_collector) {
    for (core::CodeUnit* u : fm.core->units) {
      if (c->units.contains(u)) callees.insert(u->start.value);
      if (c->units_recursive.contains(u)) whole.insert(u->start.value);
    }
  }
  // "N" hands over the new references from line_list, unlike "O", which would leak them here. A
  // null list makes Py_BuildValue fail and keeps the exception already set.
  return Py_BuildValue("{s:N,s:N}", "callees", line_list(fm, callees), "whole", line_list(fm, whole));
}

PyObject* lab_holder_links(PyObject*, PyObject*) {
  Lab& l = lab();
  if (l.module == nullptr) return PyErr::make(PyExc_RuntimeError, "lab_load first").restore();
  const live::FileModule& fm = *l.module->file_module;
  PyRef out = PyRef::steal(PyList_New(0));
  for (core::CodeUnit* holder : fm.core->units) {
    std::set<uint32_t> linked;
    for (core::CodeUnit* u : fm.core->units) {
      // Looks in the holder unit's own collector, not in the active one, so the result does not
      // depend on probe_begin. Each pair of units is tested, and holders with no linked element
      // are skipped.
      if ((u->flags & core::CodeUnit::REGISTRY_MEMBER) != 0 && holder->collector.units.contains(u)) {
        linked.insert(u->start.value);
      }
    }
    if (linked.empty()) continue;
    PyRef item =
        PyRef::steal(Py_BuildValue("(IN)", fm.source.get_line_col(holder->start.value).first, line_list(fm, linked)));
    if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* lab_wrap_dynamic(PyObject*, PyObject* args) {
  PyObject* module;
  int collect = 1;
  if (!PyArg_ParseTuple(args, "O|p:lab_wrap_dynamic", &module, &collect)) return nullptr;
  Lab& l = lab();
  if (l.module == nullptr) return PyErr::make(PyExc_RuntimeError, "lab_load first").restore();
  auto r = wrap_dynamic_import(lab_state(), py::PySessionRef(l.mutex), collect != 0, module);
  if (!r) return std::move(r.error()).restore();
  return r->release();
}

// The import binding binds a module's top-level names; the lab binds the
// given ones as plain values.
PyObject* lab_bind(PyObject*, PyObject* names_obj) {
  Lab& l = lab();
  if (l.module == nullptr) return PyErr::make(PyExc_RuntimeError, "lab_load first").restore();
  auto names = to_text_list(names_obj);
  if (!names) return std::move(names.error()).restore();
  live::FileModule& fm = *l.module->file_module;
  for (const std::string& name : *names) {
    // `name` dies with the local list, so the scope is given a view of the copy interned in the
    // session's arena.
    std::string_view interned = l.module->session->arena().intern_str(name);
    fm.scope.bind_sym(l.module->session->arena(), true, interned, live::SymbolBinding::value(false), 0);
  }
  Py_RETURN_NONE;
}

PyObject* lab_symbols(PyObject*, PyObject*) {
  std::vector<std::string> names;
  if (core::DepsCollector* c = lab_state().active_collector) {
    // Names are copied into strings and not deduplicated: two recorded symbols with the same name
    // give two entries.
    for (core::SymbolCore* s : c->symbols) names.emplace_back(s->name);
  }
  return sorted_str_list(std::move(names));
}

PyObject* lab_tracked(PyObject*, PyObject*) {
  Lab& l = lab();
  // Works before any lab_load, when there is no tracker yet, and then gives 0.
  return PyLong_FromSize_t(l.tracker ? l.tracker->tracked_count() : 0);
}

}  // namespace

// lab_inject takes a third argument for keywords, so it is cast to PyCFunction; METH_KEYWORDS
// makes the interpreter call it with all three. The null entry ends the table and must stay last.
PyMethodDef proxy_lab_hooks[] = {
    {"lab_load", lab_load, METH_VARARGS, nullptr},
    {"lab_inject", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lab_inject)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"lab_recorded", lab_recorded, METH_NOARGS, nullptr},
    {"lab_holder_links", lab_holder_links, METH_NOARGS, nullptr},
    {"lab_tracked", lab_tracked, METH_NOARGS, nullptr},
    {"lab_wrap_dynamic", lab_wrap_dynamic, METH_VARARGS, nullptr},
    {"lab_symbols", lab_symbols, METH_NOARGS, nullptr},
    {"lab_bind", lab_bind, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Registration stops at the first failure, and names registered before it are not taken back.
int add_instrumentation_names(PyObject* module) {
  if (register_r_expr(module) < 0 || register_r_dict(module) < 0 || register_hook_class(module) < 0 ||
      register_proxy_base(module) < 0) {
    return -1;
  }
  return 0;
}

}  // namespace quon::o3::testing
