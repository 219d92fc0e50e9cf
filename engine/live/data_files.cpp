#include "live/data_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "infra/blake3.hpp"
#include "infra/hex.hpp"

namespace quon::live {

namespace {

// Python sources and what is made of them: their modules have records of
// their own (a Cython module's includes count in its hash).
constexpr std::array<std::string_view, 10> CODE_SUFFIXES = {".py",  ".pyc", ".pyo", ".pyi", ".pyd",
                                                            ".pyw", ".so",  ".pyx", ".pxd", ".pxi"};
// Directories whose files a tool keeps for itself, or an environment's.
constexpr std::array<std::string_view, 12> TOOL_DIRS = {
    ".git",        ".hg",  ".quon", "__pycache__", ".pytest_cache", ".mypy_cache",
    ".hypothesis", ".tox", ".nox",  ".venv",       "site-packages", "dist-packages"};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool is_data_file(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  for (std::string_view suffix : CODE_SUFFIXES)
    if (ends_with(rel, suffix)) return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (part == "..") return false;
    if (end < rel.size())
      for (std::string_view dir : TOOL_DIRS)
        if (part == dir) return false;
    start = end + 1;
  }
  return rel.find('\n') == std::string_view::npos;
}

std::optional<std::string> relative_to(std::string_view path, std::string_view cwd, std::string_view root) {
  // The absolute path, its components resolved one by one.
  std::string full;
  full.reserve(cwd.size() + path.size() + 1);
  const auto add_components = [&full](std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('/', start);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view part = text.substr(start, end - start);
      if (part == "..") {
        const size_t slash = full.rfind('/');
        full.resize(slash == std::string::npos ? 0 : slash);
      } else if (!part.empty() && part != ".") {
        full.push_back('/');
        full.append(part);
      }
      start = end + 1;
    }
  };
  if (path.empty() || path.front() != '/') add_components(cwd);
  add_components(path);
  if (full.size() <= root.size() + 1 || full.compare(0, root.size(), root) != 0 || full[root.size()] != '/')
    return std::nullopt;
  return full.substr(root.size() + 1);
}

std::string data_file_key(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {};
  std::string key;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= DATA_FILE_MAX_BYTES) {
    infra::Blake3Hasher h;
    std::array<char, 65536> buf;
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      h.update(buf.data(), static_cast<size_t>(n));
    }
    if (ok) key = infra::to_hex(h.finalize());
  }
  ::close(fd);
  return key;
}

std::string data_file_span_name(std::string_view rel, std::string_view key) {
  std::string name;
  name.reserve(rel.size() + 1 + key.size());
  name.append(rel).push_back('\n');
  name.append(key);
  return name;
}

std::optional<std::pair<std::string_view, std::string_view>> parse_data_file_span_name(std::string_view name) {
  const size_t nl = name.rfind('\n');
  if (nl == std::string_view::npos || nl == 0) return std::nullopt;
  return std::pair{name.substr(0, nl), name.substr(nl + 1)};
}

std::optional<std::vector<std::string>> list_data_files(
    const std::filesystem::path& root, const std::function<bool(const std::filesystem::path&)>& skip_dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    if (entry.is_symlink(type_ec)) continue;
    const std::string rel = entry.path().lexically_relative(root).native();
    if (entry.is_directory(type_ec)) {
      // A file directly in it tells whether the directory is passed over.
      if (!is_data_file(rel + "/x") || skip_dir(entry.path())) it.disable_recursion_pending();
      continue;
    }
    if (entry.is_regular_file(type_ec) && is_data_file(rel)) found.push_back(rel);
  }
  if (ec) return std::nullopt;
  std::ranges::sort(found);
  return found;
}

}  // namespace quon::live
