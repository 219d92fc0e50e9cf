// The role configuration: everything a process needs to talk to the
// environment's services in its role: the environment configuration, the
// role's directory (`<env home>/<role name>`) with its TLS material in `tls/`,
// and the optional secret seed.
//
//   auto role = RoleConfig::load(COLLECTOR, /*offline=*/false);
//   auto hub_tls = role->build_client_config();        // verified against the role's CA
//   auto kv_tls = role->service_client_config();       // KV and ClickHouse clients
//
// Every TLS configuration offers TLS 1.3 only and presents the role's client
// certificate. In an insecure environment missing or broken TLS material and
// secret seed are skipped (logged at debug level); otherwise they are errors.
// The KV and ClickHouse clients verify the server's chain against the role's
// CA and its name as `ExtraTlsVerifier` does; only the explicit opt-out
// `skip_service_cert_verification` (off by default) makes them accept any
// certificate. Log target "quon_env::role_config".
//
// A RoleConfig is immutable once built; copies share the TLS material.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "env/env_config.hpp"
#include "env/tls_client.hpp"
#include "env/tls_config.hpp"
#include "infra/error.hpp"

namespace quon::env {

struct RoleDef {
  std::string_view name;  // also the name of the role's directory
  bool need_secret;       // needs `secret_seed.bin`
  bool is_client;         // environment from `new_for_client` (else `new_for_service`)
};

inline constexpr RoleDef COLLECTOR{"collector", false, true};

// An attempted load of TLS material.
using TlsOutcome = infra::Result<std::shared_ptr<const TlsClient>>;

using SecretSeed = std::array<uint8_t, 32>;

struct RoleConfig {
  EnvConfig env;
  const RoleDef* def = nullptr;
  std::filesystem::path dir;
  std::filesystem::path tls_dir;
  std::optional<SecretSeed> secret_seed;  // BLAKE3 of `secret_seed.bin`
  std::shared_ptr<const TlsClient> tls;
  // Opt-out: the KV and ClickHouse clients accept any server certificate.
  bool skip_service_cert_verification = false;

  // Loads the TLS material of `<get_env_home()>/<name>/tls`, gets the
  // environment (`new_for_client` with that material, or `new_for_service`),
  // then builds the role. An environment failure wins over a TLS failure.
  static infra::Result<RoleConfig> load(const RoleDef& def, bool offline);

  // Builds the role in `env`; loads the TLS material from `tls_dir` now
  // unless `tls` holds an earlier attempt.
  static infra::Result<RoleConfig> create(EnvConfig env, const RoleDef& def, std::optional<TlsOutcome> tls = {});

  // Sets `use_web_tunnel`; enabling it turns a "http" web address into "https"
  // (with a warning).
  RoleConfig with_web_tunnel(bool enable) &&;

  // For the hub and the scheduler's clients: servers verified against the
  // role's CA for the requested name, ALPN "h2" then "http/1.1". None without
  // TLS material.
  infra::Result<std::shared_ptr<const TlsClientConfig>> build_client_config() const;

  // For the KV and ClickHouse clients: `ExtraTlsVerifier` over the role's
  // CA, no ALPN; `dangerous_client_config` when verification is opted out.
  // None without TLS material.
  infra::Result<std::shared_ptr<const TlsClientConfig>> service_client_config() const;

  // Any server certificate accepted (the handshake signature is still
  // checked), no ALPN. None without TLS material. Fails (Other) with "Cannot
  // build server verifier: {}".
  infra::Result<std::shared_ptr<const TlsClientConfig>> dangerous_client_config() const;

  // The client certificate to present, whatever the server asks for.
  std::shared_ptr<const CertifiedKey> resolve_client_cert() const { return tls ? tls->certified_key : nullptr; }
  bool has_certs() const { return tls != nullptr; }
};

}  // namespace quon::env
