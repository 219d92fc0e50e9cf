/*
 * Rewrites a module's Python syntax tree in place so that the program, as it runs, calls hooks
 * after class definitions and around the items of registry dicts. `inject_ast_hooks` runs up to
 * two passes over one tree: AstInjector adds the class hooks, then RegistryInjector wraps dict
 * values whose line and column match an element that the source analysis stored in the session's
 * FileModule. Elements left unmatched are reported to the session as ignored and returned to the
 * caller. The session is locked for lookups and updates, not while a tree is walked.
 * `needs_ast_hooks` tells beforehand whether a tree is wanted, and `ast_hooks_key` puts the inputs
 * of the injection into one string.
 */
#include "ast_hooks.hpp"

#include <string>

#include <fmt/format.h>

#include "infra/log.hpp"
#include "live/live_session.hpp"
#include "session_lock.hpp"

namespace quon::o3 {

namespace {

// PyObject_IsInstance also takes a tuple of classes as `cls`, and subclasses match. Its -1 means
// that a Python exception is set, which is carried on as the error.
PyResult<bool> is_instance(PyObject* obj, PyObject* cls) {
  const int r = PyObject_IsInstance(obj, cls);
  if (r < 0) return fetch_err();
  return r == 1;
}

// A node of class `cls` with the keyword fields of `fields` (pairs of name and value).
PyResult<PyRef> make_node(PyObject* cls, std::initializer_list<std::pair<const char*, PyObject*>> fields) {
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!kwargs) return fetch_err();
  for (const auto& [name, value] : fields) {
    if (PyDict_SetItemString(kwargs.get(), name, value) < 0) return fetch_err();
  }
  PyRef no_args = PyRef::steal(PyTuple_New(0));
  if (!no_args) return fetch_err();
  return call(cls, no_args.get(), kwargs.get());
}

PyResult<void> set_int(PyObject* node, const char* field, PyObject* value) {
  if (PyObject_SetAttrString(node, field, value) < 0) return fetch_err();
  return {};
}

// lineno, end_lineno, col_offset, end_col_offset, in that order.
PyResult<void> set_position(PyObject* node, PyObject* line, PyObject* end_line, PyObject* col, PyObject* end_col) {
  QUON_TRY(set_int(node, "lineno", line));
  QUON_TRY(set_int(node, "end_lineno", end_line));
  QUON_TRY(set_int(node, "col_offset", col));
  return set_int(node, "end_col_offset", end_col);
}

// The wrapper takes the node's four positions.
PyResult<void> fix_wrapper_locations(PyObject* wrapper, PyObject* node) {
  for (const char* field : {"lineno", "end_lineno", "col_offset", "end_col_offset"}) {
    auto v = QUON_TRY(get_attr(node, field));
    QUON_TRY(set_int(wrapper, field, v.get()));
  }
  return {};
}

// A zero-width position at the node's start (`end` false) or end.
PyResult<void> fix_zero_width(PyObject* target, PyObject* node, bool end) {
  // Line and end line get the same object, and so do the two columns. For a node from 3:4 to 3:9,
  // `end` false gives 3:4 to 3:4 and `end` true gives 3:9 to 3:9.
  auto line = QUON_TRY(get_attr(node, end ? "end_lineno" : "lineno"));
  auto col = QUON_TRY(get_attr(node, end ? "end_col_offset" : "col_offset"));
  return set_position(target, line.get(), line.get(), col.get(), col.get());
}

PyResult<uint32_t> u32_attr(PyObject* node, const char* field) {
  auto v = QUON_TRY(get_attr(node, field));
  auto n = QUON_TRY(to_u64(v.get()));
  if (n > UINT32_MAX) return std::unexpected(PyErr::make(PyExc_OverflowError, std::string(field) + " out of range"));
  return static_cast<uint32_t>(n);
}

// Gives the nodes below `node` that have no position the one of their parent, so `node` itself
// must be positioned first.
PyResult<void> fix_missing_locations(const SessionImports& imports, PyObject* node) {
  PyRef args = PyRef::steal(PyTuple_Pack(1, node));
  QUON_TRY(call(imports.fix_missing_locations.get(), args.get()));
  return {};
}

// Returns the node's own list, not a copy: inserting or replacing through the result changes the
// tree.
PyResult<PyRef> list_attr(PyObject* node, const char* field) {
  auto v = QUON_TRY(get_attr(node, field));
  if (!PyList_Check(v.get())) {
    return std::unexpected(PyErr::make(PyExc_TypeError, std::string(field) + " is not a list"));
  }
  return v;
}

}  // namespace

