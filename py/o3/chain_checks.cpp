// The checks the worker's shared-state chain (quon.pytest_session's
// SharedStateChain) makes at every test, over the tables and class
// namespaces a test names: the same answers as the Python they stand for,
// without a Python call per member.
//
// Each looks only into the exact types of the interpreter's containers and
// compares objects by identity: no `__eq__` or `__iter__` of a class of the
// program runs, and nothing is kept or changed. A container of another type
// is iterated as Python's `for` would.
#include "pyapi.hpp"
#include "registered.hpp"

namespace quon::o3 {

namespace {

bool is_list_or_tuple(PyObject* obj) { return PyList_CheckExact(obj) || PyTuple_CheckExact(obj); }

bool is_set(PyObject* obj) { return PySet_CheckExact(obj) || PyFrozenSet_CheckExact(obj); }

bool is_table(PyObject* obj) { return PyList_CheckExact(obj) || PySet_CheckExact(obj) || PyDict_CheckExact(obj); }

// Item `i` of an exact list or tuple, borrowed.
PyObject* item_of(PyObject* seq, Py_ssize_t i) {
  return PyList_CheckExact(seq) ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i);
}

Py_ssize_t length_of(PyObject* seq) { return PyList_CheckExact(seq) ? PyList_Size(seq) : PyTuple_Size(seq); }

// 1 when `value` holds what it held when the chain copied it into `copy`
// (sets as lists of their members, lists, tuples and dicts copied in
// depth): the same objects in the same order; 0 when not; -1 with an
// exception set (a structure too deep for the interpreter's recursion
// limit, as the Python comparison would raise).
int same_table(PyObject* copy, PyObject* value) {
  if (is_set(value)) {
    if (!PyList_CheckExact(copy) || PyList_Size(copy) != PySet_Size(value)) return 0;
    PyRef it = PyRef::steal(PyObject_GetIter(value));
    if (!it) return -1;
    for (Py_ssize_t i = 0;; ++i) {
      PyRef member = PyRef::steal(PyIter_Next(it.get()));
      if (!member) return PyErr_Occurred() != nullptr ? -1 : 1;
      if (i >= PyList_Size(copy) || PyList_GetItem(copy, i) != member.get()) return 0;
    }
  }
  if (Py_TYPE(copy) != Py_TYPE(value)) return 0;
  if (PyDict_CheckExact(value)) {
    if (PyDict_Size(copy) != PyDict_Size(value)) return 0;
    if (Py_EnterRecursiveCall(" while comparing a table with its copy") != 0) return -1;
    Py_ssize_t i = 0, j = 0;
    PyObject *k, *v, *key, *w;
    int same = 1;
    while (same == 1 && PyDict_Next(copy, &i, &k, &v)) {
      if (!PyDict_Next(value, &j, &key, &w) || k != key) {
        same = 0;
      } else {
        same = same_table(v, w);
      }
    }
    Py_LeaveRecursiveCall();
    return same;
  }
  if (is_list_or_tuple(value)) {
    const Py_ssize_t n = length_of(value);
    if (length_of(copy) != n) return 0;
    if (Py_EnterRecursiveCall(" while comparing a table with its copy") != 0) return -1;
    int same = 1;
    for (Py_ssize_t i = 0; same == 1 && i < n; ++i) same = same_table(item_of(copy, i), item_of(value, i));
    Py_LeaveRecursiveCall();
    return same;
  }
  return copy == value ? 1 : 0;
}

PyObject* m_same_table(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "same_table() takes 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  const int same = same_table(args[0], args[1]);
  if (same < 0) return nullptr;
  return PyBool_FromLong(same);
}

// Stops a traversal at the first object it visits.
int take_first(PyObject* obj, void* out) {
  *static_cast<PyObject**>(out) = obj;
  return 1;
}

// The dict a read-only view shows (a class's namespace), borrowed; null
// for a view of another mapping. The view's traversal visits that mapping
// only, as `gc.get_referents` shows.
PyObject* viewed_dict(PyObject* view) {
  if (Py_TYPE(view) != &PyDictProxy_Type) return PyDict_CheckExact(view) ? view : nullptr;
  auto traverse = reinterpret_cast<traverseproc>(PyType_GetSlot(&PyDictProxy_Type, Py_tp_traverse));
  if (traverse == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* mapping = nullptr;
  traverse(view, take_first, &mapping);
  return mapping != nullptr && PyDict_CheckExact(mapping) ? mapping : nullptr;
}

PyObject* m_same_namespace(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "same_namespace() takes 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  PyObject* now = viewed_dict(args[0]);
  if (now == nullptr) return arg_error("same_namespace", "namespace", "a dict or a view of one", args[0]).restore();
  PyObject* noted = args[1];
  if (!PyDict_CheckExact(noted)) return arg_error("same_namespace", "noted", "dict", noted).restore();
  if (PyDict_Size(now) != PyDict_Size(noted)) Py_RETURN_FALSE;
  Py_ssize_t i = 0, j = 0;
  PyObject *k, *v, *key, *w;
  while (PyDict_Next(noted, &i, &k, &v)) {
    if (!PyDict_Next(now, &j, &key, &w) || k != key || v != w) Py_RETURN_FALSE;
  }
  Py_RETURN_TRUE;
}

// Whether `key` is a special name, `__x__` (a str of two characters or more
// that starts and ends with two underscores, as `name[:2] == "__" and
// name[-2:] == "__"` tells).
bool is_special_name(PyObject* key) {
  const Py_ssize_t n = PyUnicode_GetLength(key);
  return n >= 2 && PyUnicode_ReadChar(key, 0) == '_' && PyUnicode_ReadChar(key, 1) == '_' &&
         PyUnicode_ReadChar(key, n - 2) == '_' && PyUnicode_ReadChar(key, n - 1) == '_';
}

// The names of the exact dict `dict` that are no special names; -1 when a key
// is no exact str (a lookup by it might run the program's `__eq__`).
Py_ssize_t count_plain_names(PyObject* dict) {
  Py_ssize_t i = 0, count = 0;
  PyObject *k, *v;
  while (PyDict_Next(dict, &i, &k, &v)) {
    if (!PyUnicode_CheckExact(k)) return -1;
    if (!is_special_name(k)) ++count;
  }
  return count;
}

PyObject* m_same_bindings(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "same_bindings() takes 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  PyObject* now = viewed_dict(args[0]);
  if (now == nullptr) return arg_error("same_bindings", "namespace", "a dict or a view of one", args[0]).restore();
  PyObject* noted = args[1];
  if (!PyDict_CheckExact(noted)) return arg_error("same_bindings", "noted", "dict", noted).restore();
  const Py_ssize_t plain = count_plain_names(noted);
  if (plain < 0 || count_plain_names(now) != plain) Py_RETURN_FALSE;
  Py_ssize_t i = 0;
  PyObject *k, *v;
  while (PyDict_Next(noted, &i, &k, &v)) {
    if (is_special_name(k)) continue;
    // Every key of both is an exact str: the lookup compares strings only.
    PyObject* bound = PyDict_GetItemWithError(now, k);
    if (bound == nullptr && PyErr_Occurred() != nullptr) return nullptr;
    if (bound != v) Py_RETURN_FALSE;
  }
  Py_RETURN_TRUE;
}

// 1 when the dict `now` binds the names of the dict `noted` to the same
// objects, in the same order, or in any order with special names aside
// (`same_namespace`, `same_bindings`); 0 when not; -1 with an exception set.
int same_or_same_bindings(PyObject* now, PyObject* noted) {
  if (PyDict_Size(now) == PyDict_Size(noted)) {
    Py_ssize_t i = 0, j = 0;
    PyObject *k, *v, *key, *w;
    bool same = true;
    while (same && PyDict_Next(noted, &i, &k, &v)) {
      same = PyDict_Next(now, &j, &key, &w) && k == key && v == w;
    }
    if (same) return 1;
  }
  const Py_ssize_t plain = count_plain_names(noted);
  if (plain < 0 || count_plain_names(now) != plain) return 0;
  Py_ssize_t i = 0;
  PyObject *k, *v;
  while (PyDict_Next(noted, &i, &k, &v)) {
    if (is_special_name(k)) continue;
    PyObject* bound = PyDict_GetItemWithError(now, k);
    if (bound == nullptr && PyErr_Occurred() != nullptr) return -1;
    if (bound != v) return 0;
  }
  return 1;
}

// `type.__dict__[name].__get__(cls)`: what the descriptor of `type` itself
// named `name` gives for the class `cls` (a metaclass may define one of its
// own), the descriptor looked up once into `descriptor` and `get`; null with
// an exception set.
PyObject* through_type_descriptor(const char* name, PyObject*& descriptor, descrgetfunc& get, PyObject* cls) {
  if (descriptor == nullptr) {
    PyRef view = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyType_Type), "__dict__"));
    if (!view) return nullptr;
    PyRef found = PyRef::steal(PyObject_GetItem(view.get(), PyRef::steal(PyUnicode_FromString(name)).get()));
    if (!found) return nullptr;
    get = reinterpret_cast<descrgetfunc>(PyType_GetSlot(Py_TYPE(found.get()), Py_tp_descr_get));
    if (get == nullptr) {
      PyErr_Format(PyExc_RuntimeError, "type.__dict__['%s'] is no descriptor", name);
      return nullptr;
    }
    descriptor = found.release();  // kept for the process's life
  }
  return get(descriptor, cls, reinterpret_cast<PyObject*>(Py_TYPE(cls)));
}

