/*
 * Builds the hello data that describes the calling process and opens its connection to the master.
 * `SchedClient::create` reads the address and the optional session secret from the environment,
 * lets the part before the first ':' choose a direct or a tunnel factory, then gives that factory
 * the key and the encoded hello to connect with. A failing step returns its error at once, so a
 * client is handed out only after the connection has been made.
 */
#include "scheduler/client.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

#ifdef __APPLE__
#include <mach/mach.h>
#endif

#include "hub/direct_factory.hpp"
#include "infra/hex.hpp"
#include "infra/lossy_utf8.hpp"
#include "jobs/host_cores.hpp"
#include "jobs/parallel.hpp"

namespace quon::scheduler {

using jobs::available_parallelism;
using jobs::physical_core_count;
using jobs::SESSION_SECRET_VAR;

namespace {

// Saturates instead of wrapping: 70000 gives 65535, where a plain cast would give 4464.
uint16_t clamp16(uint64_t n) {
  return static_cast<uint16_t>(std::min<uint64_t>(n, std::numeric_limits<uint16_t>::max()));
}

uint32_t task_id() {
#ifdef __APPLE__
  return static_cast<uint32_t>(mach_task_self());
#else
  return static_cast<uint32_t>(::getpid());
#endif
}

}  // namespace

std::string_view client_type_name(ClientType type) {
  switch (type) {
    case ClientType::Native: return "Native";
    case ClientType::Python: return "Python";
    case ClientType::Pytest: return "Pytest";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Unknown";
}

ClientHelloData ClientHelloData::create(ClientType type) {
  ClientHelloData d;
  d.tid = task_id();
  d.client_type = type;
  d.physical_cores = clamp16(physical_core_count());
  // A count that cannot be determined becomes 0, the hello data's value for unknown.
  d.logical_cores = clamp16(available_parallelism().value_or(0));
  return d;
}

hub::Result<ClientHelloData> ClientHelloData::decode(std::span<const uint8_t> bytes) {
  return hub::decoded(infra::decode<ClientHelloData>(bytes));
}

hub::Result<SchedClient> SchedClient::create(const env::RoleConfig& role, const hub::ClientKey& key, ClientType type,
                                             TunnelTransport* tunnel) {
  const char* raw = std::getenv("QUON_MASTER_ADDR");
  // A value that is not valid UTF-8 is reported just like a missing variable.
  if (raw == nullptr || !infra::is_valid_utf8(raw)) {
    return std::unexpected(hub::Error::other("environment variable not found").context("QUON_MASTER_ADDR not set"));
  }
  // `kind` and `rest` are views into this copy, so it has to live until the last error message
  // below has been built from `rest`.
  const std::string value(raw);
  const size_t colon = value.find(':');
  if (colon == std::string::npos) return std::unexpected(hub::Error::other("parsing QUON_MASTER_ADDR"));
  const std::string_view kind = std::string_view(value).substr(0, colon);
  const std::string_view rest = std::string_view(value).substr(colon + 1);

  // The session secret of the master, when the process that started this
  // one passed it on.
  hub::SessionSecret secret;
  // Without the variable the secret stays default-constructed; a malformed value fails the
  // creation rather than being ignored.
  if (const char* hex = std::getenv(std::string(SESSION_SECRET_VAR).c_str())) {
    auto parsed = infra::from_hex(hex);
    if (!parsed) return std::unexpected(hub::Error::other(fmt::format("parsing {}", SESSION_SECRET_VAR)));
    secret = std::move(*parsed);
  }
  std::unique_ptr<hub::ClientConnFactory> factory;
  if (kind == "direct") {
    factory = std::make_unique<hub::direct::DirectSocketFactory>(std::string(rest), /*check_serials=*/true,
                                                                 std::move(secret));
  } else if (kind == "tunnel") {
    const size_t last = rest.rfind(':');
    if (last == std::string_view::npos)
      return std::unexpected(hub::Error::other("parsing QUON_MASTER_ADDR for tunnel"));
    const std::string_view web_addr = rest.substr(0, last);
    const std::string_view session_id = rest.substr(last + 1);
    auto tls = role.build_client_config();
    if (!tls) return std::unexpected(hub::Error::from_infra(tls.error()).context("building TLS client config"));
    // A successful result can still hold a null pointer, for a role in insecure mode, so this
    // check is needed besides the one for errors.
    if (*tls == nullptr) {
      return std::unexpected(hub::Error::other("tunnels require TLS (not supported in insecure mode)"));
    }
    if (tunnel == nullptr) return std::unexpected(hub::Error::other("no WebSocket tunnel transport available"));
    auto made = QUON_TRY(tunnel->make_factory(web_addr, session_id, *tls, std::move(secret)));
    factory = std::move(made);
  } else {
    return std::unexpected(hub::Error::other(fmt::format("unknown QUON_MASTER_ADDR kind: {}", kind)));
  }

  const std::vector<uint8_t> hello = ClientHelloData::create(type).encode();
  // The factory is a local and is destroyed on return; only the connection moves on into the
  // client.
  auto conn = QUON_TRY_CTX(factory->connect(key, hello), fmt::format("connecting to master: {}", rest));
  return SchedClient(std::move(conn));
}

}  // namespace quon::scheduler
