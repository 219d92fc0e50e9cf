/*
 * Builds the tracer settings from defaults, an optional level and environment variables, and turns
 * them into five bytes and back; encode and decode must agree on the byte order.
 */
#include "tracer/tracer_config.hpp"

#include <cstdlib>
#include <string_view>

namespace quon::tracer {

namespace {

// A variable counts as set when it exists; its value as text.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

TracerConfig TracerConfig::create(std::optional<uint8_t> level) {
  TracerConfig c;
  c.console_level = level.value_or(20);
  c.worker_console_level = level.value_or(50);
  c.logger_abs = env_text("QUON_LOGGER_ABS") == std::optional<std::string_view>("1");
  c.apply_env();
  return c;
}

void TracerConfig::apply_env() {
  // Being set is enough: even "0" gives level 10, and QUON_DEBUG is then not read.
  if (auto trace = env_text("QUON_TRACE")) {
    const uint8_t l = *trace == "1" ? 5 : 10;
    console_level = worker_console_level = l;
  } else if (auto debug = env_text("QUON_DEBUG")) {
    // Any other value, such as "0", puts back 20 and 50, even over a level given to create, which
    // calls this last.
    if (*debug == "1") {
      console_level = worker_console_level = 10;
    } else {
      console_level = 20;
      worker_console_level = 50;
    }
  }
}

std::array<uint8_t, 5> TracerConfig::encode() const {
  return {static_cast<uint8_t>(capture_output), console_level, worker_console_level, static_cast<uint8_t>(logger_abs),
          static_cast<uint8_t>(telemetry_enabled)};
}

std::optional<TracerConfig> TracerConfig::decode(std::span<const uint8_t> b) {
  if (b.size() != 5) return std::nullopt;
  // Flag bytes must be 0 or 1; the two level bytes pass unchecked.
  for (size_t i : {0u, 3u, 4u})
    if (b[i] > 1) return std::nullopt;
  TracerConfig c;
  c.capture_output = b[0] != 0;
  c.console_level = b[1];
  c.worker_console_level = b[2];
  c.logger_abs = b[3] != 0;
  c.telemetry_enabled = b[4] != 0;
  return c;
}

}  // namespace quon::tracer
