// `_quon_r_dict(registry)`: what the registry injection calls around each
// registry dict literal (and around every expression between it and its
// statement).
//
// The registry stays the program's own object. It is never replaced by a
// recording proxy, nor has its class switched: `type(x) is dict`, and any
// dispatch on the exact type (yaml's SafeRepresenter looks the type up
// first and knows no dict subclass), would tell such a dict from the one the
// program made. Without a proxy the reads of a dict cannot be seen one by
// one, so a registry holding tracked elements is recorded whole: its
// tracked elements are handed to the live session as ignored
// (`RegistryTracker::give_up`), which makes each a callee of the registry's
// holder unit, and every test that uses the registry depends on all of its
// entries. The selection is wider than per-entry records would make it,
// never narrower.
#pragma once

#include "python.hpp"

#include "pyapi.hpp"
#include "registry_tracker.hpp"

namespace quon::o3 {

// `_quon_r_dict(registry)`: a new reference to the registry itself.
PyResult<PyRef> r_dict(RegistryTracker& tracker, PyObject* registry);

// `QuonProxyBase` (made once per process; borrowed).
PyResult<PyObject*> proxy_base_type();

}  // namespace quon::o3
