/*
 * Converts the project settings to and from YAML and saves them in the project's file. Reading
 * passes from QuonConfig::deserialize to ProjectConfig::deserialize. Saving either builds a new
 * document or edits the parsed one, and both ways go through render_checked before atomic_write. A
 * file that cannot be parsed or rendered makes the save fail, whereas one that cannot be read or
 * replaced is logged as a warning and the save still reports success.
 */
#include "env/project_config.hpp"

#include <system_error>

#include <fmt/format.h>

#include "env/atomic_write.hpp"
#include "infra/log.hpp"
#include "yaml/document.hpp"

namespace quon::env {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PROJECT_CONFIG_LOG_TARGET = "quon_env::workspace";

// `disable_python` has no entry, so it is written without a help comment.
constexpr yaml::FieldHelp PROJECT_HELP[] = {
    {"uri", "Project URI (e.g. git@github.com:org/repo.git/dir1)"},
    {"timezone", "Timezone for scheduling and display (e.g. America/Denver)"},
    {"detect_new_overrides", "Detect new overridden methods. Instruments class creation if needed."},
    {"hires_registry_tracking",
     "High-resolution registry tracking. Tracks individual keys in dictionary-based registries."},
    {"collect_caches", "Instrument lru_cache/alru_cache for cache-aware tracking."},
    {"capture_terminal", "Capture stdout/stderr via PTY."},
    {"distributed_coverage", "Collect coverage across child processes for integration/e2e tests."},
    {"collect_dynamic_imports", "Proxy-wrap dynamically imported modules for dependency tracking."},
    {"tiny_tests", "Batch test results for projects with many short tests."},
    {"always_coverage", "Enable always-on coverage, even when skipping redundant tests."},
    {"public_url", "URL of the remote Quon team server (e.g. https://quon.mycompany.com)"},
};

yaml::Metadata project_help_metadata() {
  yaml::Metadata md;
  md.add_field_comments<ProjectConfig>();
  // In the whole file the fields sit below the key `project`, so the help is registered for that
  // path.
  md.add_field_comments_at<ProjectConfig>(yaml::Path{yaml::Segment::key("project")});
  return md;
}

infra::Error write_failed(const yaml::Error& e) {
  return infra::Error::invalid_data(fmt::format("Failed to write config.yaml: {}", e.to_string()));
}

}  // namespace

std::span<const yaml::FieldHelp> ProjectConfig::field_help() { return PROJECT_HELP; }

yaml::Result<ProjectConfig> ProjectConfig::deserialize(yaml::Deserializer& d) {
  // Starts from the defaults, so a key absent from the file keeps its default value.
  ProjectConfig c;
  QUON_TRY(
      yaml::read_struct(d, TYPE_NAME, FIELDS, [&](std::string_view key, yaml::Deserializer& v) -> yaml::Result<void> {
        if (key == "uri") return yaml::read(v, c.uri);
        if (key == "timezone") return yaml::read(v, c.timezone);
        if (key == "disable_python") return yaml::read(v, c.disable_python);
        if (key == "detect_new_overrides") return yaml::read(v, c.detect_new_overrides);
        if (key == "hires_registry_tracking") return yaml::read(v, c.hires_registry_tracking);
        if (key == "collect_caches") return yaml::read(v, c.collect_caches);
        if (key == "capture_terminal") return yaml::read(v, c.capture_terminal);
        if (key == "distributed_coverage") return yaml::read(v, c.distributed_coverage);
        if (key == "collect_dynamic_imports") return yaml::read(v, c.collect_dynamic_imports);
        if (key == "tiny_tests") return yaml::read(v, c.tiny_tests);
        if (key == "always_coverage") return yaml::read(v, c.always_coverage);
        // Takes the one remaining name in FIELDS, `public_url`, and relies on read_struct not
        // passing unknown keys. A new field needs both an entry in FIELDS and a branch above; with
        // the entry alone its value would be read into `public_url`.
        return yaml::read(v, c.public_url);
      }));
  return c;
}

yaml::Result<QuonConfig> QuonConfig::deserialize(yaml::Deserializer& d) {
  QuonConfig c;
  // Tells a file without `project` from one where the key is present but empty. The first is an
  // error, the second gives the defaults.
  bool seen = false;
  QUON_TRY(yaml::read_struct(d, TYPE_NAME, FIELDS, [&](std::string_view, yaml::Deserializer& v) -> yaml::Result<void> {
    seen = true;
    return yaml::read(v, c.project);
  }));
  if (!seen) return std::unexpected(yaml::missing_field("project"));
  return c;
}

yaml::Result<QuonConfig> read_quon_config(const fs::path& path) {
  auto rich = QUON_TRY(yaml::from_file<QuonConfig>(path));
  return std::move(rich.value);
}

yaml::Result<std::string> new_project_config_text(const QuonConfig& config) {
  yaml::Value doc;
  // The null pointer means there are no earlier settings to compare with; the cast gives the
  // template its type.
  yaml::update_document(doc, config, static_cast<const QuonConfig*>(nullptr));
  return yaml::render_checked(doc, project_help_metadata());
}

infra::Result<void> save_project_config(const fs::path& root, const QuonConfig& config) {
  const fs::path dir = root / ".quon";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(infra::Error::from_errno(ec.value(), "Failed to create .quon directory"));
  }
  const fs::path path = dir / "config.yaml";

  auto in_file = [&](yaml::Error e) { return write_failed(yaml::Error::in_file(path, std::move(e))); };
  std::optional<std::string> original;
  // A placeholder, since a Result needs a value or an error; both branches below replace it or
  // return.
  yaml::Result<std::string> text = std::unexpected(yaml::Error::serialization(""));
  // False for a missing file and also for a directory of that name. The directory case then goes
  // on as a new file and ends in the warning from atomic_write.
  if (fs::is_regular_file(path, ec)) {
    // The user's file: keep what it holds and update the settings in it.
    auto read = yaml::read_text_file(path);
    if (!read) {
      QUON_LOG_WARN(PROJECT_CONFIG_LOG_TARGET, "Failed to write config file: {}",
                    yaml::Error::in_file(path, read.error()).to_string());
      return {};
    }
    original = std::move(*read);
    auto rich = QUON_TRY_MAP(yaml::from_text<QuonConfig>(*original), in_file);
    // `rich.value` is what the file held when parsed, so only settings that differ from it are
    // changed. If the file says `capture_terminal: off` and `config` holds false, that line is not
    // rewritten as `false`.
    yaml::update_document(rich.document, config, &rich.value);
    text = yaml::render_checked(rich.document, rich.metadata);
  } else {
    text = new_project_config_text(config);
  }
  const std::string rendered = QUON_TRY_MAP(std::move(text), in_file);
  // An equal text ends the save before any write or log event, so the file keeps its inode.
  if (original && *original == rendered) return {};
  if (auto w = atomic_write(path, rendered); !w) {
    QUON_LOG_WARN(PROJECT_CONFIG_LOG_TARGET, "Failed to write config file: {}", w.error().to_string());
    return {};
  }
  QUON_LOG_INFO(PROJECT_CONFIG_LOG_TARGET, "Saved config: {}", path.string());
  return {};
}

}  // namespace quon::env
