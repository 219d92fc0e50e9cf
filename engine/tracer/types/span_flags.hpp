// SpanFlags: the 32-bit flag word every span carries.
//
//   bits 0-4   fixture scope: 0 none, otherwise the scope number the Python side
//              passes (16 to 20 are the scopes the session classes accept)
//   bits 5-7   coverage mode: 0 none, 1 to 3 the modes the live session
//              interprets; 4 to 7 are not a mode
//   bit 16     SUB_SPAN       folded into a per-type summary of its parent
//   bit 17     TXN            a transaction (the worker's test span)
//   bits 18-19 kept by both setters, no meaning to the tracer
//   bit 20     ATTEMPTS_LEFT  the test may still be retried
//   bit 21     NO_RETRIES     the test's retry limit is 0
//
// The word is stored unchanged in 64-bit columns and fields (the span row, the
// program graph's coverage spans). Both setters clear bits 8-15 and 22-31.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "infra/result.hpp"

namespace quon::tracer {

// Bits 5-7 held a value that is not a coverage mode.
struct InvalidCoverageMode {
  uint8_t value;
  // "invalid coverage mode: 5"
  std::string to_string() const;
  bool operator==(const InvalidCoverageMode&) const = default;
};

class SpanFlags {
 public:
  static constexpr uint32_t SUB_SPAN = 1u << 16;
  static constexpr uint32_t TXN = 1u << 17;
  static constexpr uint32_t ATTEMPTS_LEFT = 1u << 20;
  static constexpr uint32_t NO_RETRIES = 1u << 21;

  constexpr SpanFlags() = default;
  constexpr explicit SpanFlags(uint32_t bits) : bits_(bits) {}

  constexpr uint32_t bits() const { return bits_; }
  constexpr bool has(uint32_t flag) const { return (bits_ & flag) == flag; }

  // The flags with bits 5-7 set to `mode` (0 to 3); bits 0-4 and 16-21 kept.
  constexpr SpanFlags with_coverage(uint8_t mode) const {
    return SpanFlags((bits_ & 0x3F001Fu) | ((uint32_t{mode} << 5) & 0xFFu));
  }
  // The flags with bits 0-4 set to `scope` (0 when absent; only its low five
  // bits are used); bits 5-7 and 16-21 kept.
  constexpr SpanFlags with_fixture_scope(std::optional<uint8_t> scope) const {
    return SpanFlags((bits_ & 0x3F00E0u) | (scope ? uint32_t{*scope} & 0x1Fu : 0u));
  }

  // The coverage mode of bits 5-7: 0 to 3, or an error for 4 to 7 (which the
  // setters never produce).
  constexpr infra::Expected<uint8_t, InvalidCoverageMode> coverage() const {
    const uint8_t mode = static_cast<uint8_t>((bits_ >> 5) & 7u);
    if (mode > 3) return std::unexpected(InvalidCoverageMode{mode});
    return mode;
  }
  // The fixture scope of bits 0-4 (0: none).
  constexpr uint8_t fixture_scope() const { return static_cast<uint8_t>(bits_ & 0x1Fu); }

  constexpr bool operator==(const SpanFlags&) const = default;

 private:
  uint32_t bits_ = 0;
};

}  // namespace quon::tracer
