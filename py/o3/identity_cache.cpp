/*
 * Supplies the untemplated half of the cache: a callable that carries the cache's link in a
 * capsule, and a liveness check for weak references.
 */
#include "identity_cache.hpp"

namespace quon::o3::detail {

namespace {

constexpr const char* LINK_CAPSULE = "quon.sensor.o3.cache_link";

PyObject* erase_entry(PyObject* self, PyObject* weakref) {
  auto* link = static_cast<std::shared_ptr<CacheLink>*>(PyCapsule_GetPointer(self, LINK_CAPSULE));
  if (link == nullptr) return nullptr;
  // The cache's destructor nulls this pointer, so a late callback does nothing.
  if ((*link)->cache != nullptr) (*link)->erase((*link)->cache, weakref);
  Py_RETURN_NONE;
}

PyMethodDef erase_def = {"_quon_cache_erase", erase_entry, METH_O, nullptr};

void free_link(PyObject* capsule) {
  delete static_cast<std::shared_ptr<CacheLink>*>(PyCapsule_GetPointer(capsule, LINK_CAPSULE));
}

}  // namespace

PyObject* make_erase_callback(const std::shared_ptr<CacheLink>& link) {
  // A separate shared_ptr copy keeps the link alive after the cache is gone; free_link deletes it
  // with the capsule.
  auto* held = new std::shared_ptr<CacheLink>(link);
  PyObject* capsule = PyCapsule_New(held, LINK_CAPSULE, free_link);
  if (capsule == nullptr) {
    delete held;
    return nullptr;
  }
  PyObject* fn = PyCFunction_New(&erase_def, capsule);
  // The function holds its own reference; had its creation failed, this would free the capsule and
  // the link copy.
  Py_DECREF(capsule);
  return fn;
}

PyObject* weak_target(PyObject* weakref) {
  PyObject* obj = PyWeakref_GetObject(weakref);
  if (obj == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  return obj == Py_None ? nullptr : obj;
}

}  // namespace quon::o3::detail
