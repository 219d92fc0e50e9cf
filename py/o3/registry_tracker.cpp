#include "registry_tracker.hpp"

#include <string>

#include "infra/log.hpp"
#include "live/session.hpp"
#include "session_lock.hpp"

namespace quon::o3 {

namespace {

RegistryTracker* active_tracker = nullptr;

// The hash as one lower-case hexadecimal number without leading zeros.
std::string hash_hex(const core::ModuleHash& hash) {
  std::string hex = hash.to_string();
  const size_t first = hex.find_first_not_of('0');
  return first == std::string::npos ? "0" : hex.substr(first);
}

// Values that stand for themselves wherever they appear: never tracked.
bool is_plain_value(PyObject* obj) {
  return PyUnicode_Check(obj) || PyLong_Check(obj) || obj == Py_None || obj == Py_Ellipsis;
}

}  // namespace

RegistryTracker::RegistryTracker(ProbeState& probes, py::PySessionRef session)
    : probes_(probes), session_(session) {
  active_tracker = this;
}

RegistryTracker::~RegistryTracker() {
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
  live::FileModule* module = nullptr;
  {
    auto modules = live.modules_by_hash.borrow();
    if (auto it = modules->find(hash); it != modules->end()) module = it->second;
  }
  elements_.insert_or_assign(obj, Tracked{PyRef::borrow(obj), element, module, hash, local_index});
}

void RegistryTracker::record(const Tracked& t, bool whole) {
  if (core::DepsCollector* c = probes_.active_collector) {
    const core::CodeUnit* unit = probes_.active_unit;
    if (unit != nullptr && (unit->flags & core::CodeUnit::REGISTRY_SPLIT) != 0) return;
    if (whole) {
      if (t.element->holder != nullptr) c->units_recursive.insert(t.element->holder);
    } else if (t.element->unit != nullptr) {
      c->add_callee(t.element->unit);
    }
    return;
  }
  const uint32_t start = t.element->holder != nullptr ? t.element->holder->start.value : t.element->offset;
  const std::string pos = t.module != nullptr ? t.module->format_pos(start) : "<unknown module>";
  QUON_LOG_WARN(REGISTRY_LOG_TARGET, "{}: Cannot record registry access: no active collector", pos);
}

void RegistryTracker::record_element_access(PyObject* value) {
  if (find(value) == nullptr) return;
  // The wait for the lock lets other threads run: look again after it.
  auto guard = lock_session(session_);
  if (const Tracked* t = find(value)) record(*t, false);
}

void RegistryTracker::record_full_access(PyObject* registry) {
  if (elements_.empty() || !PyDict_Check(registry)) return;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(registry, &pos, &key, &value)) {
    if (find(value) != nullptr) {
      // A tracked value is held by the tracker; look again after the wait.
      auto guard = lock_session(session_);
      if (const Tracked* t = find(value)) record(*t, true);
      return;
    }
  }
}

void RegistryTracker::give_up(PyObject* dict) {
  if (elements_.empty() || !PyDict_Check(dict)) return;
  auto guard = lock_session(session_);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (const Tracked* t = find(value)) guard->inner().registry_element_ignored(t->hash, t->index);
  }
}

}  // namespace quon::o3
