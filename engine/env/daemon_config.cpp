/*
 * Loads the daemon's YAML settings, creating the file with defaults when it is absent and
 * otherwise bringing it to a normal form. An existing file is parsed into a document and a value,
 * the document is updated from the value, and the rendered text goes back to disk only if it
 * changed. New files go through the same update and render steps, starting from an empty document.
 * YAML errors are turned into system-style errors that carry the file's path.
 */
#include "env/daemon_config.hpp"

#include <system_error>

#include "env/atomic_write.hpp"
#include "env/env_home.hpp"
#include "infra/log.hpp"
#include "yaml/document.hpp"

namespace quon::env {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DAEMON_CONFIG_LOG_TARGET = "quon_env::daemon_config";

constexpr yaml::FieldHelp LISTEN_HELP[] = {
    {"docker_bridge_addr",
     "Docker bridge gateway address. 172.17.0.1 is Linux docker0's default;\n"
     "change for rootless Docker, Podman, or a custom bridge."},
    {"listen_on_docker_bridge",
     "Also bind the daemon on `docker_bridge_addr` so containers on the\n"
     "default bridge can reach its services via localhost without --network=host."},
    {"extra_listen_addrs",
     "Additional addresses to bind (VPN interface, bond IP, ...). Port is\n"
     "reused from the default listener."},
    {"web_port", "Web service listen port. Default is 29111."},
    {"kv_port", "KV service listen port. Default is 29120."},
};

infra::Error yaml_error(const yaml::Error& e) { return infra::Error::invalid_data(e.to_string()); }

// The same help is registered twice: for the fields at the document's root and for those under
// `listen`, where DaemonConfig holds them.
yaml::Metadata help_metadata() {
  yaml::Metadata md;
  md.add_field_comments<ListenConfig>();
  md.add_field_comments_at<ListenConfig>(yaml::Path{yaml::Segment::key("listen")});
  return md;
}

}  // namespace

std::string_view ListenConfig::section_help() { return "Listening addresses for the daemon's services."; }

std::span<const yaml::FieldHelp> ListenConfig::field_help() { return LISTEN_HELP; }

yaml::Result<ListenConfig> ListenConfig::deserialize(yaml::Deserializer& d) {
  // Starts from the defaults, so a key the input lacks keeps its default value.
  ListenConfig c;
  QUON_TRY(
      yaml::read_struct(d, TYPE_NAME, FIELDS, [&](std::string_view key, yaml::Deserializer& v) -> yaml::Result<void> {
        if (key == "docker_bridge_addr") return yaml::read(v, c.docker_bridge_addr);
        if (key == "listen_on_docker_bridge") return yaml::read(v, c.listen_on_docker_bridge);
        if (key == "extra_listen_addrs") return yaml::read(v, c.extra_listen_addrs);
        if (key == "web_port") return yaml::read(v, c.web_port);
        // The last key has no test of its own: whatever reaches this line is read as `kv_port`. A
        // field added to the struct needs its own line above, or its value would land here.
        return yaml::read(v, c.kv_port);
      }));
  return c;
}

yaml::Result<DaemonConfig> DaemonConfig::deserialize(yaml::Deserializer& d) {
  DaemonConfig c;
  // Tells an absent `listen` from one that holds only defaults: the first is an error, although
  // every key inside the section may be left out.
  bool seen = false;
  QUON_TRY(yaml::read_struct(d, TYPE_NAME, FIELDS, [&](std::string_view, yaml::Deserializer& v) -> yaml::Result<void> {
    seen = true;
    return yaml::read(v, c.listen);
  }));
  if (!seen) return std::unexpected(yaml::missing_field("listen"));
  return c;
}

yaml::Result<std::string> DaemonConfig::default_file_text() {
  yaml::Value doc;
  // There is no parsed value yet, so a typed null pointer stands where prepare_at passes the one
  // it read.
  yaml::update_document(doc, DaemonConfig{}, static_cast<const DaemonConfig*>(nullptr));
  return yaml::render_checked(doc, help_metadata());
}

infra::Result<DaemonConfig> DaemonConfig::prepare() {
  auto home = QUON_TRY(get_env_home_for("local"));
  return prepare_at(home / "daemon.yaml");
}

infra::Result<DaemonConfig> DaemonConfig::prepare_at(const fs::path& path) {
  auto in_file = [&](yaml::Error e) { return yaml_error(yaml::Error::in_file(path, std::move(e))); };
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    DaemonConfig config;
    // A bare name such as `daemon.yaml` has no parent, and create_directories would fail on an
    // empty path.
    if (path.has_parent_path()) {
      fs::create_directories(path.parent_path(), ec);
      if (ec) {
        return std::unexpected(
            infra::Error::from_errno(ec.value(), fmt::format("create {}", path.parent_path().string())));
      }
    }
    // Rendered from a default DaemonConfig, like the `config` returned below, so the file and the
    // caller start with the same settings.
    const auto text = QUON_TRY_MAP(default_file_text(), in_file);
    QUON_TRY_CTX(atomic_write(path, text), fmt::format("write {}", path.string()));
    QUON_LOG_INFO(DAEMON_CONFIG_LOG_TARGET, "Created default daemon config: {}", path.string());
    return config;
  }

  QUON_LOG_INFO(DAEMON_CONFIG_LOG_TARGET, "Loading daemon config from {}", path.string());
  const auto original = QUON_TRY_MAP(yaml::read_text_file(path), in_file);
  auto rich = QUON_TRY_MAP(yaml::from_text<DaemonConfig>(original), in_file);

  // Normal form: the keys the file lacks are added with their defaults.
  update_document(rich.document, rich.value, &rich.value);
  const auto text = QUON_TRY_MAP(yaml::render_checked(rich.document, rich.metadata), in_file);
  // Compared with the text as read, so a file already in normal form is not replaced and a start
  // without changes needs no write.
  if (text != original) QUON_TRY_CTX(atomic_write(path, text), fmt::format("write {}", path.string()));
  // A member of a local is not moved implicitly on return, so without std::move the value would be
  // copied.
  return std::move(rich.value);
}

}  // namespace quon::env
