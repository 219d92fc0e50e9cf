// SpanO3: the Python object standing for a span opened through the sensor
// (`SessionO3::start_span_impl`), and the session's span operations.
//
// A span is always a tracer span of the calling thread. With a coverage mode
// it also carries a coverage span whose collector is the sensor's active
// collector while the span is open: mode 1 a record of the live graph, modes
// 2 and 3 a provisional record owned by the object until the span finishes
// (then dropped when it recorded nothing, else handed to the graph and added
// to the enclosing span's called spans).
//
// Python members: `name` (the coverage span's name, or None), `result`
// (a SpanResult; settable, not deletable), `set_error(error)`,
// `is_coverage_empty()`, `add_called_spans(typ, name_flags)`. Instances are
// made only by the sensor. Everything runs with the interpreter lock held.
#pragma once

#include "python.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/code_unit.hpp"
#include "core/deps_collector.hpp"
#include "py/py_session.hpp"
#include "pyapi.hpp"
#include "tracer/types/span_flags.hpp"
#include "tracer/types/span_result.hpp"

namespace quon::o3 {

// The data files a recording span opened to write them anew, by absolute
// path, with the file systems' clock at the open.
using RewrittenFiles = std::unordered_map<std::string, int64_t>;

struct SpanState {
  std::optional<py::PySessionRef> session;
  size_t frame_num = 0;
  tracer::SpanFlags flags;
  core::CoverageSpan* coverage = nullptr;         // a graph record (mode 1, or kept at finish)
  std::optional<core::CoverageSpan> provisional;  // modes 2 and 3 until finished
  core::DepsCollector* previous = nullptr;        // active collector at the start
  core::CodeUnit* previous_unit = nullptr;        // and the active unit
  // A recording span keeps what the span it interrupts rewrote, to hand it
  // back at its finish unless a file was renamed meanwhile.
  RewrittenFiles previous_rewritten;
  uint64_t renames_at_start = 0;
  tracer::SpanResult result = tracer::SpanResult::NOT_SET;

  // The span's coverage span, or null.
  core::CoverageSpan* coverage_span() { return provisional ? &*provisional : coverage; }
  // Whether none of units, units_recursive, probes, symbols and called spans
  // holds anything (no coverage span counts as empty).
  bool coverage_empty();
};

// A new SpanO3 holding `state`.
PyResult<PyRef> make_span_o3(SpanState state);
// The state of a SpanO3 object, or null for any other object.
SpanState* span_state(PyObject* obj);

}  // namespace quon::o3