// The namespace view of the class `cls`, as
// `type.__dict__["__dict__"].__get__(cls)`; null with an exception set.
PyObject* class_namespace(PyObject* cls) {
  static PyObject* descriptor = nullptr;
  static descrgetfunc get = nullptr;
  return through_type_descriptor("__dict__", descriptor, get, cls);
}

PyObject* m_settled_keys(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_Format(PyExc_TypeError, "settled_keys() takes 3 arguments (%zd given)", nargs);
    return nullptr;
  }
  PyObject* cls = args[0];
  PyObject* judged_members = args[1];
  PyObject* class_members = args[2];
  if (!PyType_Check(cls)) return arg_error("settled_keys", "cls", "a class", cls).restore();
  if (!PyDict_CheckExact(judged_members)) {
    return arg_error("settled_keys", "judged_members", "dict", judged_members).restore();
  }
  if (!PyDict_CheckExact(class_members)) {
    return arg_error("settled_keys", "class_members", "dict", class_members).restore();
  }
  PyRef ident = PyRef::steal(PyLong_FromVoidPtr(cls));
  if (!ident) return nullptr;
  PyObject* noted = PyDict_GetItemWithError(class_members, ident.get());
  if (noted == nullptr && PyErr_Occurred() != nullptr) return nullptr;
  PyObject* entry = PyDict_GetItemWithError(judged_members, ident.get());
  if (entry == nullptr && PyErr_Occurred() != nullptr) return nullptr;
  if (noted == nullptr || !PyTuple_CheckExact(noted) || PyTuple_Size(noted) != 2 || PyTuple_GetItem(noted, 0) != cls ||
      entry == nullptr || !PyTuple_CheckExact(entry) || PyTuple_Size(entry) != 4 || PyTuple_GetItem(entry, 0) != cls ||
      PyTuple_GetItem(entry, 1) != reinterpret_cast<PyObject*>(Py_TYPE(cls))) {
    Py_RETURN_NONE;
  }
  PyObject* before = PyTuple_GetItem(noted, 1);
  PyObject* unsettled = PyTuple_GetItem(entry, 2);
  PyObject* keys = PyTuple_GetItem(entry, 3);
  if (!PyDict_CheckExact(before) || !PyList_CheckExact(unsettled) || PyList_Size(unsettled) != 0 ||
      !PyList_CheckExact(keys)) {
    Py_RETURN_NONE;
  }
  const PyRef held_before = PyRef::borrow(before);
  const PyRef held_keys = PyRef::borrow(keys);
  PyRef view = PyRef::steal(class_namespace(cls));
  if (!view) return nullptr;
  PyObject* now = viewed_dict(view.get());
  if (now == nullptr) Py_RETURN_NONE;
  const int same = same_or_same_bindings(now, held_before.get());
  if (same < 0) return nullptr;
  if (same == 0) Py_RETURN_NONE;
  return PyList_GetSlice(held_keys.get(), 0, PyList_Size(held_keys.get()));
}

