// The scan of installed packages: every top-level module of the interpreter's
// non-project import directories (and of the directories their .pth files
// list) becomes one opaque binary module, known by name before any import,
// so that name lookups find it without asking the loader. Names that the
// project's own import directories provide are left out: the project's
// modules keep priority.
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "env/read_file.hpp"
#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"
#include "py/path_tests.hpp"
#include "py/py_session.hpp"

namespace quon::py {

namespace fs = std::filesystem;

namespace {

bool is_distribution_dir(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view kind = name.substr(dot + 1);
  return kind == "egg-info" || kind == "dist-info";
}

// One spelling per directory, so that a .pth file listing "." or a path
// through a symbolic link does not scan a directory twice.
fs::path normal_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(dir, ec);
  if (ec) p = dir.lexically_normal();
  if (p.has_parent_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

bool skipped_dir_name(std::string_view name) {
  if (name.size() >= 4 && (name.starts_with("venv") || name.ends_with("venv"))) return true;
  return name.starts_with(".") || name == "__pycache__";
}

std::optional<std::string> read_text(const fs::path& p) {
  auto r = env::read_whole_file(p, "read");
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The lines of a text: split at line feeds, one carriage return before each
// removed.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view trim_ws(std::string_view s) { return infra::trim_unicode_whitespace(s); }

// The names a distribution's metadata directory gives: the lines of
// top_level.txt when it has one, else the value of its "Name:" field.
std::optional<std::vector<std::string>> distribution_names(const fs::path& dir) {
  if (auto top = read_text(dir / "top_level.txt")) {
    std::vector<std::string> names;
    for (std::string_view line : text_lines(*top)) {
      line = trim_ws(line);
      if (!line.empty() && line.find('/') == std::string_view::npos) names.emplace_back(line);
    }
    return names;
  }
  auto meta = read_text(dir / "METADATA");
  if (!meta) meta = read_text(dir / "PKG-INFO");
  if (!meta) return std::nullopt;
  for (std::string_view line : text_lines(*meta)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(trim_ws(line.substr(0, colon)));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != "name") continue;
    std::string_view value = trim_ws(line.substr(colon + 1));
    if (value.empty()) return std::vector<std::string>{};
    return std::vector<std::string>{std::string(value)};
  }
  return std::vector<std::string>{};
}

// The path of a "file://" URL, its %XX escapes decoded; none for other URLs.
std::optional<std::string> file_url_path(std::string_view url) {
  constexpr std::string_view scheme = "file://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  std::string out;
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '%' && i + 2 < url.size() && std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(url.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  if (out.empty() || out.front() != '/') return std::nullopt;
  return out;
}

}  // namespace

std::optional<fs::path> PySession::project_editable_dir(const fs::path& dist_dir) const {
  auto text = read_text(dist_dir / "direct_url.json");
  if (!text) return std::nullopt;
  const nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto info = j.find("dir_info");
  if (info == j.end() || !info->is_object()) return std::nullopt;
  const auto editable = info->find("editable");
  if (editable == info->end() || !editable->is_boolean() || !editable->get<bool>()) return std::nullopt;
  const auto url = j.find("url");
  if (url == j.end() || !url->is_string()) return std::nullopt;
  auto path = file_url_path(url->get_ref<const std::string&>());
  if (!path) return std::nullopt;
  const fs::path dir = normal_dir(*path);
  if (!config_.workspace.resolve_project_path(dir.native())) return std::nullopt;
  return dir;
}

std::vector<std::string> PySession::parse_module_names(const fs::directory_entry& entry,
                                                       std::string_view file_name) const {
  for (const std::string& ext : config_.venv.bin_exts) {
    if (file_name.size() > ext.size() + 1 && file_name.ends_with(ext) &&
        file_name[file_name.size() - ext.size() - 1] == '.')
      return {std::string(file_name.substr(0, file_name.size() - ext.size() - 1))};
  }
  std::error_code ec;
  const fs::file_status st = entry.status(ec);
  if (ec) return {};
  if (!fs::is_directory(st)) {
    if (file_name.size() > 3 && file_name.ends_with(".py"))
      return {std::string(file_name.substr(0, file_name.size() - 3))};
    return {};
  }
  if (skipped_dir_name(file_name)) return {};
  if (is_distribution_dir(file_name)) {
    if (auto names = distribution_names(entry.path())) return std::move(*names);
    QUON_LOG_WARN(PY_SESSION_LOG_TARGET, "Installed module without metadata: {}", file_name);
  }
  if (fs::exists(entry.path() / "__init__.py", ec)) return {std::string(file_name)};
  return {};
}

void PySession::detect_external_packages() {
  std::set<std::string> project_names;
  for (core::ImportDir* dir : session_->root_env->import_path) {
    if (!is_project_root(dir->source_root)) continue;
    const fs::path* root = config_.workspace.get_root_path(dir->source_root);
    if (root == nullptr) continue;
    const fs::path path = *root / dir->rel_path;
    external_dirs_.borrow_mut()->insert(normal_dir(path));
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string file_name = it->path().filename().native();
      if (!infra::is_valid_utf8(file_name) || skipped_dir_name(file_name)) continue;
      if (!parse_module_names(*it, file_name).empty()) project_names.insert(file_name);
    }
  }
  external_dirs_.borrow_mut()->insert(normal_dir(config_.venv.dir));
  for (core::ImportDir* dir : session_->root_env->import_path) {
    if (is_project_root(dir->source_root)) continue;
    auto abs = abs_path_of(env::RootedPath{dir->source_root, dir->rel_path.native()});
    if (abs) read_external_dir(*abs, project_names);
  }
  QUON_LOG_DEBUG(PY_SESSION_LOG_TARGET, "Finished reading external packages");
}

void PySession::read_external_dir(const fs::path& given, const std::set<std::string>& project_names) {
  const fs::path dir = normal_dir(given);
  if (external_dirs_.borrow()->contains(dir)) {
    QUON_LOG_DEBUG(PY_SESSION_LOG_TARGET, "External dir already loaded: {}", dir.native());
    return;
  }
  QUON_LOG_DEBUG(PY_SESSION_LOG_TARGET, "Reading external dir: {}", dir.native());
  external_dirs_.borrow_mut()->insert(dir);

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  int32_t count = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    const std::string file_name = entry.path().filename().native();
    if (!infra::is_valid_utf8(file_name)) continue;
    if (project_names.contains(file_name)) {
      QUON_LOG_DEBUG(PY_SESSION_LOG_TARGET, "Project module overrides installed package: {} -> {}", file_name,
                     entry.path().native());
      continue;
    }
    if (file_name.ends_with(".pth")) {
      auto text = read_text(entry.path());
      if (!text) continue;
      bool skipped_spaced = false;
      for (std::string_view line : text_lines(*text)) {
        line = trim_ws(line);
        if (line.empty() || line.starts_with("#") || line.starts_with("import ")) continue;
        if (!skipped_spaced && line.find(' ') != std::string_view::npos) {
          skipped_spaced = true;
          continue;
        }
        fs::path listed(line);
        if (listed.is_relative()) listed = dir / listed;
        QUON_LOG_DEBUG(PY_SESSION_LOG_TARGET, "Loading external dir from pth {}: {}", entry.path().native(),
                       listed.native());
        read_external_dir(listed, project_names);
      }
      continue;
    }
    // An editable install of a project's own code: its modules are the
    // project's source files, never opaque installed packages. A finder hook
    // or a path entry of the install finds them, so their names are made
    // known at the project's files (a flat layout: the package or module
    // beside the project's configuration); the project's import directories
    // find the rest.
    std::optional<fs::path> editable;
    if (is_distribution_dir(file_name) && fs::is_directory(entry.status(ec)))
      editable = project_editable_dir(entry.path());
    for (const std::string& name : parse_module_names(entry, file_name)) {
      if (session_->modules_by_name.get(name) != nullptr) continue;
      if (project_names.contains(name)) {
        QUON_LOG_DEBUG(PY_SESSION_LOG_TARGET, "Project module overrides installed package: {} -> {}", name,
                       entry.path().native());
        continue;
      }
      if (editable) {
        const fs::path base = *editable / name;
        std::optional<fs::path> source;
        if (is_file(base / "__init__.py")) {
          source = base / "__init__.py";
        } else if (is_file(with_ext(base, "py"))) {
          source = with_ext(base, "py");
        }
        QUON_LOG_DEBUG(PY_SESSION_LOG_TARGET, "Editable install of project code: {} -> {}", name,
                       source ? source->native() : editable->native());
        if (source) {
          const core::ModuleInit init{arena().intern_str(name), session_->root_env, 0};
          env::RootedPath rooted = config_.workspace.resolve_path(source->native());
          if (!create_source_module(init, rooted, *source, std::nullopt))
            QUON_LOG_WARN(PY_SESSION_LOG_TARGET, "Cannot load editable project module {} from {}", name,
                          source->native());
        }
        continue;
      }
      // A name from a distribution's metadata is registered at the module it
      // names when that sits beside it, so the listing order does not matter.
      fs::path module_path = entry.path();
      if (is_distribution_dir(file_name) && fs::is_directory(entry.status(ec))) {
        // As the interpreter's finder: a package, an extension module, a
        // source module, then a namespace directory.
        const fs::path base = dir / name;
        if (is_file(base / "__init__.py")) {
          module_path = base;
        } else if (auto ext = extension_file(base)) {
          module_path = std::move(*ext);
        } else if (is_file(with_ext(base, "py"))) {
          module_path = with_ext(base, "py");
        } else if (is_dir(base)) {
          module_path = base;
        }
      }
      if (is_file(module_path / "__init__.py")) module_path /= "__init__.py";
      const core::ModuleInit init{arena().intern_str(name), session_->root_env, 0};
      env::RootedPath rooted = config_.workspace.resolve_path(module_path.native());
      create_binary_module(init, rooted, core::ModuleHash{}, std::nullopt);
      ++count;
    }
  }
  QUON_LOG_INFO(PY_SESSION_LOG_TARGET, "Detected {} installed packages in {}", count, dir.native());
}

}  // namespace quon::py
