/*
 * Remembers which Python objects are registry elements and tells the live session which elements
 * to ignore. wrap_registry_elem fills the map, keyed by object address; give_up later looks up a
 * dict's values there and reports those it finds. Both hold the session lock while they call the
 * live session.
 */
#include "registry_tracker.hpp"

#include <string>

#include "infra/log.hpp"
#include "live/live_session.hpp"
#include "session_lock.hpp"

namespace quon::o3 {

namespace {

RegistryTracker* active_tracker = nullptr;

// The hash as one lower-case hexadecimal number without leading zeros.
std::string hash_hex(const core::ModuleHash& hash) {
  // For example "000a3f" becomes "a3f", and a hash of zeros only becomes "0" rather than an empty
  // string.
  std::string hex = hash.to_string();
  const size_t first = hex.find_first_not_of('0');
  return first == std::string::npos ? "0" : hex.substr(first);
}

// Values that stand for themselves wherever they appear: never tracked.
bool is_plain_value(PyObject* obj) {
  // Such objects can be shared by unrelated places, so an address would not identify one element.
  return PyUnicode_Check(obj) || PyLong_Check(obj) || obj == Py_None || obj == Py_Ellipsis;
}

}  // namespace

RegistryTracker::RegistryTracker(py::PySessionRef session) : session_(session) { active_tracker = this; }

RegistryTracker::~RegistryTracker() {
  // An older tracker destroyed after a newer one was made must leave the newer one active.
  if (active_tracker == this) active_tracker = nullptr;
}

RegistryTracker* RegistryTracker::active() { return active_tracker; }

const RegistryTracker::Tracked* RegistryTracker::find(PyObject* obj) const {
  auto it = elements_.find(obj);
  return it == elements_.end() ? nullptr : &it->second;
}

bool RegistryTracker::should_proxy_dict(PyObject* dict) const {
  if (elements_.empty()) return false;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (find(value) != nullptr) return true;
  }
  return false;
}

void RegistryTracker::wrap_registry_elem(PyObject* obj, const core::ModuleHash& hash, uint64_t local_index) {
  auto guard = lock_session(session_);
  live::Session& live = guard->inner();
  if (is_plain_value(obj)) {
    live.registry_element_ignored(hash, local_index);
    return;
  }
  const live::RegistryElement* element = live.get_registry_element(hash, local_index);
  if (element == nullptr) {
    QUON_LOG_ERROR(REGISTRY_LOG_TARGET, "wrap_registry_elem: unknown module_hash={} local_index={}", hash_hex(hash),
                   local_index);
    return;
  }
  // The reference held in the entry keeps the address from being reused by another object. An
  // object wrapped twice keeps only its latest hash and index.
  elements_.insert_or_assign(obj, Tracked{PyRef::borrow(obj), element, hash, local_index});
}

void RegistryTracker::give_up(PyObject* dict) {
  if (elements_.empty() || !PyDict_Check(dict)) return;
  auto guard = lock_session(session_);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // The entries stay in the map, so an element held by two dicts is reported for each.
    if (const Tracked* t = find(value)) guard->inner().registry_element_ignored(t->hash, t->index);
  }
}

}  // namespace quon::o3
