// Test and benchmark helpers: the stand-in KV service
// (tests/servers/kv_stub.py) run as a child process, test TLS material, and
// roles that point at the stand-in. Free of any test framework, so that
// benchmarks use it too; a helper that fails leaves its result empty (port
// 0, no TLS material) and the caller's check reports it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "env/role_config.hpp"
#include "infra/testing/support.hpp"
#include "kv/stream.hpp"

extern char** environ;

namespace quon::kv::testing {

using quon::testing::source_dir;

inline std::string python() { return quon::testing::python_exe().string(); }

inline std::string stub_script() { return (source_dir() / "tests/servers/kv_stub.py").string(); }

// A loopback port with nothing listening on it.
inline int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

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
// A directory of test certificates, removed at exit.
class CertDir {
 public:
  explicit CertDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
    Child make({python(), stub_script(), "make-certs", path_.string()});
    ok_ = make.read_line() == "CERTS" && make.wait() == 0;
    if (!ok_) std::fprintf(stderr, "kv stand-in: cannot make certificates in %s\n", path_.c_str());
  }
  ~CertDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  bool ok() const { return ok_; }

 private:
  std::filesystem::path path_;
  bool ok_ = false;
};

inline const std::filesystem::path& certs_dir() {
  static const CertDir dir("quon-kv-certs");
  return dir.path();
}

inline std::vector<std::string> tls_args() {
  const auto& d = certs_dir();
  return {"--tls-cert",  (d / "server.crt").string(), "--tls-key", (d / "server.key").string(),
          "--client-ca", (d / "ca.crt").string()};
}

// Test TLS material of another CA, for a server the client must not trust.
inline const std::filesystem::path& other_certs_dir() {
  static const CertDir dir("quon-kv-other-certs");
  return dir.path();
}

// A role whose KV service is `kv_addr`: plain TCP when `insecure`, else TLS
// with the material of `tls_dir` (none when empty).
inline env::RoleConfig role_for(std::string kv_addr, bool insecure, const std::filesystem::path& tls_dir = {}) {
  env::RoleConfig role;
  role.env.typ = env::EnvType::Local;
  role.env.kv_addr = std::move(kv_addr);
  role.env.insecure = insecure;
  role.def = &env::COLLECTOR;
  if (!tls_dir.empty()) {
    auto tls = env::TlsClient::load(tls_dir);
    if (tls)
      role.tls = std::make_shared<const env::TlsClient>(std::move(*tls));
    else
      std::fprintf(stderr, "kv stand-in: cannot load %s: %s\n", tls_dir.c_str(), tls.error().to_string().c_str());
  }
  return role;
}

}  // namespace quon::kv::testing