// Builds the expression `<owner>.__self__.<func>`, so the module needs just the one name `owner`
// bound to reach every hook. With `at` given, all three nodes sit at its start with zero width;
// with null they stay without positions, and the caller has to fill these in before the tree is
// compiled.
PyResult<PyRef> hook_function(const SessionImports& imports, PyObject* owner, const char* func, PyObject* at) {
  auto load = QUON_TRY(call(imports.load.get()));
  PyRef self_attr = PyRef::steal(PyUnicode_FromString("__self__"));
  PyRef func_attr = PyRef::steal(PyUnicode_FromString(func));
  if (!self_attr || !func_attr) return fetch_err();
  auto name = QUON_TRY(make_node(imports.name.get(), {{"id", owner}, {"ctx", load.get()}}));
  auto module = QUON_TRY(
      make_node(imports.attribute.get(), {{"value", name.get()}, {"attr", self_attr.get()}, {"ctx", load.get()}}));
  auto f = QUON_TRY(
      make_node(imports.attribute.get(), {{"value", module.get()}, {"attr", func_attr.get()}, {"ctx", load.get()}}));
  if (at != nullptr) {
    for (PyObject* node : {f.get(), module.get(), name.get()}) QUON_TRY(fix_zero_width(node, at, false));
  }
  return f;
}

// ---- AstInjector

PyResult<void> AstInjector::visit_mod(PyObject* module) {
  auto body = QUON_TRY(list_attr(module, "body"));
  return visit_body(body.get());
}

// Walks one statement list and goes down into the lists nested in it. The list grows during the
// walk, as each class gets a statement behind it, so the size is read anew on each round and `i`
// is moved by hand.
PyResult<void> AstInjector::visit_body(PyObject* body) {
  auto walk = [&](PyObject* node, const char* field) -> PyResult<void> {
    auto list = QUON_TRY(list_attr(node, field));
    return visit_body(list.get());
  };
  for (Py_ssize_t i = 0; i < PyList_Size(body);) {
    PyObject* s = PyList_GetItem(body, i);
    if (s == nullptr) return fetch_err();
    // PyList_GetItem lends its reference; this one keeps the statement alive while the lists
    // around it are changed.
    PyRef hold = PyRef::borrow(s);
    auto kind = [&](const PyRef& cls) { return is_instance(s, cls.get()); };
    // Leaf statements are passed over whole: a class nested in one gets no hook.
    auto leaf = QUON_TRY(kind(imports_.leaf_stmts));
    if (leaf) {
      ++i;
      continue;
    }
    auto k = QUON_TRY(kind(imports_.class_def));
    if (k) {
      // The depth is raised just for the body and lowered before the result is checked, so a
      // failure leaves it balanced too. For a class B inside a module-level class A, B is hooked
      // at depth 1 and A, after its body, at depth 0; `hook_class` chooses the form of the hook by
      // this.
      ++class_depth_;
      auto walked = walk(s, "body");
      --class_depth_;
      if (!walked) return walked;
      QUON_TRY(hook_class(body, i, s));
      injected_ = true;
      // Steps over the class and the hook statement just inserted at i + 1, which would otherwise
      // be visited as part of the module's own code.
      i += 2;
      continue;
    }
    struct Compound {
      const PyRef* cls;
      std::vector<const char*> fields;
    };
    const Compound compounds[] = {
        {&imports_.if_, {"body", "orelse"}},
        {&imports_.with_, {"body"}},
        {&imports_.for_, {"body", "orelse"}},
        {&imports_.while_, {"body", "orelse"}},
    };
    bool handled = false;
    for (const Compound& c : compounds) {
      auto is = QUON_TRY(kind(*c.cls));
      if (!is) continue;
      for (const char* f : c.fields) {
        QUON_TRY(walk(s, f));
      }
      handled = true;
      break;
    }
    if (!handled) {
      auto is_try = QUON_TRY(kind(imports_.try_));
      auto is_match = QUON_TRY(kind(imports_.match));
      if (is_try || is_match) {
        if (is_try) {
          QUON_TRY(walk(s, "body"));
        }
        // The handlers and cases are not statements themselves, so the walk goes straight to the
        // `body` of each one.
        auto parts = QUON_TRY(list_attr(s, is_try ? "handlers" : "cases"));
        for (Py_ssize_t h = 0; h < PyList_Size(parts.get()); ++h) {
          QUON_TRY(walk(PyList_GetItem(parts.get(), h), "body"));
        }
        if (is_try) {
          QUON_TRY(walk(s, "orelse"));
          QUON_TRY(walk(s, "finalbody"));
        }
      } else {
        // An unknown statement is not an error: it stays as it is, and classes inside it go
        // unhooked.
        QUON_LOG_WARN(AST_HOOKS_LOG_TARGET, "Unsupported AST node type: {}", type_name(s));
      }
    }
    ++i;
  }
  return {};
}

