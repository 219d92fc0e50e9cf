// The local daemon's configuration file, `daemon.yaml` in the home of the
// environment "local" (`~/.quon/local.env/daemon.yaml`).
//
// The file holds the daemon's listening addresses under the key `listen`.
// `DaemonConfig::prepare` reads it, or creates it with the defaults and a help
// comment above every key when it is missing, so the user finds a documented
// file to edit. A file that exists is never replaced by defaults: an error
// reading it is returned with the file's path. After a successful read the
// file is brought into normal form (keys it lacks are added with their
// defaults) while everything else in it stays: the user's comments and
// templates, and keys this program does not know. It is rewritten only when
// that changes its text, and always whole through `atomic_write`.
//
//   auto cfg = DaemonConfig::prepare();   // cfg->listen.web_port == 29111
//
// Log events use the target "quon_env::daemon_config".
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/error.hpp"
#include "yaml/deserializer.hpp"
#include "yaml/metadata.hpp"

namespace quon::env {

struct ListenConfig {
  static constexpr std::string_view TYPE_NAME = "ListenConfig";
  static constexpr std::array<std::string_view, 5> FIELDS = {"docker_bridge_addr", "listen_on_docker_bridge",
                                                             "extra_listen_addrs", "web_port", "kv_port"};

  // Docker's default bridge gateway on Linux.
  std::string docker_bridge_addr = "172.17.0.1";
  // Also listen on `docker_bridge_addr`.
  bool listen_on_docker_bridge = false;
  // Further addresses to listen on, with the default listener's ports.
  std::vector<std::string> extra_listen_addrs;
  std::uint16_t web_port = 29111;
  std::uint16_t kv_port = 29120;

  // Help comments written above the keys of a new file.
  static std::string_view section_key() { return "listen"; }
  static std::string_view section_help();
  static std::span<const yaml::FieldHelp> field_help();

  template <class W>
  void serialize_fields(W& w) const {
    w.field("docker_bridge_addr", docker_bridge_addr);
    w.field("listen_on_docker_bridge", listen_on_docker_bridge);
    w.field("extra_listen_addrs", extra_listen_addrs);
    w.field("web_port", web_port);
    w.field("kv_port", kv_port);
  }
  static yaml::Result<ListenConfig> deserialize(yaml::Deserializer& d);

  bool operator==(const ListenConfig&) const = default;
};

struct DaemonConfig {
  static constexpr std::string_view TYPE_NAME = "DaemonConfig";
  static constexpr std::array<std::string_view, 1> FIELDS = {"listen"};

  ListenConfig listen;

  template <class W>
  void serialize_fields(W& w) const {
    w.field("listen", listen);
  }
  // Reads the document; `listen` is required.
  static yaml::Result<DaemonConfig> deserialize(yaml::Deserializer& d);

  // Reads (or creates) `daemon.yaml` of the environment "local".
  static infra::Result<DaemonConfig> prepare();
  // The same for the file at `path`.
  static infra::Result<DaemonConfig> prepare_at(const std::filesystem::path& path);

  // The text of a new file: the defaults below their help comments.
  static yaml::Result<std::string> default_file_text();

  bool operator==(const DaemonConfig&) const = default;
};

}  // namespace quon::env
