/*
 * Sorts project paths into data files and the rest by text alone, keys file contents with BLAKE3,
 * and joins path and key into one span name that can be split again. Both directory walks use
 * `is_data_file` as their filter, asking about an imagined file "x" inside each directory before
 * entering it. `list_data_files` returns names, while `project_tree_key` hashes what `lstat`
 * reports and reads no contents. File system failures come back as an empty string or nullopt.
 */
#include "live/data_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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
  // The size test must come first: for a shorter `s` the subtraction wraps round and `substr`
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool is_data_file(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  for (std::string_view suffix : CODE_SUFFIXES)
    if (ends_with(rel, suffix)) return false;
  size_t start = 0;
  // `<=` is harmless at the end: for "a/b" the parts start at 0 and 2, then `start` becomes 4,
  // past the size of 3.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (part == "..") return false;
    // Only a part followed by a slash is a directory, so ".git/HEAD" is refused while a plain file
    // named ".git" passes.
    if (end < rel.size())
      for (std::string_view dir : TOOL_DIRS)
        if (part == dir) return false;
    start = end + 1;
  }
  // A line break separates path from key in a span name, so a path holding one is refused.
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
        // At the top `full` is empty and stays so, as "/.." is "/". Otherwise the last part goes:
        // "/w/p/x" becomes "/w/p".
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
  // The size test guards the index after it and demands a name below the root. The slash test
  // keeps "/w/pq/a.txt" from counting as below "/w/p".
  if (full.size() <= root.size() + 1 || full.compare(0, root.size(), root) != 0 || full[root.size()] != '/')
    return std::nullopt;
  return full.substr(root.size() + 1);
}

std::string data_file_key(const std::filesystem::path& path) {
  // `O_NONBLOCK` keeps the open from hanging on a FIFO without a writer. The type is checked on
  // the descriptor afterwards, so the file tested is the file read.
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
        // An interrupted read is retried. Any other error leaves the key empty, as a digest of
        // part of the file would pass for a real key.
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
  // The last line break is the separator, since a hex key holds none. An empty key is kept
  // ("big.bin\n" gives "big.bin" and ""), an empty path is not. Both views point into `name`,
  // which must outlive them.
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
  // A root that cannot be opened sets `ec` before the first pass, and a failing step sets it
  // later; either way the loop ends.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    // Asked before the type tests below, because those follow links and would report the target's
    // type.
    if (entry.is_symlink(type_ec)) continue;
    const std::string rel = entry.path().lexically_relative(root).native();
    // ".git" alone would pass as a file name, hence the added "/x". Turning recursion off affects
    // just this entry, so the walk goes on with its siblings.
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

std::string project_tree_key(const std::filesystem::path& root,
                             const std::function<bool(const std::filesystem::path&)>& skip_dir,
                             std::chrono::system_clock::time_point now) {
  namespace fs = std::filesystem;
  // With `now` at 10 s, a settling time of 50 ms gives the bound 9.95 s, and one of 2 s gives 8 s.
  // A file stamped at or after its bound leaves the tree without a key.
  const auto since = [&](std::chrono::nanoseconds settle) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>((now - settle).time_since_epoch()).count();
  };
  struct stat root_st{};
  struct statfs root_fs{};
  if (::stat(root.c_str(), &root_st) != 0 || ::statfs(root.c_str(), &root_fs) != 0) return {};
  bool fine = false;
  for (const auto magic : {0xEF53L, 0x58465342L, 0x9123683EL, 0x01021994L, 0x794C7630L})
    fine |= static_cast<long>(root_fs.f_type) == magic;
  // Files of another file system below the root settle as any unknown one.
  const int64_t settled_here = since(fine ? TREE_KEY_SETTLE_FINE : TREE_KEY_SETTLE);
  const int64_t settled_elsewhere = since(TREE_KEY_SETTLE);
  const auto ns = [](const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  // Sorted by path, so that the order the directory lists them in does not
  // change the key.
  std::vector<std::pair<std::string, std::array<int64_t, 6>>> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::string rel = entry.path().lexically_relative(root).native();
    struct stat st{};
    // `lstat` describes a link itself, which the link test below relies on. An entry that vanished
    // since it was listed also ends the attempt.
    if (::lstat(entry.path().c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) {
      // The filter is asked about directories only, so Python sources further down still count.
      if (!is_data_file(rel + "/x") || skip_dir(entry.path())) it.disable_recursion_pending();
      continue;
    }
    if (S_ISLNK(st.st_mode)) return {};
    if (!S_ISREG(st.st_mode)) continue;
    const int64_t mtime = ns(st.st_mtim);
    const int64_t ctime = ns(st.st_ctim);
    const int64_t settled = st.st_dev == root_st.st_dev ? settled_here : settled_elsewhere;
    // Both times matter: a program can set the modification time back, but doing so renews the
    // change time.
    if (mtime >= settled || ctime >= settled) return {};
    // Tested before adding, so a tree of exactly `TREE_KEY_MAX_FILES` files still gets its key.
    if (files.size() == TREE_KEY_MAX_FILES) return {};
    files.emplace_back(
        std::move(rel),
        std::array<int64_t, 6>{static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mode),
                               static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_dev), mtime, ctime});
  }
  if (ec) return {};
  std::ranges::sort(files);
  // A tree without files still gets a digest, that of no bytes, which differs from the empty
  // string meaning no key.
  infra::Blake3Hasher h;
  for (const auto& [rel, facts] : files) {
    // The path with its length first: no two lists give the same bytes.
    const uint64_t len = rel.size();
    h.update(&len, sizeof len);
    h.update(rel.data(), rel.size());
    h.update(facts.data(), sizeof facts);
  }
  return infra::to_hex(h.finalize());
}

}  // namespace quon::live