// In front of each decorator `_quon_hook_class_at(__file__, <line>)`, at the
// decorator's start: the class each decorator returns is hooked before the
// next one sees it.
PyResult<void> AstInjector::hook_decorators(PyObject* class_def, PyObject* line) {
  auto decorators = QUON_TRY(list_attr(class_def, "decorator_list"));
  const Py_ssize_t n = PyList_Size(decorators.get());
  if (n == 0) return {};
  auto load = QUON_TRY(call(imports_.load.get()));
  PyRef file_name = PyRef::steal(PyUnicode_FromString("__file__"));
  if (!file_name) return fetch_err();
  // Runs from the last decorator to the first, because an insertion at k moves only the entries
  // from k on and the indices still to come stay valid. [a, b] becomes [a, hook, b] at k = 1 and
  // [hook, a, hook, b] at k = 0. Python applies decorators from the bottom up, so each hook gets
  // the result of the decorator below it.
  for (Py_ssize_t k = n; k-- > 0;) {
    PyObject* decorator = PyList_GetItem(decorators.get(), k);
    auto func = hook_function(imports_, owner_, "_quon_hook_class_at", decorator);
    // The argument nodes are made anew for each decorator, since each set takes the position of
    // its own decorator. The name string and the Load context carry no position and can be shared.
    auto arg_file = make_node(imports_.name.get(), {{"id", file_name.get()}, {"ctx", load.get()}});
    auto arg_line = make_node(imports_.constant.get(), {{"value", line}});
    for (auto* node : {&func, &arg_file, &arg_line}) {
      if (!*node) return std::unexpected(std::move(node->error()));
    }
    PyRef args = PyRef::steal(PyList_New(0));
    PyRef keywords = PyRef::steal(PyList_New(0));
    if (!args || !keywords) return fetch_err();
    if (PyList_Append(args.get(), arg_file->get()) < 0 || PyList_Append(args.get(), arg_line->get()) < 0)
      return fetch_err();
    auto hook = QUON_TRY(
        make_node(imports_.call.get(), {{"func", func->get()}, {"args", args.get()}, {"keywords", keywords.get()}}));
    for (PyObject* node : {hook.get(), arg_file->get(), arg_line->get()}) {
      QUON_TRY(fix_zero_width(node, decorator, false));
    }
    if (PyList_Insert(decorators.get(), k, hook.get()) < 0) return fetch_err();
  }
  return {};
}

