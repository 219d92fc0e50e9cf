#include "env/env_config.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "env/deployment.hpp"
#include "env/env_home.hpp"
#include "env/extra_tls_verifier.hpp"
#include "env/http_client.hpp"
#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"
#include "infra/url.hpp"

extern char** environ;

namespace quon::env {

namespace fs = std::filesystem;
using infra::Error;
using infra::Result;

namespace {

constexpr std::string_view ENV_CONFIG_LOG_TARGET = "quon_env::env_config";

// Keys of an environment file:
//   ENV_TYPE               required: "local", "compose" or "k8s"
//   WEB_ADDR               required: a scheme is added when it has none
//   KV_ADDR                required: taken unchanged
//   CLICKHOUSE_HTTPS_ADDR  optional: a scheme is added when it has none
//   INSECURE               optional boolean, read for "compose" and "k8s"
//   WEB_TUNNEL, IS_REMOTE  optional booleans
// A boolean is true when it is exactly "true" or "1".
bool env_bool(const EnvMap& keys, std::string_view key) {
  auto it = keys.find(key);
  return it != keys.end() && (it->second == "true" || it->second == "1");
}

// Every variable QUON_<KEY> (name and value valid UTF-8) replaces <KEY>.
void apply_overrides(EnvMap& keys) {
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("QUON_")) continue;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || !infra::is_valid_utf8(entry)) continue;
    keys.insert_or_assign(std::string(entry.substr(5, eq - 5)), std::string(entry.substr(eq + 1)));
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool is_host_gateway(std::string_view host) {
  std::string h = lower(host);
  if (h.ends_with('.')) h.pop_back();
  return h == HOST_GATEWAY_NAME;
}

// Whether the container runtime's host-gateway name resolves (a client in a
// container).
bool host_gateway_resolves() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(std::string(HOST_GATEWAY_NAME).c_str(), "0", &hints, &res);
  if (res) ::freeaddrinfo(res);
  return rc == 0;
}

std::string quote(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

}  // namespace

std::string_view env_type_text(EnvType t) {
  switch (t) {
    case EnvType::Offline: return "offline";
    case EnvType::DockerCompose: return "compose";
    case EnvType::Kubernetes: return "k8s";
    case EnvType::Local: return "local";
  }
  return "offline";
}

std::string_view env_type_name(EnvType t) {
  switch (t) {
    case EnvType::Offline: return "Offline";
    case EnvType::DockerCompose: return "DockerCompose";
    case EnvType::Kubernetes: return "Kubernetes";
    case EnvType::Local: return "Local";
  }
  return "Offline";
}

std::optional<EnvType> parse_env_type(std::string_view text) {
  for (EnvType t : {EnvType::Offline, EnvType::DockerCompose, EnvType::Kubernetes, EnvType::Local})
    if (env_type_text(t) == text) return t;
  return std::nullopt;
}

std::string_view client_kind_text(ClientKind k) {
  switch (k) {
    case ClientKind::Internal: return "internal";
    case ClientKind::External: return "external";
    case ClientKind::Docker: return "docker";
  }
  return "internal";
}

std::optional<ClientKind> client_kind_from_url(std::string_view daemon_url) {
  size_t q = daemon_url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = daemon_url.substr(q + 1);
  for (ClientKind k : {ClientKind::Docker, ClientKind::Internal, ClientKind::External})
    if (query == fmt::format("client={}", client_kind_text(k))) return k;
  return std::nullopt;
}

std::string_view address_host(std::string_view address) {
  std::string_view authority = infra::get_url_authority(address);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  return infra::get_authority_host(authority);
}

Result<EnvConfig> EnvConfig::from_env_file(const fs::path& env_home, const fs::path& file) {
  QUON_LOG_INFO(ENV_CONFIG_LOG_TARGET, "Loading env file {}", file.string());
  EnvMap keys = read_env_file(file);
  apply_overrides(keys);
  if (!keys.contains("ENV_TYPE") || !keys.contains("WEB_ADDR") || !keys.contains("KV_ADDR"))
    return std::unexpected(
        Error::not_found(fmt::format("Incomplete config at {} and QUON_URL not set", file.string())));
  EnvConfig c;
  const std::string& type = keys.find("ENV_TYPE")->second;
  std::string_view scheme;
  if (type == "local") {
    c.typ = EnvType::Local;
    c.insecure = true;
    scheme = "http";
  } else if (type == "compose" || type == "k8s") {
    c.typ = type == "compose" ? EnvType::DockerCompose : EnvType::Kubernetes;
    c.insecure = env_bool(keys, "INSECURE");
    scheme = "https";
  } else {
    return std::unexpected(Error::other(fmt::format("Unknown ENV_TYPE: {}", type)));
  }
  c.web_addr = infra::ensure_scheme(keys.find("WEB_ADDR")->second, scheme);
  c.kv_addr = keys.find("KV_ADDR")->second;
  if (auto it = keys.find("CLICKHOUSE_HTTPS_ADDR"); it != keys.end())
    c.db_addr = infra::ensure_scheme(it->second, scheme);
  c.use_web_tunnel = env_bool(keys, "WEB_TUNNEL");
  c.is_remote = env_bool(keys, "IS_REMOTE");
  if (const char* url = std::getenv("QUON_URL")) c.public_url = url;
  c.master_default_port = MASTER_DEFAULT_PORT;
  c.env_home = env_home;
  return c;
}