bool is_container(PyObject* obj) {
  return is_list_or_tuple(obj) || is_set(obj) || PySet_CheckExact(obj) || PyDict_CheckExact(obj);
}

// An immutable value that is no code: None, a bool, number, string or bytes.
bool is_scalar(PyObject* obj) {
  return obj == Py_None || PyBool_Check(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) ||
         PyComplex_CheckExact(obj) || PyUnicode_CheckExact(obj) || PyBytes_CheckExact(obj);
}

bool is_class(PyObject* obj) { return PyType_IsSubtype(Py_TYPE(obj), &PyType_Type) != 0; }

// Whether the dict `dict`, `n` items long when its iteration began, changed
// size since, with the error Python's own iteration raises then: a judge may
// run the program's code (a metaclass's `__hash__` or `__subclasscheck__`),
// and the caller takes the error as not knowing, as it took the loop's in
// Python.
bool changed_size(PyObject* dict, Py_ssize_t n) {
  if (PyDict_Size(dict) == n) return false;
  PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
  return true;
}

// Calls `judge` with each value of the exact dict `value`, else each member
// of `value` (Python's iteration): the first answer other than 0, else 0.
template <typename Judge>
int first_of(PyObject* value, Judge judge) {
  if (PyDict_CheckExact(value)) {
    const Py_ssize_t n = PyDict_Size(value);
    Py_ssize_t i = 0;
    PyObject *k, *v;
    while (PyDict_Next(value, &i, &k, &v)) {
      PyRef held = PyRef::borrow(v);
      const int found = judge(held.get());
      if (found != 0) return found;
      if (changed_size(value, n)) return -1;
    }
    return 0;
  }
  if (is_list_or_tuple(value)) {
    for (Py_ssize_t i = 0; i < length_of(value); ++i) {
      PyRef held = PyRef::borrow(item_of(value, i));
      const int found = judge(held.get());
      if (found != 0) return found;
    }
    return 0;
  }
  PyRef it = PyRef::steal(PyObject_GetIter(value));
  if (!it) return -1;
  while (PyRef v = PyRef::steal(PyIter_Next(it.get()))) {
    const int found = judge(v.get());
    if (found != 0) return found;
  }
  return PyErr_Occurred() != nullptr ? -1 : 0;
}

