#include "env/workspace.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"

namespace quon::env {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view WORKSPACE_LOG_TARGET = "quon_env::workspace";

// The next component of `s` at or after `pos`, skipping separators and "."
// components; `pos` is left just past it. Empty at the end.
std::string_view next_component(std::string_view s, size_t& pos) {
  for (;;) {
    while (pos < s.size() && s[pos] == '/') ++pos;
    if (pos == s.size()) return {};
    size_t end = s.find('/', pos);
    if (end == std::string_view::npos) end = s.size();
    std::string_view c = s.substr(pos, end - pos);
    pos = end;
    if (c != ".") return c;
  }
}

std::string lossy(std::string_view bytes) { return infra::from_utf8_lossy(bytes); }

std::string show(const fs::path& p) { return lossy(p.native()); }

ProjectPtr make_project(QuonConfig config, fs::path root) {
  auto project = std::make_shared<Project>();
  const std::string& uri = config.project.uri;
  project->source_root =
      uri.empty() ? SourceRootRegistry::unknowns() : SourceRootRegistry::global().intern(SourceRoot::uri(uri));
  project->config = std::move(config);
  project->root = std::move(root);
  return project;
}

// Whether a relative path stays below the directory it is joined to: not
// absolute and without ".." components.
bool stays_below(std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return false;
  size_t pos = 0;
  for (std::string_view c = next_component(rel, pos); !c.empty(); c = next_component(rel, pos))
    if (c == "..") return false;
  return true;
}

}  // namespace

infra::Result<void> Project::save() const { return save_project_config(root, config); }

std::optional<std::string_view> strip_dir_prefix(std::string_view path, std::string_view dir) {
  if (dir.empty()) return path;
  const bool dir_abs = dir.front() == '/';
  const bool path_abs = !path.empty() && path.front() == '/';
  if (dir_abs != path_abs) return std::nullopt;
  size_t i = 0;
  size_t j = 0;
  for (;;) {
    std::string_view want = next_component(dir, j);
    if (want.empty()) break;
    std::string_view got = next_component(path, i);
    if (got != want) return std::nullopt;
  }
  // The rest starts at its first real component.
  for (;;) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i < path.size() && path[i] == '.' && (i + 1 == path.size() || path[i + 1] == '/')) {
      ++i;
      continue;
    }
    return path.substr(i);
  }
}

std::string local_project_uri(const fs::path& dir) {
  std::string uri(LOCAL_URI_SCHEME);
  uri += show(dir.lexically_normal());
  // "/a/b/" and "/a/b" are one directory.
  while (uri.size() > LOCAL_URI_SCHEME.size() + 1 && uri.back() == '/') uri.pop_back();
  return uri;
}

std::string infer_project_uri(const fs::path& dir, const infra::GitWorktree& git) {
  if (git.project_uri.empty()) return {};
  auto rest = strip_dir_prefix(dir.native(), git.root.native());
  if (!rest || rest->empty()) return git.project_uri;
  std::string uri = git.project_uri;
  uri += '/';
  // The rest shown with single "/" separators.
  size_t pos = 0;
  bool first = true;
  for (std::string_view c = next_component(*rest, pos); !c.empty(); c = next_component(*rest, pos)) {
    if (!first) uri += '/';
    first = false;
    uri += lossy(c);
  }
  return uri;
}

std::vector<ProjectPtr> load_projects_impl(const fs::path& start, const std::vector<ProjectPtr>& known,
                                           const infra::GitWorktree& git) {
  std::vector<ProjectPtr> found;
  fs::path first = start.lexically_normal();
  if (!first.has_filename() && first.has_relative_path()) first = first.parent_path();
  for (fs::path d = first;; d = d.parent_path()) {
    fs::path p = d / ".quon" / "config.yaml";
    std::error_code ec;
    (void)fs::status(p, ec);
    if (!ec) {
      auto config = read_quon_config(p);
      if (!config) {
        QUON_LOG_WARN(WORKSPACE_LOG_TARGET, "Error reading config file: {}", config.error().to_string());
      } else {
        std::string& uri = config->project.uri;
        std::string inferred = infer_project_uri(d, git);
        if (uri.empty()) {
          // Without a repository address the directory names the project.
          if (inferred.empty()) inferred = local_project_uri(d);
          QUON_LOG_WARN(WORKSPACE_LOG_TARGET, "Empty project uri in {}, initializing as {}", show(p), inferred);
          uri = std::move(inferred);
        } else if (!inferred.empty() && uri != inferred) {
          QUON_LOG_WARN(WORKSPACE_LOG_TARGET, "Unexpected project uri in {}: {}, should be {}", show(p), uri, inferred);
        }
        auto same_uri = std::find_if(known.begin(), known.end(), [&](const ProjectPtr& k) { return k->uri() == uri; });
        if (same_uri != known.end()) {
          if ((*same_uri)->root != d)
            QUON_LOG_WARN(WORKSPACE_LOG_TARGET, "Duplicate project URI {} found at {}, already loaded at {}", uri,
                          show(p), show((*same_uri)->root));
        } else {
          found.push_back(make_project(std::move(*config), d));
        }
      }
    }
    if (!d.has_relative_path() || d.parent_path() == d || d.parent_path().empty()) break;
  }
  return found;
}