Result<EnvConfig> EnvConfig::new_for_service() {
  if (const char* home = std::getenv("QUON_HOME")) return from_env_file(home, fs::path(home) / "services.env");
  auto home = QUON_TRY(get_env_home());
  return from_env_file(home, home / "services-client.env");
}

Result<EnvConfig> EnvConfig::new_for_client(bool offline, const TlsClient* tls) {
  if (offline) {
    auto home = QUON_TRY(get_env_home());
    EnvConfig c;
    c.env_home = std::move(home);
    c.typ = EnvType::Offline;
    c.web_addr = fmt::format("http://{}:{}", LOOPBACK_HOST, DEFAULT_WEB_PORT);
    c.db_addr = c.web_addr;
    c.kv_addr = std::string(LOOPBACK_HOST);
    c.insecure = true;
    return c;
  }
  const char* url_env = std::getenv("QUON_URL");
  if (!url_env || !infra::is_valid_utf8(url_env)) {
    auto home = QUON_TRY(get_env_home());
    return from_env_file(home, home / "services-client.env");
  }
  const std::string daemon_url = url_env;
  const std::string base = daemon_url.substr(0, daemon_url.find('?'));
  ClientKind kind =
      client_kind_from_url(daemon_url).value_or(host_gateway_resolves() ? ClientKind::Docker : ClientKind::External);
  const std::string request_url = fmt::format("{}/getEnvConfig?client={}", base, client_kind_text(kind));

  // Without TLS only this machine, or the container's host, is asked.
  auto scheme = infra::get_url_scheme(base);
  if (!scheme || lower(*scheme) != "https") {
    std::string_view host = address_host(base);
    if (!is_loopback_host(host) && !is_host_gateway(host))
      return std::unexpected(Error::other(fmt::format(
          "Failed to fetch env config from {}: plain http is used only towards a loopback or host-gateway address; "
          "use https",
          redact_userinfo(request_url))));
  }

  HttpClient client;
  if (tls) {
    auto verifier = QUON_TRY(ExtraTlsVerifier::create(tls->root_store));
    auto made = QUON_TRY(http_client(*tls, std::move(verifier)));
    client = std::move(made);
  }
  auto resp = client.get(request_url);
  if (!resp)
    return std::unexpected(Error::other(
        fmt::format("Failed to fetch env config from {}: {}", redact_userinfo(request_url), resp.error().message())));
  if (resp->status != 200)
    return std::unexpected(Error::other(
        fmt::format("Failed to fetch env config from {}: HTTP status {}", redact_userinfo(request_url), resp->status)));
  auto parsed = parse_env_config_json(resp->body);
  if (!parsed) return std::unexpected(Error::other(fmt::format("Failed to parse env config: {}", parsed.error())));
  EnvConfig c = std::move(*parsed);
  if (kind == ClientKind::External && c.typ == EnvType::DockerCompose) c.realign_scheme_with(base);
  auto home = QUON_TRY(get_env_home());
  c.env_home = std::move(home);
  c = fix_for(std::move(c), kind, base);
  if (c.insecure && !c.all_addresses_on_loopback()) {
    QUON_LOG_WARN(ENV_CONFIG_LOG_TARGET,
                  "Env config from {} is marked insecure, but not all its services are on loopback: TLS stays on",
                  redact_userinfo(base));
    c.insecure = false;
  }
  return c;
}

Result<EnvConfig> EnvConfig::for_local_daemon(uint16_t web_port, uint16_t kv_port) {
  auto home = QUON_TRY(get_env_home_for("local"));
  EnvConfig c;
  c.env_home = std::move(home);
  c.typ = EnvType::Local;
  c.web_addr = fmt::format("http://{}:{}", LOOPBACK_HOST, web_port);
  c.db_addr = fmt::format("{}/clickhouse", c.web_addr);
  c.kv_addr = fmt::format("{}:{}", LOOPBACK_HOST, kv_port);
  c.insecure = true;
  return c;
}

Result<std::pair<EnvConfig, DaemonConfig>> EnvConfig::new_for_daemon() {
  auto daemon = QUON_TRY(DaemonConfig::prepare());
  auto env = QUON_TRY(for_local_daemon(daemon.listen.web_port, daemon.listen.kv_port));
  return std::pair{std::move(env), std::move(daemon)};
}

void EnvConfig::realign_scheme_with(std::string_view reference_url) {
  if (typ != EnvType::DockerCompose && typ != EnvType::Kubernetes) return;
  std::string_view scheme = reference_url.starts_with("https://") ? "https" : "http";
  web_addr = infra::replace_url_scheme(web_addr, scheme);
  if (!db_addr.empty()) db_addr = infra::replace_url_scheme(db_addr, scheme);
}

