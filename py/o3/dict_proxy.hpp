// Registry dict proxies: what `_quon_r_dict(registry)` puts in place of a
// project registry whose values include tracked elements, and the four access
// functions the proxies' methods call.
//
// A proxy is a real dict of a generated class whose bases are the registry's
// own dict type and `QuonProxyBase` (one class per dict type, cached by the
// tracker). Its `__getitem__`, `get` and `__contains__` report the value read
// (membership reports the stored value, read without the project's own
// lookup, so a dict subclass's `__getitem__` runs exactly as often as before);
// `keys`, `items`, `values` and `__iter__` report a whole-registry read first;
// everything else is the dict type's own. The class carries the dict type's
// name, qualified name and module (so reprs read as before), adds no instance
// data, answers `__class__` with the dict type, and reduces (pickle, copy,
// deepcopy) to the dict type itself.
//
// The registry is never copied where a copy could be told apart:
// - an instance of a project's dict subclass keeps its identity: its class is
//   switched to the proxy class in place (no `__init__` or `__new__` runs);
// - a `dict`, `OrderedDict` or `defaultdict` (types whose class cannot be
//   switched) is copied into a new proxy only while nothing but the caller
//   holds it (a fresh literal or a fresh call result), with the same default
//   factory for a `defaultdict`;
// - in every other case, and when the proxy cannot be made (a metaclass of
//   its own, an `__init_subclass__`, a failing class construction), the
//   registry is returned as it is, the failure logged, and its tracked
//   elements handed to the live session as ignored (`RegistryTracker::give_up`).
//
// Types that read entries as `dict` does (dict, OrderedDict, defaultdict)
// are read through dict's own functions, without a method call per read.
// Without an active tracker the access functions do the dict operation alone.
#pragma once

#include <Python.h>

#include "pyapi.hpp"
#include "registry_tracker.hpp"

namespace quon::o3 {

// `_quon_r_dict(registry)`: a new reference to the registry or its proxy.
PyResult<PyRef> r_dict(RegistryTracker& tracker, PyObject* registry);

// The proxy class for `dict_type`, from the tracker's cache or made now.
PyResult<PyRef> get_dict_proxy(RegistryTracker& tracker, PyObject* dict_type);

// `QuonProxyBase` (made once per process; borrowed).
PyResult<PyObject*> proxy_base_type();

}  // namespace quon::o3
