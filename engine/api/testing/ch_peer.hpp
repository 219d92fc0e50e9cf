// A real ClickHouse engine for the client's tests and benchmarks: the HTTP
// front of tests/servers/ch_front.py over libchdb, and nghttpx in front of it
// for HTTP/2 without TLS (h2c) and for TLS 1.3 with client certificates.
// The front logs every request (with its client's port), nghttpx the client
// port and request line of every request it passed on. Every process is started here, on 127.0.0.1, and waited for on its own
// readiness line; certificates are made with the openssl command in a
// temporary directory. Header-only, for tests and benchmarks.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/ch_client.hpp"
#include "env/tls_client.hpp"
#include "infra/testing/assert_ok.hpp"
#include "infra/testing/support.hpp"

namespace quon::api::testing {

namespace fs = std::filesystem;

using quon::testing::source_dir;

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A child process with a pipe on one of its output streams.
class Child {
 public:
  // Starts `argv`; the child's `fd` (1 or 2) goes into a pipe read by
  // wait_for_line; its other output stream goes to `log`.
  // The child gets SIGTERM when the process that started it dies, so a
  // crashed test leaves no server behind.
  Child(const std::vector<std::string>& argv, int fd, const fs::path& log) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(p[1], fd);
      ::dup2(log_fd, fd == 1 ? 2 : 1);
      ::dup2(null_fd, 0);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(p[1]);
    ::close(log_fd);
    ::close(null_fd);
    if (pid_ < 0) {
      ::close(p[0]);
      throw std::runtime_error(fmt::format("cannot start {}", argv[0]));
    }
    out_ = p[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads the piped stream until a line containing `needle`; returns that
  // line. Throws when the stream ends first (the child died).
  std::string wait_for_line(std::string_view needle) {
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.find(needle) != std::string::npos) return line;
        continue;
      }
      char tmp[4096];
      const ssize_t n = ::read(out_, tmp, sizeof tmp);
      if (n <= 0) throw std::runtime_error(fmt::format("child exited before printing '{}'", needle));
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// A port that was free a moment ago (nghttpx cannot be given port 0).
inline uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline void run_or_throw(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// A CA with a server certificate for 127.0.0.1 (`server/`) and a client
// certificate (`client/`), each folder holding tls.crt, tls.key and ca.crt.
inline void make_pki(const fs::path& dir) {
  const fs::path ca = dir / "ca", server = dir / "server", client = dir / "client";
  fs::create_directories(ca);
  fs::create_directories(server);
  fs::create_directories(client);
  run_or_throw(fmt::format(
      "cd '{}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt "
      "-days 2 -subj /CN=quon-test-ca >/dev/null 2>&1",
      ca.string()));
  auto leaf = [&](const fs::path& d, const std::string& cn, const std::string& ext) {
    std::ofstream(d / "ext.cnf") << ext;
    run_or_throw(fmt::format(
        "cd '{}' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout tls.key -out tls.csr "
        "-subj /CN={} >/dev/null 2>&1 && openssl x509 -req -in tls.csr -CA '{}' -CAkey '{}' -CAcreateserial "
        "-days 2 -extfile ext.cnf -out tls.crt >/dev/null 2>&1 && cp '{}' ca.crt",
        d.string(), cn, (ca / "ca.crt").string(), (ca / "ca.key").string(), (ca / "ca.crt").string()));
  };
  leaf(server, "127.0.0.1", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n");
  leaf(client, "collector", "extendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE\n");
}

// The result store's tables as a deployment defines them: `job_status`
// replaces older rows of a job by its `time`, so FINAL reads the latest.
inline constexpr const char* TABLE_DDL[] = {
    "CREATE TABLE IF NOT EXISTS job_status (id UUID, external_id String, date Date, serial UInt64, "
    "start_time DateTime64(9, 'UTC'), project_uri String, branch String, user_id String, git_hash String, "
    "quon_version String, profile String, version String, time DateTime64(9, 'UTC'), master_baseline_id UUID, "
    "branch_baseline_id UUID, num_failures UInt64, num_ok UInt64, result UInt8, error String, report String) "
    "ENGINE = ReplacingMergeTree(time) ORDER BY id",
    "CREATE TABLE IF NOT EXISTS spans (resource_id UUID, job_id UUID, parent_id UInt64, type LowCardinality(String), "
    "id UInt64, name String, flags UInt64, result UInt8, attempt UInt8, error String, "
    "start_time DateTime64(9, 'UTC'), end_time DateTime64(9, 'UTC'), elapsed UInt64, self_elapsed UInt64, "
    "cpu UInt64, self_cpu UInt64, kcpu UInt64, self_kcpu UInt64, iops UInt32, self_iops UInt32, "
    "rss_private_delta Int32, rss_shared_delta Int32, rss_peak_delta Int32, attribs Map(String, String), "
    "day Date MATERIALIZED toDate(start_time)) ENGINE = MergeTree ORDER BY (job_id, id)",
    "CREATE TABLE IF NOT EXISTS sub_spans (job_id UUID, parent_id UInt64, type String, type_path String, "
    "count UInt32, failed UInt32, elapsed UInt64, self_elapsed UInt64, cpu UInt64, self_cpu UInt64, "
    "time DateTime64(9, 'UTC')) ENGINE = MergeTree ORDER BY (job_id, parent_id)",
    "CREATE TABLE IF NOT EXISTS logs (job_id UUID, span_id UInt64, span_slug String, resource_id UUID, "
    "system_name String, scope_name String, thread_id UInt32, time DateTime64(9, 'UTC'), kind UInt8, level UInt8, "
    "msg String, attribs Map(String, String), inserted DateTime DEFAULT now()) ENGINE = MergeTree ORDER BY (job_id, "
    "time)",
    "CREATE TABLE IF NOT EXISTS resources (id UUID, short_id String, hostname String, pid UInt32, framework String, "
    "app_name String, ip_addr String, create_time DateTime64(9, 'UTC'), pod_name String, image_tag String, "
    "attribs Map(String, String)) ENGINE = MergeTree ORDER BY id",
};

inline constexpr const char* DATABASE = "quon_test";
inline constexpr const char* ROLE_NAME = "collector";

struct Peer {
  fs::path dir;
  std::unique_ptr<Child> front, h2c, tls;
  uint16_t front_port = 0, h2c_port = 0, tls_port = 0;
  std::shared_ptr<const env::TlsClient> client_tls;

  // Starts the front and, when `proxies`, nghttpx for h2c and for TLS; makes
  // the database and tables.
  explicit Peer(bool proxies = true) {
    std::string tmpl = (fs::temp_directory_path() / "quon-ch-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    const fs::path root = source_dir();
    front = std::make_unique<Child>(
        std::vector<std::string>{(root / ".venv/py3.12/bin/python").string(),
                                 (root / "tests/servers/ch_front.py").string(), "--data", (dir / "data").string(),
                                 "--request-log", request_log().string()},
        1, dir / "front.log");
    front_port = static_cast<uint16_t>(std::stoi(front->wait_for_line("")));
    if (proxies) {
      make_certs();
      h2c = start_nghttpx(h2c_port, true);
      tls = start_nghttpx(tls_port, false);
      client_tls = std::make_shared<const env::TlsClient>(env::TlsClient::load(dir / "client").value());
    }
    auto rt = std::make_shared<ChRuntime>();
    const std::string addr = fmt::format("127.0.0.1:{}", front_port);
    auto server = ChClient::create(role(env::EnvType::DockerCompose, addr, "")).value();
    check(server.query(fmt::format("CREATE DATABASE IF NOT EXISTS {}", DATABASE)).execute(*rt));
    auto db = ChClient::create(role(env::EnvType::DockerCompose, addr)).value();
    for (const char* ddl : TABLE_DDL) check(db.query(ddl).execute(*rt));
  }
  ~Peer() {
    tls.reset();
    h2c.reset();
    front.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path request_log() const { return dir / "requests.jsonl"; }
  // Each request nghttpx (for h2c, or for TLS) passed on: "<client port> <request line>".
  fs::path access_log(bool h2c) const { return dir / (h2c ? "h2c-access.log" : "tls-access.log"); }

  static void check(const Result<void>& r) {
    if (!r) throw std::runtime_error("peer set-up: " + r.error().to_string());
  }

  // A role of the given environment and address, in the test database.
  env::RoleConfig role(env::EnvType typ, std::string db_addr, std::string db_name = DATABASE) const {
    static const env::RoleDef def{ROLE_NAME, false, true};
    env::RoleConfig r;
    r.env.typ = typ;
    r.env.db_addr = std::move(db_addr);
    r.env.db_name = std::move(db_name);
    r.def = &def;
    r.tls = client_tls;
    return r;
  }

 private:
  void make_certs() { make_pki(dir); }

  // Starts nghttpx on a port that was free a moment ago and sets `port`. The
  // port can be taken by another test's process before nghttpx binds it; then
  // nghttpx exits at once and the next try takes another port.
  std::unique_ptr<Child> start_nghttpx(uint16_t& port, bool h2c) {
    for (int attempt = 1;; ++attempt) {
      port = free_port();
      try {
        return start_nghttpx_on(port, h2c);
      } catch (const std::runtime_error&) {
        if (attempt == 5) throw;
      }
    }
  }

  std::unique_ptr<Child> start_nghttpx_on(uint16_t port, bool h2c) {
    std::vector<std::string> argv = {"nghttpx",
                                     "--conf=/dev/null",
                                     "--single-process",
                                     "--workers=1",
                                     "--no-ocsp",
                                     fmt::format("--backend=127.0.0.1,{}", front_port),
                                     "--accesslog-file=" + access_log(h2c).string(),
                                     "--accesslog-format=$remote_port $request",
                                     "--errorlog-file=/dev/stderr"};
    if (h2c) {
      argv.push_back(fmt::format("--frontend=127.0.0.1,{};no-tls", port));
    } else {
      argv.push_back(fmt::format("--frontend=127.0.0.1,{}", port));
      argv.push_back("--tls-min-proto-version=TLSv1.3");
      argv.push_back("--tls-max-proto-version=TLSv1.3");
      argv.push_back("--verify-client");
      argv.push_back("--verify-client-cacert=" + (dir / "ca/ca.crt").string());
      argv.push_back((dir / "server/tls.key").string());
      argv.push_back((dir / "server/tls.crt").string());
    }
    auto child = std::make_unique<Child>(argv, 2, dir / (h2c ? "h2c.log" : "tls.log"));
    child->wait_for_line("Created worker thread");
    return child;
  }
};

// The fixture of every suite that stores rows in the engine: one engine
// (without the proxies) and one client for the whole suite.
class ChStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = std::make_unique<Peer>(false);
    ch_.emplace(ChClientSync::create(role()).value());
  }
  static void TearDownTestSuite() {
    ch_.reset();
    peer_.reset();
  }

  // The collector role that reaches the engine directly.
  static env::RoleConfig role() {
    return peer_->role(env::EnvType::DockerCompose, fmt::format("127.0.0.1:{}", peer_->front_port));
  }

  template <class Row>
  static void insert(std::string_view table, const std::vector<Row>& rows) {
    auto r = ch_->insert<Row>(table, rows);
    ASSERT_OK(r);
  }

  static inline std::unique_ptr<Peer> peer_;
  static inline std::optional<ChClientSync> ch_;
};

}  // namespace quon::api::testing