// 1 when what `value` hands out (a dict's values, the members of anything
// else) holds a list, set or dict, directly or in tuples and frozensets
// (four levels down counts as one); 0 when not; -1 with an exception set.
int holds_tables(PyObject* value, int depth) {
  if (depth >= 4) return 1;
  return first_of(value, [depth](PyObject* v) -> int {
    if (is_table(v)) return 1;
    if (PyTuple_CheckExact(v) || PyFrozenSet_CheckExact(v)) return holds_tables(v, depth + 1);
    return 0;
  });
}

PyObject* m_holds_tables(PyObject*, PyObject* value) {
  const int found = holds_tables(value, 0);
  if (found < 0) return nullptr;
  return PyBool_FromLong(found);
}

// 1 when `value` (a container's values, a dict's values) holds anything but
// code (`code`: a tuple of the types that are code) at any depth, counting
// four levels down as data; 0 when not; -1 with an exception set.
int holds_data(PyObject* code, PyObject* value, int depth) {
  if (!is_container(value)) {
    const int is_code = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(value)), code);
    return is_code < 0 ? -1 : !is_code;
  }
  if (depth >= 4) return 1;
  return first_of(value, [code, depth](PyObject* v) -> int {
    if (is_scalar(v)) return 1;
    // A class (a registry's usual member) is code.
    if (!is_container(v) && is_class(v)) return 0;
    return holds_data(code, v, depth + 1);
  });
}

PyObject* m_holds_data(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "holds_data() takes 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  if (!PyTuple_CheckExact(args[0])) return arg_error("holds_data", "code", "tuple", args[0]).restore();
  const int found = holds_data(args[0], args[1], 0);
  if (found < 0) return nullptr;
  return PyBool_FromLong(found);
}

// The types that tell, for `holds_state`, an object that holds nothing a
// test fills: the exact types (a frozenset), the types whose subclasses
// hold nothing either, and the forms of the typing module (tuples).
struct Stateless {
  PyObject* exact;
  PyObject* bases;
  PyObject* typing_forms;
};

// 1 when `type` is one of `stateless.exact`, 0 when not, -1 with an
// exception set.
int is_stateless_type(const Stateless& stateless, PyObject* obj) {
  return PySet_Contains(stateless.exact, reinterpret_cast<PyObject*>(Py_TYPE(obj)));
}

// 1 when `value` may hold what a test fills (anything but a function, class,
// module, immutable value, or a container of at most a thousand of them,
// looked into four levels deep; a dict's keys and values count two levels
// down), 0 when not, -1 with an exception set. A read-only view counts as
// the dict it shows when nothing else holds that dict.
int holds_state(const Stateless& stateless, PyObject* value, int depth) {
  int known = is_stateless_type(stateless, value);
  if (known != 0) return known < 0 ? -1 : 0;
  if (is_container(value)) {
    const Py_ssize_t n = PyObject_Size(value);
    if (n < 0) return -1;
    if (depth >= 4 || n > 1000) return 1;
    if (PyDict_CheckExact(value)) {
      if (depth >= 3) return n > 0 ? 1 : 0;
      Py_ssize_t i = 0;
      PyObject *k, *v;
      while (PyDict_Next(value, &i, &k, &v)) {
        // Both held before either is looked at: hashing a type may run a
        // metaclass's code.
        const PyRef pair[] = {PyRef::borrow(k), PyRef::borrow(v)};
        for (const PyRef& held : pair) {
          const int stateless_member = is_stateless_type(stateless, held.get());
          if (stateless_member < 0) return -1;
          if (stateless_member != 0) continue;
          const int found = holds_state(stateless, held.get(), depth + 2);
          if (found != 0) return found;
        }
        if (changed_size(value, n)) return -1;
      }
      return 0;
    }
    return first_of(value, [&stateless, depth](PyObject* v) -> int {
      const int stateless_member = is_stateless_type(stateless, v);
      if (stateless_member != 0) return stateless_member < 0 ? -1 : 0;
      // A class of a metaclass (a registry's usual member) holds no state.
      if (!is_container(v) && is_class(v)) return 0;
      return holds_state(stateless, v, depth + 1);
    });
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  if (Py_TYPE(value) == &PyBaseObject_Type) return 0;
  for (PyObject* bases : {stateless.bases, stateless.typing_forms}) {
    known = PyObject_IsSubclass(type, bases);
    if (known != 0) return known < 0 ? -1 : 0;
  }
  if (Py_TYPE(value) != &PyDictProxy_Type) return 1;
  // A view of a dict that no one else holds: no code can change it.
  PyObject* mapping = viewed_dict(value);
  if (mapping == nullptr || Py_REFCNT(mapping) > 1) return 1;
  const Py_ssize_t size = PyDict_Size(mapping);
  if (depth >= 4 || size > 1000) return 1;
  Py_ssize_t i = 0;
  PyObject *k, *v;
  while (PyDict_Next(mapping, &i, &k, &v)) {
    PyRef held = PyRef::borrow(v);
    const int found = holds_state(stateless, held.get(), depth + 1);
    if (found != 0) return found;
    if (changed_size(mapping, size)) return -1;
  }
  return 0;
}

PyObject* m_holds_state(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 4) {
    PyErr_Format(PyExc_TypeError, "holds_state() takes 4 arguments (%zd given)", nargs);
    return nullptr;
  }
  if (!PyFrozenSet_CheckExact(args[0])) return arg_error("holds_state", "exact", "frozenset", args[0]).restore();
  if (!PyTuple_CheckExact(args[1])) return arg_error("holds_state", "bases", "tuple", args[1]).restore();
  if (!PyTuple_CheckExact(args[2])) return arg_error("holds_state", "typing_forms", "tuple", args[2]).restore();
  const int found = holds_state(Stateless{args[0], args[1], args[2]}, args[3], 0);
  if (found < 0) return nullptr;
  return PyBool_FromLong(found);
}

