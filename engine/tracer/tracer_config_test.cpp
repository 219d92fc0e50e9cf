/*
 * Checks how the tracer settings arise from a given level and the environment, and how they become
 * five bytes and come back. Tests that call create first build an EnvVars, which fixes all three
 * variables, so the shell running the tests has no say in the result; its destructor puts the old
 * values back at the end of the scope.
 */
#include "tracer/tracer_config.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quon::tracer {
namespace {

// Sets (or, with nullopt, unsets) the three variables for one case and
// restores them afterwards.
class EnvVars {
 public:
  EnvVars(std::optional<std::string> trace, std::optional<std::string> debug, std::optional<std::string> abs) {
    save("QUON_TRACE", trace);
    save("QUON_DEBUG", debug);
    save("QUON_LOGGER_ABS", abs);
  }
  ~EnvVars() {
    for (auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  void save(const std::string& name, const std::optional<std::string>& value) {
    // The old value is copied into a string before the variable changes, since a later setenv or
    // unsetenv may invalidate the pointer from getenv. A saved nullopt means unset, which is not
    // the same as set but empty.
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(TracerConfig, EnvironmentOverridesTheConsoleLevels) {
  using S = std::optional<std::string>;
  struct Case {
    S trace, debug;
    std::optional<uint8_t> given;
    uint8_t console, worker;
  };
  // Being set counts, not being true: QUON_TRACE "0" still beats QUON_DEBUG "1" and gives 10, and
  // an empty QUON_TRACE does the same.
  const Case cases[] = {
      {"1", std::nullopt, std::nullopt, 5, 5},
      {"yes", std::nullopt, std::nullopt, 10, 10},
      {"", std::nullopt, std::nullopt, 10, 10},
      {"1", "1", 30, 5, 5},  // QUON_DEBUG not consulted
      {"0", "1", std::nullopt, 10, 10},
      {std::nullopt, "1", std::nullopt, 10, 10},
      {std::nullopt, "0", 30, 20, 50},  // the given level is overridden
      {std::nullopt, "", std::nullopt, 20, 50},
      {std::nullopt, std::nullopt, 30, 30, 30},
      {std::nullopt, std::nullopt, std::nullopt, 20, 50},
  };
  for (const Case& c : cases) {
    EnvVars env(c.trace, c.debug, std::nullopt);
    const auto cfg = TracerConfig::create(c.given);
    EXPECT_EQ(cfg.console_level, c.console) << c.trace.value_or("<unset>") << " " << c.debug.value_or("<unset>");
    EXPECT_EQ(cfg.worker_console_level, c.worker) << c.trace.value_or("<unset>") << " " << c.debug.value_or("<unset>");
  }
}

TEST(TracerConfig, EncodesFiveBytesAndLoggerAbsOnlyForExactlyOne) {
  {
    EnvVars env(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(TracerConfig::create(30).encode(), (std::array<uint8_t, 5>{1, 30, 30, 0, 1}));
  }
  {
    EnvVars env(std::nullopt, std::nullopt, "1");
    EXPECT_EQ(TracerConfig::create(30).encode(), (std::array<uint8_t, 5>{1, 30, 30, 1, 1}));
  }
  {
    EnvVars env(std::nullopt, std::nullopt, "true");
    EXPECT_FALSE(TracerConfig::create().logger_abs);
  }
}

TEST(TracerConfig, DecodeTakesBackTheEncodingAndRefusesOtherBytes) {
  // Each field differs from its default, so one that decode left alone would break the equality
  // below.
  TracerConfig c;
  c.capture_output = false;
  c.console_level = 7;
  c.worker_console_level = 42;
  c.logger_abs = true;
  c.telemetry_enabled = false;
  const auto bytes = c.encode();
  EXPECT_EQ(TracerConfig::decode(bytes), c);

  // In order: no bytes, one too few, one too many, a first boolean of 2 and a last boolean of 9.
  const std::vector<std::vector<uint8_t>> bad = {
      {}, {1, 20, 50, 0}, {1, 20, 50, 0, 1, 0}, {2, 20, 50, 0, 1}, {1, 20, 50, 0, 9}};
  for (const auto& b : bad) EXPECT_FALSE(TracerConfig::decode(b).has_value()) << b.size();
}

}  // namespace
}  // namespace quon::tracer
