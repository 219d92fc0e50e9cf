// The walks over the project's directories: loading the modules that hold
// the run's tests (the test scope), recording the project files no test ever
// imported (not-loaded files), and listing the Python files the parse-ahead
// parses while the test scope loads.
//
// All walk what the operating system lists, in its order, and skip the same
// directories: the virtual environment, names of four or more bytes that
// start or end with "venv", hidden directories and "__pycache__". All follow
// symbolic links to directories but enter each real directory once (a link to
// a parent would otherwise walk the same files again, or without end). None
// fails: unreadable selectors, directories and entries are logged (test
// scope) or passed over (not-loaded files, the listing).
#include <sys/stat.h>

#include <algorithm>

#include <functional>

#include <fmt/format.h>

#include "env/read_file.hpp"
#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"
#include "py/ast/parser.hpp"
#include "py/py_session.hpp"

namespace quon::py {

namespace fs = std::filesystem;

namespace {

bool skipped_dir(const fs::path& path, std::string_view name, const fs::path& venv_dir) {
  if (!venv_dir.empty() && path.lexically_normal() == venv_dir.lexically_normal()) return true;
  if (name.size() >= 4 && (name.starts_with("venv") || name.ends_with("venv"))) return true;
  return name.starts_with(".") || name == "__pycache__";
}

// Whether a file of this name holds tests for the scope walk.
bool is_test_file(std::string_view name) {
  if (name.size() <= 4) return false;
  if (name.starts_with("test_") && name.ends_with(".py")) return true;
  return name.size() > 7 && name.ends_with("_test.py");
}

// Newlines, plus one for text after the last; 0 when unreadable or when the
// source cannot be decoded (by its coding declaration, UTF-8 without one).
uint32_t line_count(const fs::path& path) {
  const auto bytes = env::read_whole_file(path, "read");
  if (!bytes) return 0;
  const auto decoded = ast::decode_source(*bytes);
  if (!decoded) return 0;
  const std::string& text = *decoded;
  auto lines = static_cast<uint32_t>(std::ranges::count(text, '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

// Marks the directory as entered; false when it was entered before (or cannot
// be looked at: then listing it would fail as well).
bool first_visit(const fs::path& dir, std::set<std::pair<uint64_t, uint64_t>>& visited) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return true;  // the listing reports the failure
  return visited.emplace(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)).second;
}

// Lists the Python files under `dir` that the scope load is likely to
// parse, for the parse-ahead: those of `dir` itself, of packages (a directory
// with "__init__.py") and of directories holding tests or a conftest; not
// the scripts of other directories (documentation, examples), whose trees
// would only be thrown away. Stops when `each` returns false.
bool list_sources(const fs::path& dir, bool top, const fs::path& venv_dir, const std::set<fs::path>& ignored,
                  std::set<std::pair<uint64_t, uint64_t>>& visited, const ParseAhead::Each& each,
                  const std::function<bool()>& going) {
  if (!going()) return false;
  if (!first_visit(dir, visited)) return true;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return true;
  std::vector<fs::path> dirs;
  std::vector<fs::path> files;
  bool listed = top;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (ignored.contains(path)) continue;
    const std::string name = path.filename().native();
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      if (!skipped_dir(path, name, venv_dir)) dirs.push_back(path);
      continue;
    }
    if (name.size() <= 3 || !name.ends_with(".py")) continue;
    listed = listed || name == "__init__.py" || name == "conftest.py" || is_test_file(name);
    files.push_back(path);
  }
  if (listed) {
    for (const fs::path& f : files)
      if (!each(f)) return false;
  }
  for (const fs::path& sub : dirs) {
    if (!list_sources(sub, false, venv_dir, ignored, visited, each, going)) return false;
  }
  return true;
}

}  // namespace

void PySession::start_parse_ahead(const fs::path& project_dir) {
  if (project_dir.empty()) return;
  parse_ahead_ = ParseAhead::start(
      [project_dir, venv_dir = config_.venv.dir, ignored = config_.ignored_paths](const ParseAhead::Each& each,
                                                                                  const std::function<bool()>& going) {
        std::set<std::pair<uint64_t, uint64_t>> visited;
        (void)list_sources(project_dir, true, venv_dir, ignored, visited, each, going);
      },
      grammar_version());
}

void PySession::start_parse_ahead() {
  std::error_code ec;
  start_parse_ahead(config_.workspace.root_project() ? config_.workspace.root_project()->root : fs::current_path(ec));
}

void PySession::end_parse_ahead() {
  if (parse_ahead_ == nullptr) return;
  parse_ahead_->stop();
  QUON_LOG_DEBUG(PY_SESSION_LOG_TARGET, "Parsed ahead: {} files, {} of their trees taken", parse_ahead_->parsed(),
                 parse_ahead_->taken());
  parse_ahead_.reset();
}

