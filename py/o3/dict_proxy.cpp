/*
 * Values that are not dicts skip the tracker query and come back untouched.
 */
#include "dict_proxy.hpp"

namespace quon::o3 {

PyResult<PyRef> r_dict(RegistryTracker& tracker, PyObject* registry) {
  if (PyDict_Check(registry) && tracker.should_proxy_dict(registry)) tracker.give_up(registry);
  return PyRef::borrow(registry);
}

}  // namespace quon::o3