EnvConfig EnvConfig::fix_for(EnvConfig c, ClientKind kind, std::string_view daemon_url) {
  std::string_view authority = infra::get_url_authority(daemon_url);
  std::string_view host = infra::get_authority_host(authority);
  switch (kind) {
    case ClientKind::Internal: break;
    case ClientKind::External:
      if (c.typ == EnvType::DockerCompose) {
        c.web_addr = infra::replace_url_authority(c.web_addr, authority);
        c.kv_addr = infra::replace_url_host(c.kv_addr, host);
        c.db_addr = c.web_addr + "/clickhouse";
      } else if (c.typ == EnvType::Kubernetes) {
        c.web_addr = infra::replace_url_authority(c.web_addr, authority);
        c.db_addr = c.web_addr + "/clickhouse";
        c.kv_addr = infra::replace_url_authority(c.kv_addr, authority);
      }
      break;
    case ClientKind::Docker:
      c.web_addr = infra::replace_url_authority(c.web_addr, authority);
      c.kv_addr = infra::replace_url_host(c.kv_addr, HOST_GATEWAY_NAME);
      // An empty ClickHouse address stays empty: there is no host to move.
      if (!c.db_addr.empty()) c.db_addr = infra::replace_url_host(c.db_addr, HOST_GATEWAY_NAME);
      break;
  }
  if (c.typ == EnvType::Local) c.db_addr = c.web_addr + "/clickhouse";
  return c;
}

bool EnvConfig::all_addresses_on_loopback() const {
  if (!is_loopback_host(address_host(web_addr)) || !is_loopback_host(address_host(kv_addr))) return false;
  return db_addr.empty() || is_loopback_host(address_host(db_addr));
}

std::string EnvConfig::debug_string() const {
  return fmt::format(
      "EnvConfig {{ env_home: {}, typ: {}, master_default_port: {}, web_addr: {}, kv_addr: {}, db_addr: {}, "
      "use_web_tunnel: {}, public_url: {}, insecure: {}, db_name: {}, is_remote: {} }}",
      quote(env_home.string()), env_type_name(typ), master_default_port, quote(redact_userinfo(web_addr)),
      quote(redact_userinfo(kv_addr)), quote(redact_userinfo(db_addr)), use_web_tunnel,
      quote(redact_userinfo(public_url)), insecure, quote(db_name), is_remote);
}

infra::Expected<EnvConfig, std::string> parse_env_config_json(std::string_view body) {
  using json = nlohmann::json;
  std::set<std::string, std::less<>> seen;
  std::string duplicate;
  json::parser_callback_t on_event = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second && duplicate.empty()) duplicate = key;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(body.begin(), body.end(), on_event);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct EnvConfig", doc.type_name()));
  if (!duplicate.empty()) return std::unexpected(fmt::format("duplicate field `{}`", duplicate));

  std::string error;
  auto member = [&](const char* name) -> const json* {
    auto it = doc.find(name);
    if (it == doc.end()) {
      if (error.empty()) error = fmt::format("missing field `{}`", name);
      return nullptr;
    }
    return &*it;
  };
  auto type_error = [&](const char* name, const json& v, const char* expected) {
    if (error.empty()) error = fmt::format("invalid type for `{}`: {}, expected {}", name, v.type_name(), expected);
  };
  auto get_string = [&](const char* name, std::string& out) {
    if (const json* v = member(name)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        type_error(name, *v, "a string");
    }
  };
  auto get_bool = [&](const char* name, bool& out, bool required) {
    if (!required && !doc.contains(name)) return;
    if (const json* v = member(name)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        type_error(name, *v, "a boolean");
    }
  };

  EnvConfig c;
  if (const json* v = member("typ")) {
    if (!v->is_string()) {
      type_error("typ", *v, "a string");
    } else if (auto t = parse_env_type(v->get_ref<const std::string&>())) {
      c.typ = *t;
    } else if (error.empty()) {
      error = fmt::format("unknown variant `{}`, expected one of `offline`, `compose`, `k8s`, `local`",
                          v->get_ref<const std::string&>());
    }
  }
  if (const json* v = member("master_default_port")) {
    if (v->is_number_unsigned() && v->get<uint64_t>() <= 65535)
      c.master_default_port = static_cast<uint16_t>(v->get<uint64_t>());
    else if (v->is_number_integer() && error.empty())
      error = fmt::format("invalid value for `master_default_port`: {}, expected a u16", v->dump());
    else
      type_error("master_default_port", *v, "a u16");
  }
  get_string("web_addr", c.web_addr);
  get_string("kv_addr", c.kv_addr);
  get_string("db_addr", c.db_addr);
  get_bool("use_web_tunnel", c.use_web_tunnel, true);
  get_string("public_url", c.public_url);
  get_bool("insecure", c.insecure, true);
  get_string("db_name", c.db_name);
  get_bool("is_remote", c.is_remote, false);
  if (!error.empty()) return std::unexpected(std::move(error));
  return c;
}

}  // namespace quon::env