// The method resolution order of the class `cls`, as
// `type.__dict__["__mro__"].__get__(cls)`; null with an exception set.
PyObject* class_mro(PyObject* cls) {
  static PyObject* descriptor = nullptr;
  static descrgetfunc get = nullptr;
  return through_type_descriptor("__mro__", descriptor, get, cls);
}

// Whether `type(obj) in (list, set, dict)` tells what the exact-type test
// tells: the class of `obj` has a metaclass whose comparison is `type`'s own
// (a metaclass's `__eq__` would be asked by Python's `in`).
bool table_test_exact(PyObject* obj) {
  static void* const type_compare = PyType_GetSlot(&PyType_Type, Py_tp_richcompare);
  PyTypeObject* meta = Py_TYPE(reinterpret_cast<PyObject*>(Py_TYPE(obj)));
  return meta == &PyType_Type || PyType_GetSlot(meta, Py_tp_richcompare) == type_compare;
}

// 1 when a class of the method resolution order of `type(value)` but its
// last (`object`) binds a name that is no special name (`__x__`) nor
// "_abc_impl" to a list, set or dict, or to anything but a
// `functools.cached_property` (`cached_property`) that `holds_state` tells
// as holding state; 0 when none does; 2 when a name is no exact str or a
// member's class has a metaclass of its own comparison (the caller's Python
// loop answers, as those may run the program's code); -1 with an exception
// set. The loop of SharedStateChain._holds_left_state, member by member.
int classes_hold_state(const Stateless& stateless, PyObject* cached_property, PyObject* value) {
  PyRef mro = PyRef::steal(class_mro(reinterpret_cast<PyObject*>(Py_TYPE(value))));
  if (!mro) return -1;
  if (!PyTuple_CheckExact(mro.get())) return 2;
  const Py_ssize_t classes = PyTuple_Size(mro.get()) - 1;
  for (Py_ssize_t c = 0; c < classes; ++c) {
    PyRef view = PyRef::steal(class_namespace(PyTuple_GetItem(mro.get(), c)));
    if (!view) return -1;
    PyObject* dict = viewed_dict(view.get());
    if (dict == nullptr) return 2;
    const PyRef held_dict = PyRef::borrow(dict);
    const Py_ssize_t n = PyDict_Size(dict);
    Py_ssize_t i = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &i, &k, &v)) {
      if (!PyUnicode_CheckExact(k)) return 2;
      if (is_special_name(k) || PyUnicode_CompareWithASCIIString(k, "_abc_impl") == 0) continue;
      const PyRef member = PyRef::borrow(v);
      if (!table_test_exact(member.get())) return 2;
      if (is_table(member.get())) return 1;
      if (reinterpret_cast<PyObject*>(Py_TYPE(member.get())) != cached_property) {
        const int found = holds_state(stateless, member.get(), 0);
        if (found != 0) return found;
      }
      if (changed_size(dict, n)) return -1;
    }
  }
  return 0;
}

PyObject* m_classes_hold_state(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 5) {
    PyErr_Format(PyExc_TypeError, "classes_hold_state() takes 5 arguments (%zd given)", nargs);
    return nullptr;
  }
  if (!PyFrozenSet_CheckExact(args[0])) return arg_error("classes_hold_state", "exact", "frozenset", args[0]).restore();
  if (!PyTuple_CheckExact(args[1])) return arg_error("classes_hold_state", "bases", "tuple", args[1]).restore();
  if (!PyTuple_CheckExact(args[2])) {
    return arg_error("classes_hold_state", "typing_forms", "tuple", args[2]).restore();
  }
  if (!PyType_Check(args[3])) return arg_error("classes_hold_state", "cached_property", "a class", args[3]).restore();
  const int found = classes_hold_state(Stateless{args[0], args[1], args[2]}, args[3], args[4]);
  if (found < 0) return nullptr;
  if (found == 2) Py_RETURN_NONE;
  return PyBool_FromLong(found);
}

