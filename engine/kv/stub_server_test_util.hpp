// Test helpers: the stand-in KV service (tests/servers/kv_stub.py) run as a
// child process, its TLS material, and a TLS connector for it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "kv/stream.hpp"

extern char** environ;

namespace quon::kv::testing {

inline std::filesystem::path source_dir() {
  if (const char* dir = std::getenv("QUON_SOURCE_DIR")) return dir;
  return QUON_SOURCE_DIR_DEFAULT;
}

inline std::string python() {
  auto venv = source_dir() / ".venv/py3.12/bin/python";
  return std::filesystem::exists(venv) ? venv.string() : "python3";
}

inline std::string stub_script() { return (source_dir() / "tests/servers/kv_stub.py").string(); }

// A child process whose standard output is read line by line.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }

  // The next line of output without its end, or "" at the end of output.
  std::string read_line() {
    char buf[256];
    if (!out_ || !fgets(buf, sizeof buf, out_)) return "";
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  // Waits for the child to end; its exit status.
  int wait() {
    int status = -1;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// The stand-in service, listening once constructed (it has printed its port).
class KvStub {
 public:
  explicit KvStub(std::vector<std::string> extra = {}, std::string host = "127.0.0.1")
      : child_([&] {
          std::vector<std::string> args{python(), stub_script(), "--host", host, "--max-lifetime", "120"};
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        }()),
        host_(std::move(host)) {
    std::string line = child_.read_line();
    if (line.starts_with("PORT ")) port_ = std::stoi(line.substr(5));
  }

  int port() const { return port_; }
  // "host:port", the IPv6 host in brackets.
  std::string addr() const {
    return host_.find(':') != std::string::npos ? "[" + host_ + "]:" + std::to_string(port_)
                                                 : host_ + ":" + std::to_string(port_);
  }

 private:
  Child child_;
  std::string host_;
  int port_ = 0;
};

// Test TLS material made once per test program: ca.crt, server.crt/key,
// tls.crt/key (the client's).
inline const std::filesystem::path& certs_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("quon-kv-certs-" + std::to_string(getpid()));
    Child make({python(), stub_script(), "make-certs", d.string()});
    std::string line = make.read_line();
    EXPECT_EQ(line, "CERTS");
    EXPECT_EQ(make.wait(), 0);
    return d;
  }();
  return dir;
}

inline std::vector<std::string> tls_args() {
  const auto& d = certs_dir();
  return {"--tls-cert", (d / "server.crt").string(), "--tls-key", (d / "server.key").string(), "--client-ca",
          (d / "ca.crt").string()};
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// TLS 1.3 only, the server verified against `ca` for the requested name,
// the client certificate offered when `with_client_cert`.
inline TlsConnector test_connector(const std::filesystem::path& ca, bool with_client_cert = true) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SslCtxFree());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (with_client_cert) {
    SSL_CTX_use_certificate_chain_file(ctx.get(), (certs_dir() / "tls.crt").c_str());
    SSL_CTX_use_PrivateKey_file(ctx.get(), (certs_dir() / "tls.key").c_str(), SSL_FILETYPE_PEM);
  }
  return [ctx](std::string_view name) -> infra::Result<SslPtr> {
    SslPtr ssl(SSL_new(ctx.get()));
    std::string host(name);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      SSL_set_tlsext_host_name(ssl.get(), host.c_str());
      SSL_set1_host(ssl.get(), host.c_str());
    }
    return ssl;
  };
}

}  // namespace quon::kv::testing
