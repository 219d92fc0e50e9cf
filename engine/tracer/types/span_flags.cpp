/*
 * Words the coverage mode error; fmt prints the byte as a number.
 */
#include "tracer/types/span_flags.hpp"

#include <fmt/format.h>

namespace quon::tracer {

std::string InvalidCoverageMode::to_string() const { return fmt::format("invalid coverage mode: {}", value); }

}  // namespace quon::tracer