// Inserts the hook call right behind the class at `i`, so the caller must step over two entries.
// At module level the result has the form `Name = <owner>.__self__._quon_hook_class(Name,
// __file__, line)`; within a class body it is the bare call.
PyResult<void> AstInjector::hook_class(PyObject* body, Py_ssize_t i, PyObject* class_def) {
  auto name = QUON_TRY(get_attr(class_def, "name"));
  auto line = QUON_TRY(get_attr(class_def, "lineno"));
  // The end line is optional in a tree: when it is absent or None, the class's first line stands
  // in for it and the lookup's exception is dropped.
  PyRef end_line = PyRef::steal(PyObject_GetAttrString(class_def, "end_lineno"));
  if (!end_line || end_line.get() == Py_None) {
    PyErr_Clear();
    end_line = line;
  }
  QUON_TRY(hook_decorators(class_def, line.get()));
  auto load = QUON_TRY(call(imports_.load.get()));
  auto store = QUON_TRY(call(imports_.store.get()));
  PyRef file_name = PyRef::steal(PyUnicode_FromString("__file__"));
  if (!file_name) return fetch_err();
  auto target = make_node(imports_.name.get(), {{"id", name.get()}, {"ctx", store.get()}});
  // No position is given here, because `fix_missing_locations` below hands the statement's
  // position down to the whole call.
  auto func = hook_function(imports_, owner_, "_quon_hook_class", nullptr);
  auto arg_cls = make_node(imports_.name.get(), {{"id", name.get()}, {"ctx", load.get()}});
  auto arg_file = make_node(imports_.name.get(), {{"id", file_name.get()}, {"ctx", load.get()}});
  auto arg_line = make_node(imports_.constant.get(), {{"value", line.get()}});
  for (auto* n : {&target, &func, &arg_cls, &arg_file, &arg_line}) {
    if (!*n) return std::unexpected(std::move(n->error()));
  }
  PyRef args = PyRef::steal(PyList_New(0));
  PyRef keywords = PyRef::steal(PyList_New(0));
  PyRef targets = PyRef::steal(PyList_New(0));
  if (!args || !keywords || !targets) return fetch_err();
  for (auto* n : {&arg_cls, &arg_file, &arg_line}) {
    if (PyList_Append(args.get(), (*n)->get()) < 0) return fetch_err();
  }
  if (PyList_Append(targets.get(), target->get()) < 0) return fetch_err();
  auto call_node = QUON_TRY(
      make_node(imports_.call.get(), {{"func", func->get()}, {"args", args.get()}, {"keywords", keywords.get()}}));
  // The hook returns the class itself. Inside a class body the name is not
  // bound again: a class namespace may refuse a second assignment (an
  // Enum's does, "'Meta' already defined").
  auto assign = QUON_TRY(
      class_depth_ > 0 ? make_node(imports_.expr.get(), {{"value", call_node.get()}})
                       : make_node(imports_.assign.get(), {{"targets", targets.get()}, {"value", call_node.get()}}));
  PyRef zero = PyRef::steal(PyLong_FromLong(0));
  QUON_TRY(set_position(assign.get(), end_line.get(), end_line.get(), zero.get(), zero.get()));
  QUON_TRY(fix_missing_locations(imports_, assign.get()));
  if (PyList_Insert(body, i + 1, assign.get()) < 0) return fetch_err();
  return {};
}

// ---- RegistryInjector

RegistryInjector::RegistryInjector(const SessionImports& imports, const live::FileModule& module,
                                   const core::ModuleHash& hash, PyObject* owner)
    : imports_(imports), module_(module), owner_(owner) {
  // Indexes the elements by position, the one thing the source analysis and the interpreter's tree
  // have in common. Lines and columns must therefore count as the tree's `lineno` and `col_offset`
  // do. If two elements share a position, the later index replaces the earlier.
  for (uint64_t i = 0; i < module.registry_elements.len(); ++i) {
    const auto [line, col] = module.source.get_line_col(module.registry_elements.at(i).offset);
    elements_.insert_or_assign({line, col}, i);
  }
  // The hash goes into the tree as an integer constant, read with the first byte as the highest:
  // the bytes 01 02 would give 258.
  PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(hash.hash.data()),
                                                       static_cast<Py_ssize_t>(hash.hash.size())));
  if (bytes) {
    hash_int_ = PyRef::steal(
        PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyLong_Type), "from_bytes", "Os", bytes.get(), "big"));
  }
  // A constructor cannot return an error, so the exception is dropped here and the null
  // `hash_int_` makes `handle_module` fail instead.
  if (!hash_int_) PyErr_Clear();
}

// Matched elements are erased as they are met, so what remains after the walk is the unmatched
// rest, listed in order of source position.
std::vector<uint64_t> RegistryInjector::leftover() const {
  std::vector<uint64_t> out;
  for (const auto& [pos, index] : elements_) out.push_back(index);
  return out;
}

PyResult<void> RegistryInjector::handle_module(PyObject* module) {
  if (!hash_int_) return std::unexpected(PyErr::make(PyExc_SystemError, "module hash as int failed"));
  // Must be read before the walk, which takes matched elements out of `elements_`: with 5 at the
  // start and 1 left, the warning says 1/5.
  const size_t total = elements_.size();
  auto body = QUON_TRY(list_attr(module, "body"));
  QUON_TRY(visit_body(body.get()));
  if (!elements_.empty()) {
    QUON_LOG_WARN(AST_HOOKS_LOG_TARGET,
                  "File \"{}\", line {}: {}/{} registry expressions found by the source analysis were not met in the "
                  "interpreter's syntax tree",
                  module_.source.path().string(), elements_.begin()->first.first, elements_.size(), total);
  }
  return {};
}

