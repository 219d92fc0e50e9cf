// SpanResult in the graph stream and its schema: one byte holding the number
// (13 and above fail with "Deserialize enum: unexpected mark: N"), described as
// the enumeration "SpanResult" with its thirteen names (SPAN_RESULT_NAMES) in
// number order; core's program graph serde uses this description. Any
// change to the names, their order or their numbers changes the schema hash of
// every saved program graph that holds a result.
#pragma once

#include <array>
#include <string_view>

#include "graph_serde/values.hpp"
#include "tracer/types/span_result.hpp"

template <>
struct quon::graph_serde::EnumInfo<quon::tracer::SpanResult> {
  static constexpr std::string_view name = "SpanResult";
  static constexpr std::array<std::string_view, quon::tracer::SPAN_RESULT_COUNT> alternatives =
      quon::tracer::SPAN_RESULT_NAMES;
};