// 1 when the list, set or dict `table` hands out classes only, or lists and
// tuples of classes, and not more than a thousand of either; 0 when not;
// -1 with an exception set.
int holds_classes(PyObject* table) {
  const Py_ssize_t n = PyObject_Size(table);
  if (n < 0) return -1;
  if (n > 1000) return 0;
  const int other = first_of(table, [](PyObject* v) -> int {
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
      if (length_of(v) > 1000) return 1;
      for (Py_ssize_t i = 0; i < length_of(v); ++i) {
        if (!is_class(item_of(v, i))) return 1;
      }
      return 0;
    }
    return is_class(v) ? 0 : 1;
  });
  return other < 0 ? -1 : !other;
}

PyObject* m_holds_classes(PyObject*, PyObject* table) {
  const int found = holds_classes(table);
  if (found < 0) return nullptr;
  return PyBool_FromLong(found);
}

// (module name, name) -> the units naming it, in the order the triples
// come, keyed in the order each pair first comes.
PyObject* m_group_reads(PyObject*, PyObject* reads) {
  PyRef it = PyRef::steal(PyObject_GetIter(reads));
  if (!it) return nullptr;
  PyRef grouped = PyRef::steal(PyDict_New());
  if (!grouped) return nullptr;
  while (PyRef read = PyRef::steal(PyIter_Next(it.get()))) {
    PyRef triple = PyTuple_CheckExact(read.get()) ? read : PyRef::steal(PySequence_Tuple(read.get()));
    if (!triple) return nullptr;
    if (PyTuple_Size(triple.get()) != 3) {
      PyErr_Format(PyExc_ValueError, "group_reads: a read is (module name, name, unit), not %zd values",
                   PyTuple_Size(triple.get()));
      return nullptr;
    }
    PyRef key = PyRef::steal(PyTuple_Pack(2, PyTuple_GetItem(triple.get(), 0), PyTuple_GetItem(triple.get(), 1)));
    if (!key) return nullptr;
    PyObject* unit = PyTuple_GetItem(triple.get(), 2);
    PyObject* units = PyDict_GetItemWithError(grouped.get(), key.get());
    if (units != nullptr) {
      if (PyList_Append(units, unit) < 0) return nullptr;
      continue;
    }
    if (PyErr_Occurred() != nullptr) return nullptr;
    PyRef made = PyRef::steal(PyList_New(1));
    if (!made) return nullptr;
    Py_INCREF(unit);
    PyList_SetItem(made.get(), 0, unit);
    if (PyDict_SetItem(grouped.get(), key.get(), made.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred() != nullptr) return nullptr;
  return grouped.release();
}

// Whether the exact str `name` is the sensor's (`_quon_...`) or a special
// name (`__x__`): as `name[:1] == "_" and _own_or_dunder(name)`.
bool own_or_special(PyObject* name) {
  const Py_ssize_t n = PyUnicode_GetLength(name);
  if (n < 1 || PyUnicode_ReadChar(name, 0) != '_') return false;
  static constexpr char own[] = "_quon_";
  bool is_own = n >= 6;
  for (Py_ssize_t i = 0; is_own && i < 6; ++i) is_own = PyUnicode_ReadChar(name, i) == Py_UCS4(own[i]);
  return is_own || is_special_name(name);
}

// Adds each key of `keys` (a list, else any iterable) to the set `found`.
int add_keys(PyObject* found, PyObject* keys) {
  if (PyList_CheckExact(keys)) {
    for (Py_ssize_t i = 0; i < PyList_Size(keys); ++i) {
      if (PySet_Add(found, PyList_GetItem(keys, i)) < 0) return -1;
    }
    return 0;
  }
  PyRef it = PyRef::steal(PyObject_GetIter(keys));
  if (!it) return -1;
  while (PyRef key = PyRef::steal(PyIter_Next(it.get()))) {
    if (PySet_Add(found, key.get()) < 0) return -1;
  }
  return PyErr_Occurred() != nullptr ? -1 : 0;
}

// What `follow_plans` tells of one pair whose plan holds: the cached
// functions to `on_cached`, the keys of each class (judged at this test, else
// by `on_class`) into `found`. 0, or -1 with an exception set.
int follow_plan(PyObject* plan, PyObject* judged, PyObject* found, PyObject* on_cached, PyObject* on_class) {
  PyObject* cached = PyTuple_GetItem(plan, 2);
  PyObject* classes = PyTuple_GetItem(plan, 3);
  if (cached == nullptr || classes == nullptr) return -1;
  if (!PyList_CheckExact(cached) || !PyTuple_CheckExact(classes)) {
    PyErr_SetString(PyExc_TypeError, "follow_plans: a plan's cached functions are a list, its classes a tuple");
    return -1;
  }
  for (Py_ssize_t i = 0; i < PyList_Size(cached); ++i) {
    PyRef f = PyRef::borrow(PyList_GetItem(cached, i));
    PyRef done = PyRef::steal(PyObject_CallFunctionObjArgs(on_cached, f.get(), nullptr));
    if (!done) return -1;
  }
  for (Py_ssize_t i = 0; i < PyTuple_Size(classes); ++i) {
    PyObject* cls = PyTuple_GetItem(classes, i);
    PyRef ident = PyRef::steal(PyLong_FromVoidPtr(cls));
    if (!ident) return -1;
    PyObject* known = PyDict_GetItemWithError(judged, ident.get());
    if (known == nullptr && PyErr_Occurred() != nullptr) return -1;
    if (known != nullptr && PyTuple_CheckExact(known) && PyTuple_Size(known) == 2 && PyTuple_GetItem(known, 0) == cls) {
      PyRef keys = PyRef::borrow(PyTuple_GetItem(known, 1));
      if (add_keys(found, keys.get()) < 0) return -1;
      continue;
    }
    PyRef keys = PyRef::steal(PyObject_CallFunctionObjArgs(on_class, cls, nullptr));
    if (!keys || add_keys(found, keys.get()) < 0) return -1;
  }
  return 0;
}

PyObject* m_follow_plans(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 9) {
    PyErr_Format(PyExc_TypeError, "follow_plans() takes 9 arguments (%zd given)", nargs);
    return nullptr;
  }
  PyObject* units_of = args[0];
  PyObject* plans = args[1];
  PyObject* modules = args[2];
  PyObject* judged = args[3];
  PyObject* found = args[4];
  PyObject* missing = args[5];
  PyObject* on_pair = args[6];
  PyObject* on_cached = args[7];
  PyObject* on_class = args[8];
  if (!PyDict_CheckExact(units_of)) return arg_error("follow_plans", "units_of", "dict", units_of).restore();
  if (!PyDict_CheckExact(plans)) return arg_error("follow_plans", "plans", "dict", plans).restore();
  if (!PyDict_CheckExact(modules)) return arg_error("follow_plans", "modules", "dict", modules).restore();
  if (!PyDict_CheckExact(judged)) return arg_error("follow_plans", "judged", "dict", judged).restore();
  if (!PySet_CheckExact(found)) return arg_error("follow_plans", "found", "set", found).restore();
  static PyObject* code_name = PyUnicode_InternFromString("__code__");
  if (code_name == nullptr) return nullptr;
  const Py_ssize_t n = PyDict_Size(units_of);
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(units_of, &pos, &k, &v)) {
    const PyRef pair = PyRef::borrow(k);
    const PyRef units = PyRef::borrow(v);
    // The pair's plan holds when its name is no sensor's or special name, its
    // module was told a module of the project at this test, and the global
    // holds the plan's object (a function, the plan's code).
    PyRef looked;  // (value,) once the global was looked up
    bool told = false;
    if (PyTuple_CheckExact(pair.get()) && PyTuple_Size(pair.get()) == 2) {
      PyObject* module_name = PyTuple_GetItem(pair.get(), 0);
      PyObject* name = PyTuple_GetItem(pair.get(), 1);
      if (PyUnicode_CheckExact(module_name) && PyUnicode_CheckExact(name)) {
        if (own_or_special(name)) continue;
        PyObject* module_globals = PyDict_GetItemWithError(modules, module_name);
        if (module_globals == nullptr && PyErr_Occurred() != nullptr) return nullptr;
        if (module_globals == Py_None) continue;
        PyObject* members =
            module_globals != nullptr && PyTuple_CheckExact(module_globals) && PyTuple_Size(module_globals) == 2
                ? PyTuple_GetItem(module_globals, 0)
                : nullptr;
        if (members != nullptr && PyDict_CheckExact(members)) {
          const PyRef held = PyRef::borrow(members);
          PyRef value = PyRef::borrow(PyDict_GetItemWithError(held.get(), name));
          if (!value) {
            if (PyErr_Occurred() != nullptr) return nullptr;
            value = PyRef::borrow(missing);
          }
          looked = PyRef::steal(PyTuple_Pack(1, value.get()));
          if (!looked) return nullptr;
          PyObject* plan = PyDict_GetItemWithError(plans, pair.get());
          if (plan == nullptr && PyErr_Occurred() != nullptr) return nullptr;
          if (plan != nullptr && PyTuple_CheckExact(plan) && PyTuple_Size(plan) == 4 &&
              PyTuple_GetItem(plan, 0) == value.get()) {
            const PyRef kept = PyRef::borrow(plan);
            PyObject* code = PyTuple_GetItem(kept.get(), 1);
            bool holds = code == Py_None;
            if (!holds) {
              PyRef now = PyRef::steal(PyObject_GetAttr(value.get(), code_name));
              if (!now) return nullptr;
              holds = now.get() == code;
            }
            if (holds) {
              if (follow_plan(kept.get(), judged, found, on_cached, on_class) < 0) return nullptr;
              told = true;
            }
          }
        }
      }
    }
    if (!told) {
      PyRef done = PyRef::steal(
          PyObject_CallFunctionObjArgs(on_pair, pair.get(), units.get(), looked ? looked.get() : Py_None, nullptr));
      if (!done) return nullptr;
    }
    if (PyDict_Size(units_of) != n) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return nullptr;
    }
  }
  Py_RETURN_NONE;
}

