/*
 * Assembles a role from its environment, TLS material and secret seed, and derives TLS client
 * configurations from the result. Loading tries the TLS material once, lends it to the environment
 * of a client role, and passes the same outcome to creation, which decides whether a failure
 * matters. The configuration builders then work from the stored material.
 */
#include "env/role_config.hpp"

#include <fmt/format.h>

#include "env/env_home.hpp"
#include "env/extra_tls_verifier.hpp"
#include "env/read_file.hpp"
#include "infra/blake3.hpp"
#include "infra/log.hpp"
#include "infra/url.hpp"

namespace quon::env {

namespace fs = std::filesystem;
using infra::Error;
using infra::Result;
using ConfigResult = Result<std::shared_ptr<const TlsClientConfig>>;

namespace {

constexpr std::string_view ROLE_CONFIG_LOG_TARGET = "quon_env::role_config";

TlsOutcome load_tls(const fs::path& tls_dir) {
  auto tls = QUON_TRY(TlsClient::load(tls_dir));
  return std::make_shared<const TlsClient>(std::move(tls));
}

}  // namespace

Result<RoleConfig> RoleConfig::load(const RoleDef& def, bool offline) {
  auto home = QUON_TRY(get_env_home());
  // A failure is kept, not returned, because whether it is tolerated depends on the environment,
  // which is loaded next.
  TlsOutcome tls = load_tls(home / def.name / "tls");
  auto env = QUON_TRY(def.is_client ? EnvConfig::new_for_client(offline, tls ? tls->get() : nullptr)
                                    : EnvConfig::new_for_service());
  return create(std::move(env), def, std::move(tls));
}

Result<RoleConfig> RoleConfig::create(EnvConfig env, const RoleDef& def, std::optional<TlsOutcome> tls) {
  RoleConfig role;
  // Only the address is kept, so the definition must outlive the role and its copies.
  role.def = &def;
  role.dir = env.env_home / def.name;
  role.tls_dir = role.dir / "tls";
  // An empty optional means that no attempt was made; one holding an error means that the attempt
  // failed and is not repeated.
  if (!tls) tls = load_tls(role.tls_dir);
  if (*tls) {
    role.tls = **tls;
  } else if (env.insecure) {
    QUON_LOG_DEBUG(ROLE_CONFIG_LOG_TARGET, "Skipping TLS for {}: {}", def.name, tls->error().to_string());
  } else {
    return std::unexpected(tls->error());
  }
  if (def.need_secret) {
    fs::path seed_path = role.dir / "secret_seed.bin";
    // The lambda gathers a failed read and a short file into one result, so the insecure case
    // below handles both alike.
    Result<SecretSeed> seed = [&]() -> Result<SecretSeed> {
      const auto content =
          QUON_TRY(read_whole_file(seed_path, fmt::format("Cannot read secret seed from {}", seed_path.string())));
      // 32 bytes is a minimum: 31 fail, while a longer file is accepted and hashed whole.
      if (content.size() < 32)
        return std::unexpected(Error::invalid_data(fmt::format("Secret seed too short in {}", seed_path.string())));
      return infra::blake3(content);
    }();
    if (seed) {
      role.secret_seed = *seed;
    } else if (env.insecure) {
      QUON_LOG_DEBUG(ROLE_CONFIG_LOG_TARGET, "Insecure mode, no secret_seed required for {}: {}", def.name,
                     seed.error().to_string());
    } else {
      return std::unexpected(seed.error());
    }
  }
  // Moved last, since the steps above still read `env.insecure` and `env.env_home`.
  role.env = std::move(env);
  QUON_LOG_DEBUG(ROLE_CONFIG_LOG_TARGET, "Using env for role {} in {}", def.name, role.dir.string());
  return role;
}

RoleConfig RoleConfig::with_web_tunnel(bool enable) && {
  env.use_web_tunnel = enable;
  // Disabling the tunnel leaves the address alone, so an earlier change to "https" is not undone.
  if (enable && infra::get_url_scheme(env.web_addr) == std::optional<std::string_view>("http")) {
    env.web_addr = infra::replace_url_scheme(env.web_addr, "https");
    QUON_LOG_WARN(ROLE_CONFIG_LOG_TARGET, "Plain http scheme in web addr, https enforced: {}", env.web_addr);
  }
  return std::move(*this);
}

ConfigResult RoleConfig::build_client_config() const {
  // This is a success holding a null pointer, so callers must check the pointer as well as the
  // result.
  if (!tls) return nullptr;
  auto verifier = QUON_TRY(WebPkiVerifier::create(tls->root_store));
  return TlsClientConfig::create({std::move(verifier), tls->certified_key, {"h2", "http/1.1"}});
}

ConfigResult RoleConfig::service_client_config() const {
  // The opt-out is tested first; the function it calls makes its own check for missing TLS
  // material.
  if (skip_service_cert_verification) return dangerous_client_config();
  if (!tls) return nullptr;
  auto verifier = QUON_TRY(ExtraTlsVerifier::create(tls->root_store));
  return TlsClientConfig::create({std::move(verifier), tls->certified_key, {}});
}

ConfigResult RoleConfig::dangerous_client_config() const {
  if (!tls) return nullptr;
  auto inner = QUON_TRY(WebPkiVerifier::create(tls->root_store));
  return TlsClientConfig::create(
      {std::make_shared<const NoCertificateVerification>(std::move(inner)), tls->certified_key, {}});
}

}  // namespace quon::env
