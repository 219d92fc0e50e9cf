// Source-level hooks: rewrites of a project module's syntax tree (an `ast`
// module object from the interpreter's own parser) made before it is compiled.
//
// The calls these rewrites add reach the extension module's functions as
// `<owner>.__self__.<function>`: `owner` is the builtin name of the probes'
// callback (inject.hpp), a function of the extension module, whose
// `__self__` is that module. So a rewritten module binds no name of its own
// and imports nothing: its namespace (`vars`, `dir`) is the plain module's,
// and no import statement of ours runs in it. Below, `_quon_hook_class`
// stands for `<owner>.__self__._quon_hook_class`, and so on.
//
// `AstInjector` follows every class statement that runs at import time (at
// module level, in class bodies and in the bodies of module-level compound
// statements, never inside a function) with
//     N = _quon_hook_class(N, __file__, <line of the class keyword>)
// placed on the class's last line (inside a class body the bare call, which
// binds no name a second time: the hook returns the class itself, and a
// class namespace such as an Enum's refuses a name defined twice). A
// decorated class also gets `_quon_hook_class_at(__file__, <line>)` in front
// of each decorator, which hooks what that decorator returned before the
// next one sees it (class_hook.hpp).
// Statement kinds it does not know are logged ("Unsupported AST node type:
// <kind>") and left alone.
//
// `RegistryInjector` wraps the values of the module's registry dict literals
// that the source analysis found (`FileModule::registry_elements`) in
// `_quon_r_expr(value, <module hash>, <local index>)`, and the dict and every
// expression between it and its statement in `_quon_r_dict(...)`. Which
// dicts are registries is the source analysis's call, not decided again
// here: a dict is one when the analysis split its first item into an element
// (two tests of their own would disagree: a dict keyed by strings with
// computed values, or one keyed by names holding numbers, passed one and
// failed the other, and each such dict logged a warning per item). Elements
// are matched by the position the analysis recorded: the start of their item
// (the key; the value of a `**` item), or the value's own start. Registries
// in function bodies, loops and match cases are not rewritten. Elements the
// walk does not meet are reported in one warning and returned by `leftover`,
// for the caller to hand to the live session as ignored.
//
// `inject_ast_hooks` runs both as the project settings ask. Everything here
// runs with the interpreter lock held; the tree is changed in place, and a
// failure part way leaves the rewrites made so far.
#pragma once

#include "python.hpp"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "core/module.hpp"
#include "live/file_module.hpp"
#include "py/py_session.hpp"
#include "pyapi.hpp"
#include "session_imports.hpp"

namespace quon::o3 {

inline constexpr std::string_view AST_HOOKS_LOG_TARGET = "quon_o3::ast_hooks";

// `owner.__self__.<func>` as an expression node (`owner` a str); with `at`,
// every node of it has a zero-width position at the start of `at`.
PyResult<PyRef> hook_function(const SessionImports& imports, PyObject* owner, const char* func, PyObject* at);

class AstInjector {
 public:
  AstInjector(const SessionImports& imports, PyObject* owner) : imports_(imports), owner_(owner) {}
  PyResult<void> visit_mod(PyObject* module);
  PyResult<void> visit_body(PyObject* body);
  bool injected() const { return injected_; }

 private:
  PyResult<void> hook_class(PyObject* body, Py_ssize_t i, PyObject* class_def);
  PyResult<void> hook_decorators(PyObject* class_def, PyObject* line);
  const SessionImports& imports_;
  PyObject* owner_;  // borrowed
  bool injected_ = false;
  int class_depth_ = 0;  // class bodies being walked
};

class RegistryInjector {
 public:
  RegistryInjector(const SessionImports& imports, const live::FileModule& module, const core::ModuleHash& hash,
                   PyObject* owner);
  PyResult<void> handle_module(PyObject* module);
  bool injected() const { return injected_; }
  // Local indices of the elements the walk did not meet.
  std::vector<uint64_t> leftover() const;

 private:
  PyResult<PyRef> visit(PyObject* node);
  PyResult<void> visit_body(PyObject* body);
  PyResult<void> visit_field(PyObject* node, const char* field);
  PyResult<void> visit_list_field(PyObject* node, const char* field);
  PyResult<void> visit_dict(PyObject* dict);
  PyResult<void> handle_registry(PyObject* dict, PyObject* values);
  PyResult<PyRef> wrap_call(const char* func, PyObject* node, std::vector<PyRef> extra);
  using Elements = std::map<std::pair<uint32_t, uint32_t>, uint64_t>;
  // The element an item at these positions stands for, or the map's end.
  Elements::iterator find_element(PyObject* key, PyObject* value);
  // The same, removed from the map.
  std::optional<uint64_t> take_element(PyObject* key, PyObject* value);

  const SessionImports& imports_;
  const live::FileModule& module_;
  PyObject* owner_;  // borrowed
  PyRef hash_int_;
  Elements elements_;                              // (line, column) -> local index
  std::vector<std::pair<bool, PyObject*>> stack_;  // (wrap, node), nodes borrowed from the tree
  bool injected_ = false;
};

struct AstHookSettings {
  bool detect_new_overrides = false;
  bool hires_registry_tracking = false;
};

// Rewrites `tree` for the module `hash` as the settings ask. With registry
// tracking on, a hash the live session does not hold is ImportError
// "inject_ast_hooks: unknown module_hash=<hex>". Elements that will not be
// recorded one by one (tracking off, or not met in the tree) are handed to
// the live session as ignored; their local indices are returned, so that a
// cached copy of the rewritten code can hand them on again
// (`ignore_registry_elements`). `owner`: the builtin name (a str) through
// which the added calls reach the extension module.
PyResult<std::vector<uint64_t>> inject_ast_hooks(const SessionImports& imports, py::PySessionRef session,
                                                 const AstHookSettings& settings, PyObject* tree,
                                                 const core::ModuleHash& hash, PyObject* owner);

// A text naming everything `inject_ast_hooks` makes of a tree of the module
// `hash` depend on besides the tree: the settings, `owner`, the hash and the
// positions of the module's registry elements. Equal texts and equal trees
// give equal rewrites and equal indices handed on. The unknown-hash error of
// `inject_ast_hooks` when it would raise it.
PyResult<std::string> ast_hooks_key(py::PySessionRef session, const AstHookSettings& settings,
                                    const core::ModuleHash& hash, PyObject* owner);

// Hands the elements `indices` of the module `hash` to the live session as
// ignored, as `inject_ast_hooks` did when it returned them.
void ignore_registry_elements(py::PySessionRef session, const core::ModuleHash& hash,
                              const std::vector<uint64_t>& indices);

// Whether `inject_ast_hooks` would rewrite the tree of the module `hash`
// (or refuse it). When it would not, what it does besides the tree is done
// here (with registry tracking off, every element of the module handed to the
// live session as ignored), and the module's own code, compiled from its
// source unchanged, is the code the sensor runs: it need not be parsed again.
PyResult<bool> needs_ast_hooks(py::PySessionRef session, const AstHookSettings& settings, const core::ModuleHash& hash);

}  // namespace quon::o3