std::optional<fs::path> Workspace::find_project_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path d = fs::absolute(dir, ec).lexically_normal();
  if (ec) return std::nullopt;
  if (!d.has_filename() && d.has_relative_path()) d = d.parent_path();
  for (;; d = d.parent_path()) {
    if (fs::exists(d / ".quon" / "config.yaml", ec)) return d;
    if (!d.has_relative_path() || d.parent_path() == d || d.parent_path().empty()) return std::nullopt;
  }
}

infra::Result<Workspace> Workspace::create(const fs::path& start_dir, StartProject start,
                                           infra::GitWorktree::Facts git_facts) {
  SourceRootRegistry::init();
  std::error_code ec;
  fs::path dir = fs::canonical(start_dir, ec);
  if (ec) return std::unexpected(infra::Error::from_errno(ec.value(), fmt::format("canonicalize {}", show(start_dir))));

  Workspace ws;
  ws.git_ = infra::GitWorktree::from_dir(dir, git_facts);
  std::vector<ProjectPtr> found = load_projects_impl(dir, {}, ws.git_);
  const bool make = found.empty() || (start == StartProject::AtStart && found.front()->root != dir);
  if (make) {
    if (found.empty()) {
      QUON_LOG_WARN(WORKSPACE_LOG_TARGET, "No projects found in {}", show(dir));
    } else {
      // A project further up (a parent directory's, or one a run rooted
      // there once made) would put the start directory's files under
      // another root than the one they are named from.
      QUON_LOG_WARN(WORKSPACE_LOG_TARGET, "The nearest project {} is above {}; the latter becomes a project of its own",
                    show(found.front()->root), show(dir));
    }
    QUON_LOG_INFO(WORKSPACE_LOG_TARGET, "Could not find .quon/config.yaml, initializing {} as project root", show(dir));
    std::string uri = infer_project_uri(dir, ws.git_);
    if (uri.empty()) uri = local_project_uri(dir);
    QUON_LOG_INFO(WORKSPACE_LOG_TARGET, "Initialized new project with uri {}", uri);
    // Under a project further up, its settings hold here too.
    QuonConfig config = found.empty() ? QuonConfig{} : found.front()->config;
    config.project.uri = std::move(uri);
    ProjectPtr project = make_project(std::move(config), dir);
    QUON_TRY(project->save());
    found.insert(found.begin(), std::move(project));
  }
  ws.root_project_ = found.front();
  for (ProjectPtr& p : found) ws.add_project_inner(std::move(p));
  return ws;
}

void Workspace::add_project_inner(ProjectPtr project) {
  if (auto it = projects_by_root_.find(project->source_root); it != projects_by_root_.end()) {
    if (it->second->root != project->root)
      QUON_LOG_ERROR(WORKSPACE_LOG_TARGET, "Ignoring duplicate project URI {} at {}; already registered at {}",
                     project->source_root.to_string(), show(project->root), show(it->second->root));
    return;
  }
  auto pos = projects_.begin();
  for (; pos != projects_.end(); ++pos) {
    auto rest = strip_dir_prefix(project->root.native(), (*pos)->root.native());
    if (!rest) continue;
    if (rest->empty()) {
      // Another URI at a registered directory: its configuration file changed
      // during the run. The project loaded first stays.
      QUON_LOG_ERROR(WORKSPACE_LOG_TARGET, "cannot add the same project twice: {} at {} is already registered as {}",
                     project->source_root.to_string(), show(project->root), (*pos)->source_root.to_string());
      return;
    }
    break;
  }
  projects_by_root_.emplace(project->source_root, project);
  if (pos != projects_.end()) {
    QUON_LOG_DEBUG(WORKSPACE_LOG_TARGET, "Adding project {} before existing project {}", show(project->root),
                   show((*pos)->root));
  } else {
    QUON_LOG_DEBUG(WORKSPACE_LOG_TARGET, "Adding project source root: {} at {}", project->source_root.to_string(),
                   show(project->root));
  }
  projects_.insert(pos, std::move(project));
}

size_t Workspace::load_projects(const fs::path& dir) {
  std::vector<ProjectPtr> found = load_projects_impl(dir, projects_, git_);
  for (const ProjectPtr& p : found) add_project_inner(p);
  return found.size();
}

