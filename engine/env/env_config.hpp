// The environment configuration: where a process's services are and how to
// reach them (the daemon's web service, the KV service, the ClickHouse HTTP
// endpoint, the hub's default port) and the flags for TLS, the web tunnel and
// remote environments.
//
// A configuration comes from fixed offline defaults, an environment file
// (`services-client.env` in the environment home, or `services.env` in
// `QUON_HOME`) with `QUON_<KEY>` variables overriding its keys, the local
// daemon's `/getEnvConfig` endpoint when `QUON_URL` names a daemon, or the
// daemon's own listen ports. Every call reads the environment afresh; nothing
// is cached. Log target "quon_env::env_config".
//
// What the daemon serves is trusted only as far as the way it arrived: the
// answer counts only with HTTP status 200; plain http is used only towards a
// loopback address or the container host-gateway name; and its `insecure`
// flag (no TLS towards the services) holds only when every service address in
// it is on loopback, else it is cleared with a warning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "env/daemon_config.hpp"
#include "env/tls_client.hpp"
#include "infra/error.hpp"

namespace quon::env {

enum class EnvType : uint8_t { Offline = 0, DockerCompose = 1, Kubernetes = 2, Local = 3 };

// "offline", "compose", "k8s", "local": the texts of files and JSON.
std::string_view env_type_text(EnvType t);
// "Offline", "DockerCompose", "Kubernetes", "Local": the diagnostic names.
std::string_view env_type_name(EnvType t);
// The type of an exact (case-sensitive) text.
std::optional<EnvType> parse_env_type(std::string_view text);

// Who asks the daemon for a configuration, and so which addresses it needs.
enum class ClientKind : uint8_t {
  Internal = 0,  // inside the environment's network: addresses as served
  External = 1,  // elsewhere: addresses moved onto the host used to reach the daemon
  Docker = 2,    // in a container on the daemon's machine: onto the host-gateway name
};
std::string_view client_kind_text(ClientKind k);  // "internal", "external", "docker"

inline constexpr uint16_t MASTER_DEFAULT_PORT = 40111;
inline constexpr uint16_t DEFAULT_WEB_PORT = 29111;

struct EnvConfig {
  std::filesystem::path env_home;  // never part of the JSON form
  EnvType typ = EnvType::Offline;
  uint16_t master_default_port = MASTER_DEFAULT_PORT;
  std::string web_addr;
  std::string kv_addr;
  std::string db_addr;
  bool use_web_tunnel = false;
  std::string public_url;
  bool insecure = false;
  std::string db_name;
  bool is_remote = false;

  bool operator==(const EnvConfig&) const = default;

  // The configuration of an environment file (see the file's keys in
  // env_config.cpp). Fails NotFound with "Incomplete config at {} and QUON_URL
  // not set" when ENV_TYPE, WEB_ADDR or KV_ADDR is missing, and Other with
  // "Unknown ENV_TYPE: {}" for a type other than "local", "compose", "k8s".
  static infra::Result<EnvConfig> from_env_file(const std::filesystem::path& env_home,
                                                const std::filesystem::path& file);

  // The configuration of a client role: the offline defaults, the daemon's
  // answer when `QUON_URL` is set (over the role's TLS material, when given),
  // else `services-client.env` of the environment home.
  static infra::Result<EnvConfig> new_for_client(bool offline, const TlsClient* tls);

  // The configuration of a service role: `services.env` in `QUON_HOME`, else
  // `services-client.env` of the environment home.
  static infra::Result<EnvConfig> new_for_service();

  // The local daemon's own configuration from its listen ports: web and
  // ClickHouse on "http://localhost:<web_port>", KV on "localhost:<kv_port>",
  // home of the id "local".
  static infra::Result<EnvConfig> for_local_daemon(uint16_t web_port, uint16_t kv_port);

  // The local daemon's own configuration: its ports come from `daemon.yaml`
  // of the environment "local", read or created by `DaemonConfig::prepare`
  // (whose error is returned unchanged), with the addresses of
  // `for_local_daemon`.
  static infra::Result<std::pair<EnvConfig, DaemonConfig>> new_for_daemon();

  // For compose and k8s environments: the schemes of `web_addr` and
  // `db_addr` become "https" when `reference_url` begins with "https://", else
  // "http".
  void realign_scheme_with(std::string_view reference_url);

  // The addresses rewritten for a client of `kind` that reached the daemon at
  // `daemon_url`; a local environment then serves ClickHouse under
  // "<web_addr>/clickhouse".
  static EnvConfig fix_for(EnvConfig config, ClientKind kind, std::string_view daemon_url);

  // Whether every service address (web, KV, and ClickHouse when set) is on
  // a loopback host.
  bool all_addresses_on_loopback() const;

  // "EnvConfig { env_home: ..., typ: Local, ... }", user information of
  // addresses left out.
  std::string debug_string() const;
};

// A `/getEnvConfig` answer body; the error is the reader's text.
infra::Expected<EnvConfig, std::string> parse_env_config_json(std::string_view body);

// The kind named by "client=docker|internal|external" after the first '?' of
// `daemon_url`, or none.
std::optional<ClientKind> client_kind_from_url(std::string_view daemon_url);

// The host of an address (scheme, user information, port and path left out;
// an IPv6 literal keeps its brackets).
std::string_view address_host(std::string_view address);

}  // namespace quon::env
