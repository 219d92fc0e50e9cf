// Helpers for tests of every component: a temporary directory removed with
// its contents, environment variables set for a scope, whole-file reads and
// writes, and where the repository and the test interpreter are.
// Header-only; for tests and benchmarks, not for the library code.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quon::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quon-test") {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// Sets and unsets variables for its lifetime; restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  // Unsets every QUON_ variable of the process but QUON_SOURCE_DIR.
  void clear_quon_vars() {
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("QUON_") && entry.find('=') != std::string_view::npos)
        names.emplace_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names)
      if (n != "QUON_SOURCE_DIR") unset(n);
  }

 private:
  void remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

inline void write_file(const fs::path& path, std::string_view content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The repository root (ctest sets QUON_SOURCE_DIR; else found from this file).
inline fs::path source_dir() {
  if (const char* d = std::getenv("QUON_SOURCE_DIR")) return d;
  return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

// The interpreter that runs the Python helpers of the tests.
inline fs::path python_exe() {
  fs::path venv = source_dir() / ".venv/py3.12/bin/python";
  return fs::exists(venv) ? venv : fs::path("/usr/bin/python3");
}

// What a forked child did: its process id, its wait status, and its standard
// output and error, interleaved.
struct ChildResult {
  pid_t pid = -1;
  int status = 0;
  std::string output;
};

// Runs `body` in a forked child whose descriptors 1 and 2 go to a pipe; the
// child exits with what `body` returns. SIGALRM ends a child that hangs for a
// minute.
inline ChildResult run_in_child(const std::function<int()>& body) {
  int p[2];
  if (::pipe(p) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    ::close(p[0]);
    ::close(p[1]);
    ::_exit(body());
  }
  ::close(p[1]);
  ChildResult r;
  r.pid = pid;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  ::waitpid(pid, &r.status, 0);
  return r;
}

}  // namespace quon::testing