void Workspace::ensure_project(SourceRootRef root, std::string_view rel_path) {
  if (!root->is_uri() || projects_by_root_.contains(root)) return;
  if (auto ok = check_rel_path(root, rel_path); !ok) {
    QUON_LOG_WARN(WORKSPACE_LOG_TARGET, "Ignoring import directory of project {}: {}", root.to_string(),
                  ok.error().to_string());
    return;
  }
  std::string full = root->uri_text();
  if (!rel_path.empty()) {
    full += '/';
    full += lossy(rel_path);
  }

  fs::path dir;
  bool parent_found = false;
  for (const ProjectPtr& p : projects_) {
    if (!p->source_root->is_uri()) continue;
    const std::string& v = p->source_root->uri_text();
    if (!std::string_view(full).starts_with(v)) continue;
    if (full.size() == v.size() || full[v.size()] != '/') {
      QUON_LOG_WARN(WORKSPACE_LOG_TARGET, "Unexpected parent for project uri {}: {}", full, v);
      continue;
    }
    std::string_view rest = std::string_view(full).substr(v.size() + 1);
    if (!stays_below(rest)) {
      QUON_LOG_WARN(WORKSPACE_LOG_TARGET, "Refusing project uri {}: {} leads outside project {} at {}", full, rest, v,
                    show(p->root));
      return;
    }
    dir = p->root / rest;
    parent_found = true;
    break;
  }
  if (!parent_found) {
    QUON_LOG_WARN(WORKSPACE_LOG_TARGET, "Cannot find parent project for {}", full);
    return;
  }
  std::vector<ProjectPtr> found = load_projects_impl(dir, projects_, git_);
  if (found.empty()) QUON_LOG_ERROR(WORKSPACE_LOG_TARGET, "No project found at {}", show(dir));
  for (const ProjectPtr& p : found) add_project_inner(p);
}

RootedPath Workspace::resolve_path(std::string_view path) const {
  if (!deps_dir_.empty()) {
    if (auto rest = strip_dir_prefix(path, deps_dir_.native())) return RootedPath{deps_root_, *rest};
  }
  for (const ProjectPtr& p : projects_) {
    if (auto rest = strip_dir_prefix(path, p->root.native())) return RootedPath{p->source_root, *rest};
  }
  return RootedPath{system_root_, path};
}

std::optional<std::pair<ProjectPtr, std::string_view>> Workspace::resolve_project_path(std::string_view path) const {
  if (!deps_dir_.empty() && strip_dir_prefix(path, deps_dir_.native())) return std::nullopt;
  for (const ProjectPtr& p : projects_) {
    if (auto rest = strip_dir_prefix(path, p->root.native())) return std::pair{p, *rest};
  }
  return std::nullopt;
}

const Project* Workspace::project_by_root(SourceRootRef root) const {
  auto it = projects_by_root_.find(root);
  return it == projects_by_root_.end() ? nullptr : it->second.get();
}

const fs::path* Workspace::get_root_path(SourceRootRef root) const {
  switch (root.kind()) {
    case SourceRoot::Kind::System: return &system_dir_;
    case SourceRoot::Kind::DepsDir: return &deps_dir_;
    case SourceRoot::Kind::Uri: {
      const Project* p = project_by_root(root);
      return p ? &p->root : nullptr;
    }
    case SourceRoot::Kind::Unknowns: return nullptr;
  }
  return nullptr;
}

bool Workspace::should_analyze_python(SourceRootRef root) const {
  if (!root->is_uri()) return false;
  const Project* p = project_by_root(root);
  if (!p) {
    QUON_LOG_WARN(WORKSPACE_LOG_TARGET, "Project root not found for SourceRoot: {}", root.debug_string());
    return false;
  }
  return !p->config.project.disable_python;
}

bool Workspace::is_master_branch() const {
  return git_.branch == git_.master_branch || git_.branch == "main" || git_.branch == "master";
}

infra::Result<fs::path> abs_path(const RootedPath& path, const Workspace& ws) {
  const fs::path* dir = ws.get_root_path(path.root);
  if (!dir)
    return std::unexpected(infra::Error::not_found(
        fmt::format("SourceRoot {} not found in worktree (rel_path={})", path.root.to_string(), lossy(path.rel_path))));
  if (path.rel_path.empty()) return *dir;
  return *dir / path.rel_path;
}

infra::Result<fs::path> abs_path(const RootedPathBuf& path, const Workspace& ws) {
  const fs::path* dir = ws.get_root_path(path.root);
  if (!dir) return std::unexpected(infra::Error::not_found("SourceRoot not found in worktree"));
  if (path.rel_path.empty()) return *dir;
  return *dir / path.rel_path;
}

}  // namespace quon::env
