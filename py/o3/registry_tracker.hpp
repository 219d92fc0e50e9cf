// RegistryTracker: which run-time objects are elements of a project's
// registries (dict literals the source analysis split into element units),
// and what the live session is told of them.
//
// Injected code hands every statically known element value to
// `wrap_registry_elem` (through `_quon_r_expr`). Registries are never
// proxied (dict_proxy.hpp: a proxy's type would tell), so `_quon_r_dict`
// gives each registry up (`give_up`): its tracked elements are linked to
// their holder in the live session, and every user of the registry depends
// on all of them, since reads of a plain dict are never recorded one by one.
// Elements are known by value object identity; the map holds a reference to
// each tracked object.
//
// The sensor session owns one tracker; the most recently made one is the
// process's active tracker, which the module functions called from
// instrumented code use. Everything runs with the interpreter lock held; the
// Python-session lock is taken for every call into the live session.
#pragma once

#include "python.hpp"

#include <cstdint>
#include <unordered_map>

#include "core/module.hpp"
#include "live/file_module.hpp"
#include "py/py_session.hpp"
#include "pyapi.hpp"

namespace quon::o3 {

inline constexpr std::string_view REGISTRY_LOG_TARGET = "quon_o3::registry";

class RegistryTracker {
 public:
  // `session` must outlive the tracker.
  explicit RegistryTracker(py::PySessionRef session);
  ~RegistryTracker();
  RegistryTracker(const RegistryTracker&) = delete;
  RegistryTracker& operator=(const RegistryTracker&) = delete;

  // The most recently made tracker, or null once that one is gone.
  static RegistryTracker* active();

  // Whether one of the dict's values is a tracked element (false at once
  // while nothing is tracked).
  bool should_proxy_dict(PyObject* dict) const;
  // Associates `obj` with element `local_index` of module `hash`. A str, an
  // int (bool included), None or Ellipsis is never tracked: the live session
  // is told the element is ignored. An unknown element is logged.
  void wrap_registry_elem(PyObject* obj, const core::ModuleHash& hash, uint64_t local_index);
  // The dict will not be proxied: every tracked value in it is handed to the
  // live session as ignored (its holder stands for it).
  void give_up(PyObject* dict);

  size_t tracked_count() const { return elements_.size(); }

 private:
  struct Tracked {
    PyRef obj;
    const live::RegistryElement* element = nullptr;
    core::ModuleHash hash;
    uint64_t index = 0;
  };
  const Tracked* find(PyObject* obj) const;

  py::PySessionRef session_;
  std::unordered_map<PyObject*, Tracked> elements_;
};

}  // namespace quon::o3