PyMethodDef chain_check_defs[] = {
    {"same_table", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_same_table)), METH_FASTCALL,
     "same_table(copy, value, /)\n--\n\n"
     "Whether `value` holds what it held when `copy` was made of it (a set as\n"
     "the list of its members, lists, tuples and dicts copied in depth): the\n"
     "same objects in the same order, compared by identity."},
    {"same_namespace", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_same_namespace)), METH_FASTCALL,
     "same_namespace(namespace, noted, /)\n--\n\n"
     "Whether the dict `namespace` (or the dict a class's namespace view\n"
     "shows) binds the same names, in the same order, to the same objects as\n"
     "the dict `noted`."},
    {"same_bindings", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_same_bindings)), METH_FASTCALL,
     "same_bindings(namespace, noted, /)\n--\n\n"
     "Whether the dict `namespace` (or the dict a class's namespace view\n"
     "shows) binds the same names as the dict `noted`, in any order, to the\n"
     "same objects, special names (`__x__`) aside. False when a key of\n"
     "either is no str."},
    {"settled_keys", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_settled_keys)), METH_FASTCALL,
     "settled_keys(cls, judged_members, class_members, /)\n--\n\n"
     "The keys of the class `cls` (a new list) when everything it holds was\n"
     "settled: `judged_members` (id -> (class, metaclass, members to judge,\n"
     "keys)) keeps it, with its metaclass and no member to judge, and its\n"
     "namespace binds the names of its noted copy (`class_members`, id ->\n"
     "(class, namespace)) as `same_namespace` or `same_bindings` tell; else\n"
     "None."},
    {"holds_tables", m_holds_tables, METH_O,
     "holds_tables(value, /)\n--\n\n"
     "Whether what `value` hands out (a dict's values, else its members)\n"
     "holds a list, set or dict, directly or inside tuples and frozensets;\n"
     "four levels down counts as one."},
    {"holds_data", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_holds_data)), METH_FASTCALL,
     "holds_data(code, value, /)\n--\n\n"
     "Whether what the container `value` holds (a dict's values) is anything\n"
     "but code (an instance of a type of the tuple `code`, or a class), at any\n"
     "depth; four levels down counts as data. A value that is no container of\n"
     "the interpreter's is data unless it is code."},
    {"classes_hold_state", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_classes_hold_state)),
     METH_FASTCALL,
     "classes_hold_state(exact, bases, typing_forms, cached_property, value, /)\n--\n\n"
     "Whether a class of the method resolution order of `type(value)` but its\n"
     "last binds a name that is no special name nor '_abc_impl' to a list,\n"
     "set or dict, or to anything but a `cached_property` that `holds_state`\n"
     "(with `exact`, `bases` and `typing_forms`) tells as holding state. None\n"
     "when a name is no str or a member's class has a metaclass with a\n"
     "comparison of its own: Python's loop answers then."},
    {"holds_state", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_holds_state)), METH_FASTCALL,
     "holds_state(exact, bases, typing_forms, value, /)\n--\n\n"
     "Whether `value` may hold what a test fills: anything but an instance of\n"
     "the types of the frozenset `exact`, of a subclass of the types of the\n"
     "tuples `bases` and `typing_forms`, a bare object, a class, or a container\n"
     "of at most a thousand of those, looked into four levels deep (a dict's\n"
     "keys and values two levels down); a read-only view of a dict that\n"
     "nothing else holds counts as that dict."},
    {"holds_classes", m_holds_classes, METH_O,
     "holds_classes(table, /)\n--\n\n"
     "Whether the list, set or dict `table` hands out (a dict's values) only\n"
     "classes, or lists and tuples of classes, and not more than a thousand of\n"
     "either."},
    {"follow_plans", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_follow_plans)), METH_FASTCALL,
     "follow_plans(units_of, plans, modules, judged, found, missing, on_pair, on_cached, on_class, /)\n--\n\n"
     "Walks the dict `units_of` of (module name, name) pairs in order. A pair\n"
     "whose name is the sensor's or special is passed over, as is one whose\n"
     "module `modules` (module name -> (globals, file) or None) tells no module\n"
     "of the project. Where `plans` keeps a plan (object, code or None, cached\n"
     "functions, classes) for the pair and the global holds the plan's object\n"
     "(a function, the plan's code), each cached function goes to\n"
     "`on_cached(f)` and the keys of each class into the set `found`: those\n"
     "the dict `judged` (id -> (class, keys)) holds, else `on_class(cls)`'s.\n"
     "Any other pair goes to `on_pair(pair, units, looked)`, `looked` being\n"
     "(the global's value or `missing`,) once it was looked up, else None."},
    {"group_reads", m_group_reads, METH_O,
     "group_reads(reads, /)\n--\n\n"
     "The (module name, name, unit) triples of `reads` as a dict of\n"
     "(module name, name) to the list of its units, in their order."},
};

}  // namespace

int register_chain_checks(PyObject* module) {
  // Each function keeps its entry: the table lives as long as the process.
  for (PyMethodDef& def : chain_check_defs) {
    if (add_function(module, &def) < 0) return -1;
  }
  return 0;
}

}  // namespace quon::o3