// Serves for lists of statements and of expressions alike. Entries are replaced one for one, so
// the length can be read once.
PyResult<void> RegistryInjector::visit_body(PyObject* body) {
  const Py_ssize_t n = PyList_Size(body);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(body, i);
    if (item == nullptr) return fetch_err();
    auto r = QUON_TRY(visit(item));
    // PyList_SetItem takes over the reference, hence the `release`. An unchanged node comes back
    // as the same object and its slot is left alone.
    if (r.get() != item && PyList_SetItem(body, i, r.release()) < 0) return fetch_err();
  }
  return {};
}

PyResult<void> RegistryInjector::visit_field(PyObject* node, const char* field) {
  auto child = QUON_TRY(get_attr(node, field));
  // None stands for an optional part that is absent, such as the value of `x: int`.
  if (child.get() == Py_None) return {};
  auto r = QUON_TRY(visit(child.get()));
  if (r.get() != child.get() && PyObject_SetAttrString(node, field, r.get()) < 0) return fetch_err();
  return {};
}

PyResult<void> RegistryInjector::visit_list_field(PyObject* node, const char* field) {
  auto list = QUON_TRY(list_attr(node, field));
  return visit_body(list.get());
}

// Turns `node` into `<owner>.__self__.<func_name>(node, extra...)`. The call takes the node's full
// range, so errors still point at the original expression. For a node from 5:8 to 5:20 the
// function sits at 5:8 and the extra arguments at 5:20, both with zero width.
PyResult<PyRef> RegistryInjector::wrap_call(const char* func_name, PyObject* node, std::vector<PyRef> extra) {
  auto func = QUON_TRY(hook_function(imports_, owner_, func_name, node));
  PyRef args = PyRef::steal(PyList_New(0));
  PyRef keywords = PyRef::steal(PyList_New(0));
  if (!args || !keywords || PyList_Append(args.get(), node) < 0) return fetch_err();
  for (const PyRef& e : extra) {
    if (PyList_Append(args.get(), e.get()) < 0) return fetch_err();
  }
  auto c = QUON_TRY(
      make_node(imports_.call.get(), {{"func", func.get()}, {"args", args.get()}, {"keywords", keywords.get()}}));
  QUON_TRY(fix_wrapper_locations(c.get(), node));
  for (const PyRef& e : extra) {
    QUON_TRY(fix_zero_width(e.get(), node, true));
  }
  return c;
}

