// A project's configuration file, `.quon/config.yaml` at the project's root.
//
// The file marks its directory as a project and carries the project's URI and
// the switches that tune the sensor and the run, all under the key `project`:
//
//   project:
//     uri: git@github.com:org/repo.git/dir1
//     capture_terminal: false
//
// Absent keys take their defaults; keys this program does not know are
// skipped. `read_quon_config` reads the file (its errors name the file).
// `save_project_config` writes the settings back into the file as the user
// left it: the document is read again, each setting that differs from what
// the file holds is updated in place, missing settings are appended (with a
// help comment above each in a new file), and the user's comments, templates
// and other keys stay. The file is replaced whole through `atomic_write`, and
// not at all when its text would not change. A file that cannot be read as a
// configuration is never overwritten: the save fails naming it.
//
// Log events use the target "quon_env::workspace".
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "env/deployment.hpp"
#include "infra/error.hpp"
#include "yaml/deserializer.hpp"
#include "yaml/metadata.hpp"

namespace quon::env {

struct ProjectConfig {
  static constexpr std::string_view TYPE_NAME = "ProjectConfig";
  static constexpr std::array<std::string_view, 12> FIELDS = {"uri",
                                                              "timezone",
                                                              "disable_python",
                                                              "detect_new_overrides",
                                                              "hires_registry_tracking",
                                                              "collect_caches",
                                                              "capture_terminal",
                                                              "distributed_coverage",
                                                              "collect_dynamic_imports",
                                                              "tiny_tests",
                                                              "always_coverage",
                                                              "public_url"};

  std::string uri;
  std::string timezone = std::string(DEFAULT_TIMEZONE);
  bool disable_python = false;
  bool detect_new_overrides = false;
  bool hires_registry_tracking = true;
  bool collect_caches = true;
  bool capture_terminal = true;
  bool distributed_coverage = true;
  bool collect_dynamic_imports = true;
  bool tiny_tests = true;
  bool always_coverage = false;
  std::string public_url;

  static std::string_view section_key() { return "project"; }
  static std::string_view section_help() { return "Project identity"; }
  static std::span<const yaml::FieldHelp> field_help();

  template <class W>
  void serialize_fields(W& w) const {
    w.field("uri", uri);
    w.field("timezone", timezone);
    w.optional_field("disable_python", disable_python, disable_python);
    w.field("detect_new_overrides", detect_new_overrides);
    w.field("hires_registry_tracking", hires_registry_tracking);
    w.field("collect_caches", collect_caches);
    w.field("capture_terminal", capture_terminal);
    w.field("distributed_coverage", distributed_coverage);
    w.field("collect_dynamic_imports", collect_dynamic_imports);
    w.field("tiny_tests", tiny_tests);
    w.field("always_coverage", always_coverage);
    w.field("public_url", public_url);
  }
  static yaml::Result<ProjectConfig> deserialize(yaml::Deserializer& d);

  bool operator==(const ProjectConfig&) const = default;
};

// The whole file.
struct QuonConfig {
  static constexpr std::string_view TYPE_NAME = "QuonConfig";
  static constexpr std::array<std::string_view, 1> FIELDS = {"project"};

  ProjectConfig project;

  template <class W>
  void serialize_fields(W& w) const {
    w.field("project", project);
  }
  // `project` is required.
  static yaml::Result<QuonConfig> deserialize(yaml::Deserializer& d);

  bool operator==(const QuonConfig&) const = default;
};

// Reads the file at `path`; errors are wrapped with the path.
yaml::Result<QuonConfig> read_quon_config(const std::filesystem::path& path);

// Writes `config` into `root/.quon/config.yaml` (see above). Fails with
// "Failed to create .quon directory: ..." or "Failed to write config.yaml: ..."
// (an existing file that cannot be read as a configuration, or a document
// that cannot be written back whole); a file that cannot be replaced only
// logs the warning "Failed to write config file: ..." and leaves it as it was.
infra::Result<void> save_project_config(const std::filesystem::path& root, const QuonConfig& config);

// The text of a new file holding `config`, below the help comments.
yaml::Result<std::string> new_project_config_text(const QuonConfig& config);

}  // namespace quon::env
