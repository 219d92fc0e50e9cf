// TracerConfig: the tracer's five one-byte settings, sent to vassals and app
// processes inside the run configuration.
//
// Encoded form: exactly five bytes, the fields in declaration order, booleans
// as 0 or 1.
//
//   auto c = TracerConfig::create(30);   // then QUON_TRACE / QUON_DEBUG apply
//   auto bytes = c.encode();              // {1, 30, 30, 0, 1}
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace quon::tracer {

struct TracerConfig {
  // Capture standard output and error through a pseudo-terminal.
  bool capture_output = true;
  // Lowest level printed on the console of the master and vassal processes;
  // trace-level (5) records reach telemetry only when this is 5 or lower.
  uint8_t console_level = 20;
  // Lowest level printed on the console of workers and app processes.
  uint8_t worker_console_level = 50;
  // The console prints absolute local times instead of elapsed times.
  bool logger_abs = false;
  // Telemetry may be sent at all.
  bool telemetry_enabled = true;

  // Levels `level` (or 20 and 50), `logger_abs` when QUON_LOGGER_ABS is
  // exactly "1", then the environment overrides of apply_env.
  static TracerConfig create(std::optional<uint8_t> level = std::nullopt);

  // QUON_TRACE set: both levels 5 when it is exactly "1", else 10.
  // Otherwise QUON_DEBUG set: both 10 when exactly "1", else 20 and 50.
  void apply_env();

  std::array<uint8_t, 5> encode() const;
  // Nothing unless exactly five bytes with booleans 0 or 1.
  static std::optional<TracerConfig> decode(std::span<const uint8_t> bytes);

  bool operator==(const TracerConfig&) const = default;
};

}  // namespace quon::tracer
