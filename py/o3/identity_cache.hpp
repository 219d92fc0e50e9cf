// IdentityCache: a map keyed by the identity of Python objects that never
// answers for a dead object.
//
// A bare address is no identity: once an object dies the allocator may give
// its address to a new object, which would then find the old entry. So each
// entry holds on to its key object: by a weak reference whose callback drops
// the entry when the object dies (modules, classes and most user objects), or,
// for objects that cannot be weakly referenced, by a strong reference that
// keeps the object (and so its address) alive for the cache's life. A lookup
// also checks that the entry's weak reference still leads to the object, so a
// stale entry is never returned, even before its callback ran.
//
//   IdentityCache<int> cache;
//   cache.insert(module, 7);          // with the interpreter lock held
//   if (int* v = cache.find(module)) ...
//
// Everything runs with the interpreter lock held. The cache may be dropped
// before the objects it watches: the callbacks then find the cache gone and
// do nothing.
#pragma once

#include "python.hpp"

#include <memory>
#include <unordered_map>
#include <utility>

#include "pyapi.hpp"

namespace quon::o3 {

namespace detail {

// What the weak-reference callbacks of one cache reach: the eraser is cleared
// when the cache goes.
struct CacheLink {
  void* cache = nullptr;
  void (*erase)(void* cache, PyObject* weakref) = nullptr;
};

// A callable for `PyWeakref_NewRef` that calls `link->erase` with the dead
// weak reference (null with an exception set when it cannot be made).
PyObject* make_erase_callback(const std::shared_ptr<CacheLink>& link);

// The weak reference's object when it is alive, else null (borrowed).
PyObject* weak_target(PyObject* weakref);

}  // namespace detail

template <class V>
class IdentityCache {
 public:
  IdentityCache() : link_(std::make_shared<detail::CacheLink>()) {
    link_->cache = this;
    link_->erase = [](void* c, PyObject* weakref) { static_cast<IdentityCache*>(c)->erase_weak(weakref); };
  }
  ~IdentityCache() { link_->cache = nullptr; }
  IdentityCache(const IdentityCache&) = delete;
  IdentityCache& operator=(const IdentityCache&) = delete;

  // The value stored for this very object, or null.
  V* find(PyObject* obj) {
    auto it = entries_.find(obj);
    if (it == entries_.end()) return nullptr;
    Entry& e = it->second;
    if (e.weak && detail::weak_target(e.weak.get()) != obj) return nullptr;
    return &e.value;
  }

  // Stores `value` for `obj`, replacing an entry of the object or of a dead
  // object that had its address. Fails only when the interpreter cannot
  // make the reference.
  PyResult<V*> insert(PyObject* obj, V value) {
    Entry e{PyRef(), PyRef(), std::move(value)};
    if (!callback_) {
      PyObject* cb = detail::make_erase_callback(link_);
      if (cb == nullptr) return fetch_err();
      callback_ = PyRef::steal(cb);
    }
    PyObject* weak = PyWeakref_NewRef(obj, callback_.get());
    if (weak != nullptr) {
      e.weak = PyRef::steal(weak);
    } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      // Not weakly referenceable: the entry keeps the object alive.
      PyErr_Clear();
      e.strong = PyRef::borrow(obj);
    } else {
      return fetch_err();
    }
    auto it = entries_.find(obj);
    if (it != entries_.end()) {
      if (it->second.weak) by_weak_.erase(it->second.weak.get());
      // Dropping the old entry may run Python code (a strong reference that
      // was the last one): move it out before touching the map again.
      Entry old = std::move(it->second);
      it->second = std::move(e);
      if (it->second.weak) by_weak_[it->second.weak.get()] = obj;
      return &it->second.value;
    }
    auto [pos, _] = entries_.emplace(obj, std::move(e));
    if (pos->second.weak) by_weak_[pos->second.weak.get()] = obj;
    return &pos->second.value;
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Every live entry: f(object, value).
  template <class F>
  void for_each(F&& f) {
    for (auto& [obj, e] : entries_) {
      if (e.weak && detail::weak_target(e.weak.get()) != obj) continue;
      f(obj, e.value);
    }
  }

  // Drops every entry (releasing the references they hold).
  void clear() {
    auto old = std::move(entries_);
    entries_.clear();
    by_weak_.clear();
  }

 private:
  struct Entry {
    PyRef weak;
    PyRef strong;
    V value;
  };

  void erase_weak(PyObject* weakref) {
    auto w = by_weak_.find(weakref);
    if (w == by_weak_.end()) return;
    PyObject* key = w->second;
    by_weak_.erase(w);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.weak.get() != weakref) return;
    Entry old = std::move(it->second);
    entries_.erase(it);
  }

  std::shared_ptr<detail::CacheLink> link_;
  PyRef callback_;
  std::unordered_map<PyObject*, Entry> entries_;
  std::unordered_map<PyObject*, PyObject*> by_weak_;  // weak reference -> key address
};

}  // namespace quon::o3
