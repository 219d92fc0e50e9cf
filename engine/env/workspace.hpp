// The workspace: where the code under test lives on this machine.
//
// Created once per test session from a start directory, a `Workspace` knows
// - the projects: every directory from the start directory upward holding
//   `.quon/config.yaml`, plus nested projects loaded later on demand; each has
//   a URI that identifies it wherever it is checked out;
// - the directory of each source root, so rooted paths of a program graph map
//   to files and files map to rooted paths;
// - the git facts of the start directory.
// When no configuration file exists above the start directory, the start
// directory becomes a project: its URI is inferred from git (or, without a
// remote, named after its directory) and its configuration file is written
// with defaults.
//
//   auto ws = Workspace::create("/w/a/b");          // projects /w/a and /w
//   RootedPath p = ws->resolve_path("/w/a/b/x.py");  // Uri(<uri of /w/a>):b/x.py
//   auto abs = abs_path(p, *ws);                     // "/w/a/b/x.py"
//
// Projects are kept innermost first: a project precedes every project whose
// directory contains it, so a front-to-back scan meets the innermost one.
// Copying a workspace copies the list and the map and shares the `Project`
// records; projects added to a copy later are not seen by the original.
// A workspace and its copies are used by one thread at a time.
//
// Log events use the target "quon_env::workspace".
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "env/project_config.hpp"
#include "env/roots/source_root.hpp"
#include "infra/error.hpp"
#include "infra/git_worktree.hpp"

namespace quon::env {

// One project of the workspace; immutable once created.
struct Project {
  // The contents of `.quon/config.yaml`, with the URI possibly filled in from git.
  QuonConfig config;
  // The directory holding `.quon`, absolute.
  std::filesystem::path root;
  // `Uri` of the project URI; `Unknowns` when the URI is empty.
  SourceRootRef source_root;

  const std::string& uri() const { return config.project.uri; }

  // Writes `root/.quon/config.yaml` from `config`.
  infra::Result<void> save() const;
};

using ProjectPtr = std::shared_ptr<const Project>;

class Workspace {
 public:
  // Where `create` makes a default project at the start directory: only when
  // no project is found from it upward, or whenever the start directory is
  // not a project itself (the projects found above it stay, as outer ones).
  // A pytest run names its tests relative to its root directory, and they
  // are looked up under the root project's: the two must be one directory.
  enum class StartProject { WhenNoneFound, AtStart };

  // Makes `start_dir` canonical (failing with the system error when it cannot),
  // reads the git facts there (those `git_facts` asks for) and loads the
  // projects from it upward; creates and saves a default project there as
  // `start` says.
  static infra::Result<Workspace> create(const std::filesystem::path& start_dir,
                                         StartProject start = StartProject::WhenNoneFound,
                                         infra::GitWorktree::Facts git_facts = infra::GitWorktree::Facts::All);
  // The innermost directory from `dir` upward that holds
  // `.quon/config.yaml`, without reading or writing anything else; none
  // when there is none (where `create` would make a project).
  static std::optional<std::filesystem::path> find_project_dir(const std::filesystem::path& dir);

  // Loads the projects from `dir` upward that are not known yet by URI and
  // registers them. Returns the number found.
  size_t load_projects(const std::filesystem::path& dir);

  // Makes sure the project of a `Uri` root met in a baseline graph (with the
  // relative path of one of its import directories) is registered, when it is
  // a nested project of a registered one. Paths that would leave the parent
  // project's directory are refused with a warning.
  void ensure_project(SourceRootRef root, std::string_view rel_path);

  // The rooted form of an absolute path: under the dependencies directory,
  // else under the innermost project holding it, else `System` with the path
  // unchanged. Borrows the rest of `path`; allocates nothing.
  RootedPath resolve_path(std::string_view path) const;
  // The result would borrow a temporary.
  RootedPath resolve_path(std::string&& path) const = delete;

  // The innermost project holding `path` and the path relative to its root;
  // none for paths under the dependencies directory or outside every project.
  std::optional<std::pair<ProjectPtr, std::string_view>> resolve_project_path(std::string_view path) const;

  // The directory of a root: "/" for `System`, the dependencies directory for
  // `DepsDir` (empty until set), the project directory of a registered `Uri`
  // root; null for `Unknowns` and unregistered roots.
  const std::filesystem::path* get_root_path(SourceRootRef root) const;

  // Whether files of the root are analysed: registered `Uri` roots whose
  // project does not set `disable_python`.
  bool should_analyze_python(SourceRootRef root) const;

  // The branch is the repository's default branch, "main" or "master".
  bool is_master_branch() const;

  void set_deps_dir(std::filesystem::path dir) { deps_dir_ = std::move(dir); }
  const std::filesystem::path& deps_dir() const { return deps_dir_; }
  const std::filesystem::path& system_dir() const { return system_dir_; }
  const infra::GitWorktree& git() const { return git_; }
  const ProjectPtr& root_project() const { return root_project_; }
  // Innermost first.
  const std::vector<ProjectPtr>& projects() const { return projects_; }
  // The registered project of a root, or null.
  const Project* project_by_root(SourceRootRef root) const;

  // Registers a project unless its root or directory is taken (logged).
  void add_project_inner(ProjectPtr project);

 private:
  Workspace() = default;

  std::filesystem::path deps_dir_;
  std::filesystem::path system_dir_ = "/";
  infra::GitWorktree git_;
  ProjectPtr root_project_;
  SourceRootRef deps_root_ = SourceRootRegistry::deps_dir();
  SourceRootRef system_root_ = SourceRootRegistry::system();
  SourceRootRef unknowns_root_ = SourceRootRegistry::unknowns();
  std::vector<ProjectPtr> projects_;
  std::unordered_map<SourceRootRef, ProjectPtr> projects_by_root_;
};

// The project URI of `dir` from git: empty when git knows none; the
// repository's URI for the worktree root or a directory outside it; the URI,
// "/" and the relative path for a directory strictly below the root.
std::string infer_project_uri(const std::filesystem::path& dir, const infra::GitWorktree& git);

// The name of a project whose configuration gives no URI and whose git facts
// hold none (a repository without a remote, a directory in no repository):
// "file://" and its absolute directory ("file:///home/me/proj"), bytes that
// are not UTF-8 shown lossily. It names the project on this machine only; a
// URI written in the configuration file is never replaced by it.
inline constexpr std::string_view LOCAL_URI_SCHEME = "file://";
std::string local_project_uri(const std::filesystem::path& dir);

// The projects from `dir` upward (innermost first) whose configuration file
// reads and whose URI no project of `known` carries.
std::vector<ProjectPtr> load_projects_impl(const std::filesystem::path& dir, const std::vector<ProjectPtr>& known,
                                           const infra::GitWorktree& git);

// `path` without the leading directory `dir`, compared by whole components
// (repeated separators and "." components ignored); none when `dir` does not
// hold `path`. The rest is empty when both name the same directory.
std::optional<std::string_view> strip_dir_prefix(std::string_view path, std::string_view dir);

// The absolute path of a rooted path: its root's directory joined with the
// relative path (the directory itself for an empty one). A root without a
// directory (`Unknowns`, a project that is not registered) fails (NotFound)
// with "SourceRoot {} not found in worktree (rel_path={})", and
// "SourceRoot not found in worktree" for the owned form.
infra::Result<std::filesystem::path> abs_path(const RootedPath& path, const Workspace& ws);
infra::Result<std::filesystem::path> abs_path(const RootedPathBuf& path, const Workspace& ws);

}  // namespace quon::env