live::TestScope PySession::load_test_scope() {
  live::TestScope scope;
  std::error_code cwd_ec;
  const fs::path project_dir =
      config_.workspace.root_project() ? config_.workspace.root_project()->root : fs::current_path(cwd_ec);
  // The project's files are parsed on a second thread while the scope loads;
  // it ends with the load, before anything can fork.
  start_parse_ahead(project_dir);
  struct EndParseAhead {
    PySession& session;
    ~EndParseAhead() { session.end_parse_ahead(); }
  } end_parse_ahead{*this};
  if (config_.test_selectors.empty()) {
    QUON_LOG_INFO(PY_SESSION_LOG_TARGET, "test_selectors is empty, falling back to cwd_project");
    scope.whole_project = true;
    load_test_dir(project_dir, scope);
    return scope;
  }
  for (const std::string& selector : config_.test_selectors) {
    const size_t sep = selector.find("::");
    const std::string path_text = selector.substr(0, sep);
    std::error_code ec;
    const fs::path canonical = fs::canonical(path_text, ec);
    if (ec) {
      QUON_LOG_ERROR(PY_SESSION_LOG_TARGET, "Test file not found: {}: {}", path_text, ec.message());
      continue;
    }
    if (const fs::path rel = canonical.lexically_relative(project_dir); !rel.empty() && *rel.begin() != "..") {
      if (rel == ".") scope.whole_project = true;
      scope.roots.push_back(infra::from_utf8_lossy(rel.native()));
    }
    if (fs::is_directory(canonical, ec)) {
      load_test_dir(canonical, scope);
      continue;
    }
    auto loaded = get_module_by_path(config_.workspace.resolve_path(canonical.native()), nullptr);
    if (loaded) {
      scope.modules.push_back(loaded->to_live());
    } else {
      QUON_LOG_ERROR(PY_SESSION_LOG_TARGET, "Test file failed to load as module: {}", canonical.native());
    }
    if (sep != std::string::npos) {
      const fs::path rel = canonical.lexically_relative(project_dir);
      const bool below = !rel.empty() && *rel.begin() != "..";
      scope.paths.insert(infra::from_utf8_lossy((below ? rel : canonical).native()));
    }
  }
  return scope;
}

void PySession::load_test_dir(const fs::path& dir, live::TestScope& scope) {
  VisitedDirs visited;
  load_test_dir(dir, scope, visited);
}

void PySession::load_test_dir(const fs::path& dir, live::TestScope& scope, VisitedDirs& visited) {
  if (!first_visit(dir, visited)) return;
  std::error_code ec;
  const bool without_init = !fs::exists(dir / "__init__.py", ec);
  fs::directory_iterator it(dir, ec);
  if (ec) {
    QUON_LOG_ERROR(PY_SESSION_LOG_TARGET, "Cannot read test dir {}: {}", dir.native(), ec.message());
    return;
  }
  bool reported = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      QUON_LOG_ERROR(PY_SESSION_LOG_TARGET, "Cannot read entry under {}: {}", dir.native(), ec.message());
      break;
    }
    const fs::path& path = it->path();
    if (config_.ignored_paths.contains(path)) continue;
    const std::string name = path.filename().native();
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      if (!skipped_dir(path, name, config_.venv.dir)) load_test_dir(path, scope, visited);
      continue;
    }
    if (!infra::is_valid_utf8(name) || !is_test_file(name)) continue;
    const env::RootedPath rooted = config_.workspace.resolve_path(path.native());
    auto loaded = get_module_by_path(rooted, nullptr);
    if (!loaded) {
      QUON_LOG_ERROR(PY_SESSION_LOG_TARGET, "Unexpected: loading file as module failed: {}", rooted.to_string());
      continue;
    }
    scope.modules.push_back(loaded->to_live());
    if (without_init && !reported) {
      reported = true;
      QUON_LOG_DEBUG(PY_SESSION_LOG_TARGET,
                     "Test dir without __init__.py, pytest will not recognize the full module name: {}", dir.native());
    }
  }
}

void PySession::collect_unloaded(const fs::path& dir) {
  VisitedDirs visited;
  collect_unloaded(dir, visited);
}

void PySession::collect_unloaded(const fs::path& dir, VisitedDirs& visited) {
  if (!first_visit(dir, visited)) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    if (config_.ignored_paths.contains(path)) continue;
    const std::string name = infra::from_utf8_lossy(path.filename().native());
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      if (skipped_dir(path, name, config_.venv.dir) || name == "migrations") continue;
      if (name == "versions" && path.parent_path().filename() == "alembic") continue;
      collect_unloaded(path, visited);
      continue;
    }
    if (!name.ends_with(".py")) continue;
    if ((name.size() >= 5 && name.starts_with("test_")) || (name.size() >= 8 && name.ends_with("_test.py"))) continue;
    const env::RootedPath rooted = config_.workspace.resolve_path(path.native());
    if (session_->find_by_path(rooted)) continue;
    core::NotLoadedFile record{rooted.root, fs::path(rooted.rel_path), line_count(path)};
    session_->graph.not_loaded.borrow_mut()->push_back(std::move(record));
    QUON_LOG_TRACE(PY_SESSION_LOG_TARGET, "module not loaded: {}", path.native());
  }
}

}  // namespace quon::py