// Returns `node` itself, or a new call around it that the caller must put in its place. Apart from
// `try`, node types are compared exactly, without subclasses.
PyResult<PyRef> RegistryInjector::visit(PyObject* node) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(node));
  const SessionImports& k = imports_;
  auto is = [&](const PyRef& cls) { return type == cls.get(); };
  auto is_try = QUON_TRY(is_instance(node, k.try_.get()));

  // `stack_` holds the path from the statement down to this node, each entry with a flag that asks
  // for wrapping. `handle_registry` may set the flag of an entry further up while a child is
  // visited, so it is read through its index after the children are done.
  stack_.emplace_back(false, node);
  const size_t depth = stack_.size() - 1;
  // The branches below keep their outcome in `r` instead of returning it, so that a failure still
  // reaches the `pop_back` and the stack stays in step with the recursion.
  PyResult<void> r;
  auto fields = [&](std::initializer_list<const char*> names) -> PyResult<void> {
    for (const char* f : names) {
      QUON_TRY(visit_field(node, f));
    }
    return {};
  };
  auto lists = [&](std::initializer_list<const char*> names) -> PyResult<void> {
    for (const char* f : names) {
      QUON_TRY(visit_list_field(node, f));
    }
    return {};
  };
  // Visits `field` of each entry of the list `list`.
  auto each = [&](const char* list, const char* field, bool as_list) -> PyResult<void> {
    auto items = QUON_TRY(list_attr(node, list));
    for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
      PyObject* item = PyList_GetItem(items.get(), i);
      QUON_TRY(as_list ? visit_list_field(item, field) : visit_field(item, field));
    }
    return {};
  };
  bool known = true;
  if (is(k.assign) || is(k.aug_assign) || is(k.ann_assign) || is(k.expr) || is(k.named_expr) || is(k.attribute) ||
      is(k.subscript)) {
    r = fields({"value"});
  } else if (is(k.if_)) {
    r = lists({"body", "orelse"});
  } else if (is(k.with_) || is(k.async_with)) {
    r = each("items", "context_expr", false);
    if (r) r = lists({"body"});
  } else if (is_try) {
    r = lists({"body"});
    if (r) r = each("handlers", "body", true);
    if (r) r = lists({"orelse", "finalbody"});
  } else if (is(k.class_def)) {
    r = lists({"body"});
  } else if (is(k.function_def) || is(k.async_function_def)) {
    // Only the decorators are searched: a dict in a function's body is not reached, and an element
    // recorded there would stay unmatched.
    r = lists({"decorator_list"});
  } else if (is(k.bool_op)) {
    r = lists({"values"});
  } else if (is(k.bin_op)) {
    r = fields({"left", "right"});
  } else if (is(k.unary_op)) {
    r = fields({"operand"});
  } else if (is(k.if_exp)) {
    r = fields({"body", "orelse"});
  } else if (is(k.dict)) {
    r = visit_dict(node);
  } else if (is(k.set) || is(k.list) || is(k.tuple)) {
    r = lists({"elts"});
  } else if (is(k.compare)) {
    r = fields({"left"});
    if (r) r = lists({"comparators"});
  } else if (is(k.call)) {
    r = fields({"func"});
    if (r) r = lists({"args"});
    if (r) r = each("keywords", "value", false);
  } else if (is(k.dict_comp) || is(k.list_comp) || is(k.set_comp) || is(k.generator_exp)) {
    // Of a comprehension only the iterables are visited, not the element expressions or the
    // conditions.
    r = each("generators", "iter", false);
  } else {
    // Nothing below other node types is searched, so elements there stay in `elements_` and end up
    // among the leftovers.
    known = false;
  }
  const bool wrap = stack_[depth].first;
  stack_.pop_back();
  if (!r) return std::unexpected(std::move(r.error()));
  if (!known || !wrap) return PyRef::borrow(node);
  injected_ = true;
  return wrap_call("_quon_r_dict", node, {});
}

// The items of a registry are wrapped first and the values visited afterwards. The visit passes
// through the new calls to their first argument, the original value, so a registry nested in a
// value is still found.
PyResult<void> RegistryInjector::visit_dict(PyObject* dict) {
  auto values = QUON_TRY(list_attr(dict, "values"));
  const Py_ssize_t n = PyList_Size(values.get());
  // The analysis splits every item of a registry or none: the first one
  // tells. Fewer than 3 items never make one.
  if (n >= 3 && !elements_.empty()) {
    auto keys = QUON_TRY(list_attr(dict, "keys"));
    PyObject* key = PyList_Size(keys.get()) > 0 ? PyList_GetItem(keys.get(), 0) : Py_None;
    if (find_element(key, PyList_GetItem(values.get(), 0)) != elements_.end()) {
      QUON_TRY(handle_registry(dict, values.get()));
    }
  }
  return visit_body(values.get());
}

// Looks an item up by the start of its key, then by the start of its value. A key of None marks a
// `**` item, which needs a third try: `**base` at 7:4 has its value at 7:6, `lower_bound` gives
// the first element not before 7:6, and one step back lands on 7:4, accepted because the line is
// the same.
RegistryInjector::Elements::iterator RegistryInjector::find_element(PyObject* key, PyObject* value) {
  auto pos_of = [](PyObject* node) -> std::optional<std::pair<uint32_t, uint32_t>> {
    auto line = u32_attr(node, "lineno");
    auto col = u32_attr(node, "col_offset");
    // A node without a usable position just matches nothing; the exception must not stay set for
    // later calls.
    if (!line || !col) {
      PyErr_Clear();
      return std::nullopt;
    }
    return std::pair{*line, *col};
  };
  if (key != Py_None) {
    if (auto p = pos_of(key)) {
      if (auto it = elements_.find(*p); it != elements_.end()) return it;
    }
  }
  auto vpos = pos_of(value);
  if (!vpos) return elements_.end();
  if (auto it = elements_.find(*vpos); it != elements_.end()) return it;
  if (key != Py_None) return elements_.end();
  // A `**` item starts at its operator, before the value, on the same line.
  auto it = elements_.lower_bound(*vpos);
  if (it == elements_.begin()) return elements_.end();
  --it;
  return it->first.first == vpos->first ? it : elements_.end();
}

