// Test helpers: the stand-in relay (tests/servers/relay_stub.py) run as a
// child process steered through its standard input, and TLS configurations
// from the test certificates of env/test_fixtures.hpp.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env/role_config.hpp"
#include "env/testing/fixtures.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::hub::tunnel::testing {

// Settings that the RelayStub constructor turns into command-line arguments of the child.
struct RelayOptions {
  bool tls = true;
  // A certificate name of env::testing::Pki (the fixed server name's by default).
  std::string cert{"server_fallback"};
  // Has an effect only with `tls`, since the client CA is passed along with the server
  // certificate.
  bool require_client_cert = true;
  bool expect_host = true;
  bool stall_upgrade = false;
  // 0 means no refusal; the body below is passed only with a nonzero status.
  int refuse_status = 0;
  std::string refuse_body_hex{};
};

// Owns the child process and the two pipes to its standard input and output. The exchange runs in
// lockstep: one line at startup, then one answer line for each command, so an unread answer would
// be taken for the next command's.
class RelayStub {
 public:
  explicit RelayStub(const RelayOptions& o = {}) {
    const auto& pki = env::testing::shared_pki();
    std::vector<std::string> args = {env::testing::python_exe().string(),
                                     (env::testing::source_dir() / "tests/servers/relay_stub.py").string(),
                                     "--max-lifetime", "120"};
    if (o.tls) {
      args.insert(args.end(),
                  {"--tls-cert", pki.server_pem(o.cert).string(), "--tls-key", pki.server_key_pem().string()});
      if (o.require_client_cert) args.insert(args.end(), {"--client-ca", pki.ca_pem().string()});
    }
    if (o.expect_host) args.insert(args.end(), {"--expect-host", std::string(env::DAEMON_TLS_SERVER_NAME)});
    if (o.stall_upgrade) args.push_back("--stall-upgrade");
    if (o.refuse_status) {
      args.insert(args.end(),
                  {"--refuse-status", std::to_string(o.refuse_status), "--refuse-body-hex", o.refuse_body_hex});
    }
    // O_CLOEXEC keeps the parent's pipe ends out of the child. If the child inherited the write
    // end of its own input, it would never see end of file there, and the destructor would wait
    // forever. The duplicates made as descriptors 0 and 1 do not carry the flag and survive the
    // exec.
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    // The pointers refer to the strings in `args`, which must stay unchanged until the spawn
    // returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // The parent then drops its copies of the child's ends; while it held the write end of the
    // output pipe, read_line would block instead of seeing end of file after the child exits.
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = ::fdopen(from_child[0], "r");
    // Blocks until the child reports: "PORT 4711" sets port_ to 4711. Any other line, or the empty
    // string from a child that failed to start, leaves port_ at 0 and fails the test.
    const std::string line = read_line();
    if (line.starts_with("PORT ")) port_ = std::stoi(line.substr(5));
    EXPECT_NE(port_, 0) << "relay stub did not start: " << line;
  }
  RelayStub(const RelayStub&) = delete;
  RelayStub& operator=(const RelayStub&) = delete;
  ~RelayStub() {
    // Must come before waitpid, or the parent would wait for a child that is itself still waiting
    // for input.
    if (in_ >= 0) ::close(in_);  // the stub ends with its input
    if (pid_ > 0) {
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (out_) ::fclose(out_);
  }

  int port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

  // Sends one command and returns its answer line.
  std::string command(const std::string& line) {
    const std::string l = line + "\n";
    // A short write counts as a failure, and no answer is then awaited.
    if (::write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "ERR write";
    return read_line();
  }

 private:
  // Returns the next line without its line ending, or an empty string at end of file, so an empty
  // answer and a finished child look alike. fgets takes at most 4095 characters, so a longer line
  // would arrive in pieces.
  std::string read_line() {
    char buf[4096];
    if (!out_ || !::fgets(buf, sizeof buf, out_)) return "";
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
};

// The role's hub TLS configuration (ALPN "h2" then "http/1.1") from the test
// client directory.
inline std::shared_ptr<const env::TlsClientConfig> role_tls() {
  env::RoleConfig role;
  auto tls = env::TlsClient::load(env::testing::shared_pki().client_dir("sec1"));
  EXPECT_OK(tls);
  role.tls = std::make_shared<const env::TlsClient>(std::move(*tls));
  auto cfg = role.build_client_config();
  EXPECT_OK(cfg);
  return *cfg;
}

// Two lower-case digits per byte, high half first: the bytes 10 and 255 give "0aff".
inline std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// One unmasked WebSocket frame as a server sends it.
inline std::vector<uint8_t> server_frame(uint8_t opcode, std::span<const uint8_t> payload, bool fin = true) {
  // The top bit marks the last fragment: opcode 2 gives 0x82 with `fin` and 0x02 without. The
  // opcode is not masked, so it has to fit the low four bits.
  std::vector<uint8_t> out = {static_cast<uint8_t>((fin ? 0x80 : 0) | opcode)};
  const uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 65536) {
    // 126 announces a 16-bit length, high byte first: 300 is sent as 126, 1, 44.
    out.insert(out.end(), {126, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else {
    // 127 announces a 64-bit length, again high byte first.
    out.push_back(127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace quon::hub::tunnel::testing
