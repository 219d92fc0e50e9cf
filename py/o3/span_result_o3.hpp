// The Python class `SpanResult`: the outcomes 0 to 11 of a span or test as
// Python sees them.
//
// A plain class (base object, empty doc string, no constructor) with the class
// attributes NOT_SET, OK, FAILED, ERROR, SKIPPED_IN_CODE, KILLED, XPASS, XFAIL,
// SKIPPED_BY_CONFIG, INTERNAL_ERROR, OK_FLAKY and SKIPPED_AUTO (11, the core's
// SKIPPED_REDUNDANT). Each attribute access builds a new instance, so two
// accesses are equal but not the same object. Instances give their number to
// int(), print as "SpanResult.OK", compare with == and != against other
// results only (anything else, integers included, is NotImplemented), and
// have no hash.
#pragma once

#include "python.hpp"

#include <optional>

#include "tracer/types/span_result.hpp"

namespace quon::o3 {

// Creates the class and adds it to the module as "SpanResult". Returns 0, or
// -1 with a Python exception set.
int register_span_result(PyObject* module);

// A new instance holding the result (a new reference), or null with a Python
// exception set before the class is registered.
PyObject* span_result_to_py(tracer::PySpanResult r);

// The result an object holds, or none when it is no SpanResult instance.
std::optional<tracer::PySpanResult> span_result_from_py(PyObject* obj);

}  // namespace quon::o3