// Erasing the element lets it match only one item and keeps it out of `leftover`.
std::optional<uint64_t> RegistryInjector::take_element(PyObject* key, PyObject* value) {
  auto it = find_element(key, value);
  if (it == elements_.end()) return std::nullopt;
  const uint64_t index = it->second;
  elements_.erase(it);
  return index;
}

// Turns each matched value into `_quon_r_expr(value, hash, index)`, reached through the owner. The
// dict must already be on `stack_`, as the marking at the end starts from there.
PyResult<void> RegistryInjector::handle_registry(PyObject* dict, PyObject* values) {
  auto keys = QUON_TRY(list_attr(dict, "keys"));
  const Py_ssize_t n = PyList_Size(values);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* value = PyList_GetItem(values, i);
    PyObject* key = i < PyList_Size(keys.get()) ? PyList_GetItem(keys.get(), i) : Py_None;
    std::optional<uint64_t> index = take_element(key, value);
    // An item without an element is logged and left unwrapped; the other items are still handled.
    if (!index) {
      auto vline = QUON_TRY(u32_attr(value, "lineno"));
      QUON_LOG_WARN(AST_HOOKS_LOG_TARGET,
                    "File \"{}\", line {}: registry element has no counterpart among the registry expressions found "
                    "by the source analysis",
                    module_.source.path().string(), vline);
      continue;
    }
    PyRef index_obj = PyRef::steal(PyLong_FromUnsignedLongLong(*index));
    if (!index_obj) return fetch_err();
    // Both constants are made for each item, because `wrap_call` puts them at the end of that
    // item's value.
    auto hash_const = QUON_TRY(make_node(imports_.constant.get(), {{"value", hash_int_.get()}}));
    auto index_const = QUON_TRY(make_node(imports_.constant.get(), {{"value", index_obj.get()}}));
    auto wrapped = QUON_TRY(wrap_call("_quon_r_expr", value, {std::move(hash_const), std::move(index_const)}));
    injected_ = true;
    // The old value survives being replaced, since the new call's argument list holds its own
    // reference to it.
    if (PyList_SetItem(values, i, wrapped.release()) < 0) return fetch_err();
  }
  // Mark the dict and every expression up to its statement for wrapping.
  for (size_t i = stack_.size(); i-- > 0;) {
    // Marks are set on expressions only, so a marked entry cannot be the statement looked for and
    // needs no type check.
    if (stack_[i].first) continue;
    auto stmt = QUON_TRY(is_instance(stack_[i].second, imports_.stmt.get()));
    if (!stmt) continue;
    // The statement at `i` stays unmarked. For `x = [{...}]` the stack is assignment, list, dict:
    // the last two are marked, and `visit` wraps each in `_quon_r_dict`, first the dict and then
    // the list.
    for (size_t j = i + 1; j < stack_.size(); ++j) stack_[j].first = true;
    break;
  }
  return {};
}

// ---- inject_ast_hooks

namespace {

PyErr unknown_module_error(const core::ModuleHash& hash) {
  std::string hex = hash.to_string();
  // Leading zeros are cut from the text: "000a1f" is shown as "a1f", and a hash of zeros alone as
  // "0".
  const size_t first = hex.find_first_not_of('0');
  hex = first == std::string::npos ? "0" : hex.substr(first);
  return PyErr::make(PyExc_ImportError, "inject_ast_hooks: unknown module_hash=" + hex);
}

// Null means that the session knows no module with this hash. The lock covers just the lookup, so
// callers rely on the module staying alive while they use the pointer.
live::FileModule* module_of_hash(py::PySessionRef session, const core::ModuleHash& hash) {
  auto guard = lock_session(session);
  auto modules = guard->inner().modules_by_hash.borrow();
  auto it = modules->find(hash);
  return it != modules->end() ? it->second : nullptr;
}

// Elements that are not recorded one by one: their holder stands for them.
void ignore_elements(py::PySessionRef session, const core::ModuleHash& hash, const std::vector<uint64_t>& indices) {
  if (indices.empty()) return;
  auto guard = lock_session(session);
  for (uint64_t i : indices) guard->inner().registry_element_ignored(hash, i);
}

void ignore_all_elements(py::PySessionRef session, const core::ModuleHash& hash, const live::FileModule* module) {
  if (module == nullptr) return;
  std::vector<uint64_t> all;
  for (uint64_t i = 0; i < module->registry_elements.len(); ++i) all.push_back(i);
  ignore_elements(session, hash, all);
}

}  // namespace

