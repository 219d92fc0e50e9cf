// Helpers of the scheduler's tests: roles with and without TLS material, and
// a stand-in tunnel transport that records what it was asked for.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "env/role_config.hpp"
#include "env/testing/fixtures.hpp"
#include "env/tls_client.hpp"
#include "hub/traits.hpp"
#include "scheduler/tunnel_transport.hpp"

namespace quon::scheduler::testing {

// A role in an insecure environment without TLS material.
inline env::RoleConfig insecure_role(env::EnvConfig e = {}) {
  e.insecure = true;
  auto role = env::RoleConfig::create(std::move(e), env::COLLECTOR,
                                      env::TlsOutcome(std::unexpected(infra::Error::not_found("no tls"))));
  return std::move(*role);
}

// A role with the test PKI's client certificate.
inline env::RoleConfig tls_role(env::EnvConfig e = {}) {
  auto tls = env::TlsClient::load(env::testing::shared_pki().client_dir("sec1"));
  if (!tls) throw std::runtime_error(tls.error().to_string());
  auto role = env::RoleConfig::create(std::move(e), env::COLLECTOR,
                                      env::TlsOutcome(std::make_shared<const env::TlsClient>(std::move(*tls))));
  if (!role) throw std::runtime_error(role.error().to_string());
  return std::move(*role);
}

// A factory whose connections fail with a fixed error.
class FailingFactory final : public hub::ClientConnFactory {
 public:
  explicit FailingFactory(hub::Error err) : err_(std::move(err)) {}
  hub::Result<std::unique_ptr<hub::ClientConn>> connect(const hub::ClientKey&, std::span<const uint8_t>) override {
    return std::unexpected(err_);
  }

 private:
  hub::Error err_;
};

// Records the arguments of its calls; fails as told.
class FakeTunnel final : public TunnelTransport {
 public:
  std::string web_addr, session_id;
  hub::SessionSecret secret;
  bool had_tls = false;
  int factories = 0;
  std::optional<hub::Error> factory_error, hub_error;
  hub::Error connect_error = hub::Error::websocket("relay refused");

  hub::Result<std::unique_ptr<hub::ClientConnFactory>> make_factory(std::string_view addr, std::string_view session,
                                                                    std::shared_ptr<const env::TlsClientConfig> tls,
                                                                    hub::SessionSecret s) override {
    ++factories;
    secret = std::move(s);
    web_addr = addr;
    session_id = session;
    had_tls = tls != nullptr;
    if (factory_error) return std::unexpected(*factory_error);
    return std::make_unique<FailingFactory>(connect_error);
  }
  hub::Result<std::unique_ptr<hub::Hub>> open_hub(hub::ClientConnFactory&) override {
    if (hub_error) return std::unexpected(*hub_error);
    return std::unique_ptr<hub::Hub>(new NullHub);
  }

 private:
  struct NullHub final : hub::Hub {
    hub::Result<std::vector<hub::PollEvent>> poll(hub::Duration, std::span<const int>) override { return {}; }
    hub::Result<void> send(const hub::ClientKey&, std::span<const uint8_t>) override { return {}; }
    hub::Result<void> close(const hub::ClientKey&) override { return {}; }
  };
};

}  // namespace quon::scheduler::testing