PyResult<bool> needs_ast_hooks(py::PySessionRef session, const AstHookSettings& settings,
                               const core::ModuleHash& hash) {
  // The class hooks go into every class body the tree holds.
  if (settings.detect_new_overrides) return true;
  // From here on this is more than a question: with registry tracking off, the elements are also
  // reported as ignored, since a false answer tells the caller that no injection is needed.
  live::FileModule* module = module_of_hash(session, hash);
  if (!settings.hires_registry_tracking) {
    ignore_all_elements(session, hash, module);
    return false;
  }
  // An unknown module counts as needing hooks, which lets `inject_ast_hooks` report the unknown
  // hash as an error.
  return module == nullptr || module->registry_elements.len() != 0;
}

// Returns the indices it reported as ignored: all of them with registry tracking off, otherwise
// those the walk did not match.
PyResult<std::vector<uint64_t>> inject_ast_hooks(const SessionImports& imports, py::PySessionRef session,
                                                 const AstHookSettings& settings, PyObject* tree,
                                                 const core::ModuleHash& hash, PyObject* owner) {
  // The class hooks can go in first because they leave the positions of existing nodes alone. The
  // registry pass then also walks the inserted statements, but these contain no dict and so match
  // nothing.
  if (settings.detect_new_overrides) {
    AstInjector injector(imports, owner);
    QUON_TRY(injector.visit_mod(tree));
  }
  live::FileModule* module = module_of_hash(session, hash);
  if (!settings.hires_registry_tracking) {
    // An unknown module is an error only when registries are tracked; here there is nothing to
    // ignore.
    if (module == nullptr) return std::vector<uint64_t>{};
    std::vector<uint64_t> all(module->registry_elements.len());
    for (uint64_t i = 0; i < all.size(); ++i) all[i] = i;
    ignore_elements(session, hash, all);
    return all;
  }
  if (module == nullptr) return std::unexpected(unknown_module_error(hash));
  if (module->registry_elements.len() == 0) return std::vector<uint64_t>{};
  RegistryInjector injector(imports, *module, hash, owner);
  auto r = injector.handle_module(tree);
  // The leftovers are collected and ignored before the result is checked, so a walk that failed
  // midway still accounts for the elements it did not reach.
  std::vector<uint64_t> leftover = injector.leftover();
  ignore_elements(session, hash, leftover);
  if (!r) return std::unexpected(std::move(r.error()));
  return leftover;
}

// Two calls give the same text only if settings, owner, module hash and element positions all
// agree. With made-up values it reads
// `classes=true;registries=true;owner=q;module=<hash>;elements=3:4,5:4`; an unknown module has no
// `elements` part and is an error when registries are tracked.
PyResult<std::string> ast_hooks_key(py::PySessionRef session, const AstHookSettings& settings,
                                    const core::ModuleHash& hash, PyObject* owner) {
  auto owner_text = QUON_TRY(to_text(owner));
  std::string key = fmt::format("classes={};registries={};owner={};module={}", settings.detect_new_overrides,
                                settings.hires_registry_tracking, owner_text, hash.to_string());
  live::FileModule* module = module_of_hash(session, hash);
  if (module == nullptr) {
    if (settings.hires_registry_tracking) return std::unexpected(unknown_module_error(hash));
    return key;
  }
  auto guard = lock_session(session);
  key += ";elements=";
  for (uint64_t i = 0; i < module->registry_elements.len(); ++i) {
    const auto [line, col] = module->source.get_line_col(module->registry_elements.at(i).offset);
    key += fmt::format("{}{}:{}", i == 0 ? "" : ",", line, col);
  }
  return key;
}

// Takes indices as `inject_ast_hooks` returns them, so a caller that kept such a list can apply it
// without a tree.
void ignore_registry_elements(py::PySessionRef session, const core::ModuleHash& hash,
                              const std::vector<uint64_t>& indices) {
  ignore_elements(session, hash, indices);
}

}  // namespace quon::o3
