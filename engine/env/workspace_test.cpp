#include "env/workspace.hpp"

#include <gtest/gtest.h>

#include "env/testing/fixtures.hpp"
#include "infra/command.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::env {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view REPO_URI = "git@example.com:org/repo.git";

// The path without ".", repeated separators and a final separator.
fs::path normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  return n.has_filename() ? n : n.parent_path();
}

// Every variable the git facts read.
const char* const GIT_FACT_VARS[] = {
    "GITLAB_USER_EMAIL",  "GITHUB_TRIGGERING_ACTOR", "QUON_USER_EMAIL",
    "GIT_BRANCH",         "GITHUB_REF_NAME",         "CI_MERGE_REQUEST_SOURCE_BRANCH_NAME",
    "CI_COMMIT_REF_NAME", "CI_COMMIT_BRANCH",        "GIT_COMMIT_HASH",
    "GITHUB_SHA",         "CI_COMMIT_SHA",           "CI_DEFAULT_BRANCH",
    "CI_REPOSITORY_URL",  "GITHUB_REPOSITORY",       "GIT_DIR",
    "GIT_WORK_TREE"};

std::string config_yaml(std::string_view uri, bool disable_python = false) {
  std::string text = fmt::format("project:\n  uri: \"{}\"\n", uri);
  if (disable_python) text += "  disable_python: true\n";
  return text;
}

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : GIT_FACT_VARS) env_.unset(v);
    write_file(tmp_ / "gitconfig", "[user]\n\temail = dev@example.com\n\tname = Dev\n");
    env_.set("GIT_CONFIG_GLOBAL", (tmp_ / "gitconfig").string());
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("HOME", tmp_.path().string());
  }

  void git(const fs::path& dir, std::initializer_list<std::string_view> args) {
    auto out = infra::get_command_output("git", args, dir);
    ASSERT_OK(out);
  }

  // A repository on branch main with one commit and the remote origin
  // (an HTTPS address with credentials, whose normal form is REPO_URI).
  fs::path make_repo(const fs::path& repo) {
    log::Capture quiet(log::CRITICAL);
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    git(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
    git(repo, {"remote", "add", "origin", "https://user:tok@example.com/org/repo.git"});
    return repo;
  }

  void add_config(const fs::path& dir, std::string_view uri, bool disable_python = false) {
    write_file(dir / ".quon" / "config.yaml", config_yaml(uri, disable_python));
  }

  Workspace create(const fs::path& start) { return create_with(start, Workspace::StartProject::WhenNoneFound); }

  Workspace create_with(const fs::path& start, Workspace::StartProject where) {
    auto ws = Workspace::create(start, where);
    EXPECT_OK(ws);
    return std::move(*ws);
  }

  static std::vector<fs::path> roots(const Workspace& ws) {
    std::vector<fs::path> out;
    for (const auto& p : ws.projects()) out.push_back(p->root);
    return out;
  }

  // The root that `path` resolves to.
  static SourceRootRef root_of(const Workspace& ws, const fs::path& path) {
    return ws.resolve_path(path.native()).root;
  }

  static SourceRootRef uri_root(std::string_view uri) {
    SourceRootRegistry::init();
    return SourceRootRegistry::global().intern(SourceRoot::uri(std::string(uri)));
  }

  ScopedEnv env_;
  TempDir tmp_;
};

// repo                 config with an empty URI: the repository's URI
// repo/svc             config with an empty URI: the repository's URI + "/svc"
// repo/svc/inner       config naming its own URI
// repo/.venv           the dependencies directory
TEST_F(WorkspaceTest, NestedProjectsResolveToTheInnermost) {
  fs::path repo = make_repo(tmp_ / "repo");
  add_config(repo, "");
  add_config(repo / "svc", "");
  add_config(repo / "svc" / "inner", "custom/inner");
  fs::create_directories(repo / "svc" / "inner" / "pkg");
  fs::create_directories(repo / ".venv");

  log::Capture cap(log::WARNING);
  Workspace ws = create(repo / "svc" / "inner" / "pkg");
  ws.set_deps_dir(repo / ".venv");

  const std::string svc_uri = fmt::format("{}/svc", REPO_URI);
  EXPECT_TRUE(cap.contains(
      fmt::format("Empty project uri in {}, initializing as {}", (repo / ".quon/config.yaml").string(), REPO_URI)));
  EXPECT_TRUE(cap.contains(
      fmt::format("Empty project uri in {}, initializing as {}", (repo / "svc/.quon/config.yaml").string(), svc_uri)));
  EXPECT_TRUE(cap.contains(fmt::format("Unexpected project uri in {}: custom/inner, should be {}/inner",
                                       (repo / "svc/inner/.quon/config.yaml").string(), svc_uri)));

  ASSERT_EQ(roots(ws), (std::vector<fs::path>{repo / "svc" / "inner", repo / "svc", repo}));
  EXPECT_EQ(ws.root_project()->root, repo / "svc" / "inner");
  EXPECT_EQ(ws.root_project()->uri(), "custom/inner");
  EXPECT_EQ(ws.git().root, repo);

  const SourceRootRef inner = uri_root("custom/inner");
  const SourceRootRef svc = uri_root(svc_uri);
  const SourceRootRef top = uri_root(REPO_URI);
  struct Case {
    std::string path;
    SourceRootRef root;
    std::string rest;
  };
  const std::string r = repo.string();
  const Case cases[] = {
      {r + "/svc/inner/pkg/m.py", inner, "pkg/m.py"},
      {r + "/svc/inner", inner, ""},
      {r + "/svc/inner/", inner, ""},
      {r + "/svc/a.py", svc, "a.py"},
      {r + "//svc/./a.py", svc, "a.py"},
      {r + "/svcx/a.py", top, "svcx/a.py"},  // whole components only
      {r + "/svc/innerx.py", svc, "innerx.py"},
      {r + "/.venv/lib/site.py", SourceRootRegistry::deps_dir(), "lib/site.py"},
      {r + "/.venvx/a.py", top, ".venvx/a.py"},
      {"/usr/lib/x.py", SourceRootRegistry::system(), "/usr/lib/x.py"},
      {"relative/x.py", SourceRootRegistry::system(), "relative/x.py"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RootedPath rp = ws.resolve_path(c.path);
    EXPECT_EQ(rp.root, c.root);
    EXPECT_EQ(rp.rel_path, c.rest);
    // The rest borrows the given text.
    EXPECT_TRUE(rp.rel_path.empty() || (rp.rel_path.data() >= c.path.data() &&
                                        rp.rel_path.data() + rp.rel_path.size() == c.path.data() + c.path.size()));
    auto project = ws.resolve_project_path(c.path);
    if (c.root->is_uri()) {
      ASSERT_TRUE(project);
      EXPECT_EQ(project->first->source_root, c.root);
      EXPECT_EQ(project->second, c.rest);
      auto abs = abs_path(rp, ws);
      ASSERT_OK(abs);
      EXPECT_EQ(normal(*abs), normal(c.path));
    } else {
      EXPECT_FALSE(project);
    }
  }

  EXPECT_TRUE(ws.should_analyze_python(inner));
  EXPECT_TRUE(ws.is_master_branch());
}

TEST_F(WorkspaceTest, DefaultProjectTakesItsUriFromTheOriginRemote) {
  fs::path repo = make_repo(tmp_ / "repo");
  fs::create_directories(repo / "sub");

  log::Capture cap(log::INFO);
  Workspace ws = create(repo / "sub");
  EXPECT_TRUE(cap.contains(fmt::format("No projects found in {}", (repo / "sub").string())));
  EXPECT_TRUE(cap.contains(fmt::format("Initialized new project with uri {}/sub", REPO_URI)));

  EXPECT_EQ(ws.root_project()->root, repo / "sub");
  EXPECT_EQ(ws.root_project()->uri(), fmt::format("{}/sub", REPO_URI));
  EXPECT_EQ(ws.root_project()->source_root, uri_root(fmt::format("{}/sub", REPO_URI)));
  EXPECT_EQ(ws.projects().size(), 1u);

  // The configuration file was written, and a second workspace reads it.
  ASSERT_TRUE(fs::exists(repo / "sub" / ".quon" / "config.yaml"));
  Workspace again = create(repo / "sub");
  EXPECT_EQ(again.root_project()->uri(), fmt::format("{}/sub", REPO_URI));
  EXPECT_EQ(again.root_project()->config.project.timezone, ProjectConfig{}.timezone);
}

// A start directory below the nearest project (a repository checked out under
// a directory that a run rooted there once made a project of, or a pytest root
// inside a configured repository) becomes the root project when asked: files
// named relative to it then resolve under it, and the project above stays as
// an outer one whose settings it takes.
TEST_F(WorkspaceTest, StartDirectoryBelowTheNearestProjectBecomesTheRootProject) {
  struct Case {
    const char* name;
    Workspace::StartProject start;
    bool config_at_start;  // the start directory holds a configuration already
    const char* root;      // the root project's directory, relative to the case's own
  };
  const Case cases[] = {
      {"when none found", Workspace::StartProject::WhenNoneFound, false, "."},
      {"at start", Workspace::StartProject::AtStart, false, "repo/sub"},
      {"at start, configured", Workspace::StartProject::AtStart, true, "repo/sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path top = tmp_ / c.name;
    write_file(top / ".quon" / "config.yaml", config_yaml("file://" + top.string()) + "  capture_terminal: false\n");
    const fs::path repo = make_repo(top / "repo");
    fs::create_directories(repo / "sub" / "pkg");
    if (c.config_at_start) add_config(repo / "sub", "");
    const std::string sub_uri = fmt::format("{}/sub", REPO_URI);

    log::Capture cap(log::INFO);
    Workspace ws = create_with(repo / "sub", c.start);
    const fs::path root = normal(top / c.root);
    EXPECT_EQ(ws.root_project()->root, root);
    if (root == top) {
      EXPECT_EQ(roots(ws), (std::vector<fs::path>{top}));
      EXPECT_FALSE(fs::exists(repo / "sub" / ".quon"));
      continue;
    }
    EXPECT_EQ(ws.root_project()->uri(), sub_uri);
    EXPECT_EQ(roots(ws), (std::vector<fs::path>{repo / "sub", top}));
    const std::string file = (repo / "sub" / "pkg" / "m.py").string();
    EXPECT_EQ(ws.resolve_path(file).rel_path, "pkg/m.py");
    if (c.config_at_start) {
      EXPECT_FALSE(cap.contains("becomes a project of its own"));
      EXPECT_TRUE(ws.root_project()->config.project.capture_terminal);
      continue;
    }
    EXPECT_TRUE(cap.contains(fmt::format("The nearest project {} is above {}; the latter becomes a project of its own",
                                         top.string(), (repo / "sub").string())));
    // The outer project's settings, written to the new configuration file.
    EXPECT_FALSE(ws.root_project()->config.project.capture_terminal);
    log::Capture quiet(log::CRITICAL);
    Workspace again = create(repo / "sub");
    EXPECT_EQ(again.root_project()->root, repo / "sub");
    EXPECT_FALSE(again.root_project()->config.project.capture_terminal);
  }
}

// Without a repository address the project is named after its directory, so
// its files resolve, are analysed and map back to disk.
TEST_F(WorkspaceTest, ProjectWithoutARemoteIsNamedAfterItsDirectory) {
  struct Case {
    const char* name;
    bool repo;          // a git repository (without a remote) at the directory
    bool empty_config;  // a configuration file with an empty URI is already there
  };
  const Case cases[] = {{"plain", false, false}, {"repo", true, false}, {"stale", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp_ / c.name;
    fs::create_directories(dir / "sub");
    if (c.repo) git(dir, {"init", "-q", "-b", "main"});
    if (c.empty_config) add_config(dir, "");
    const std::string uri = "file://" + dir.string();

    log::Capture cap(log::INFO);
    Workspace ws = create(dir);
    EXPECT_EQ(ws.root_project()->uri(), uri);
    EXPECT_EQ(ws.root_project()->source_root, uri_root(uri));
    EXPECT_TRUE(cap.contains(
        c.empty_config ? fmt::format("Empty project uri in {}/.quon/config.yaml, initializing as {}", dir.string(), uri)
                       : fmt::format("Initialized new project with uri {}", uri)));

    const std::string file = (dir / "sub" / "a.py").string();
    RootedPath rp = ws.resolve_path(file);
    EXPECT_EQ(rp.root, uri_root(uri));
    EXPECT_EQ(rp.rel_path, "sub/a.py");
    EXPECT_TRUE(ws.should_analyze_python(rp.root));
    auto abs = abs_path(rp, ws);
    ASSERT_OK(abs);
    EXPECT_EQ(*abs, file);

    // A second workspace reads the name back; a project in a subdirectory
    // is named after its own directory.
    log::Capture quiet(log::CRITICAL);
    EXPECT_EQ(create(dir).root_project()->uri(), uri);
    add_config(dir / "sub", "");
    EXPECT_EQ(create(dir / "sub").root_project()->uri(), uri + "/sub");
  }
}

// A root without a directory has no absolute form: an error, not a path
// relative to the current directory.
TEST_F(WorkspaceTest, UnknownsRootHasNoAbsolutePath) {
  fs::path dir = tmp_ / "w";
  add_config(dir, "u/w");
  Workspace ws = create(dir);
  const RootedPath rp{SourceRootRegistry::unknowns(), "a.py"};
  EXPECT_FALSE(ws.should_analyze_python(rp.root));
  auto abs = abs_path(rp, ws);
  ASSERT_FALSE(abs);
  EXPECT_EQ(abs.error().kind(), infra::ErrorKind::NotFound);
  EXPECT_EQ(abs.error().to_string(), "SourceRoot Unknowns not found in worktree (rel_path=a.py)");
  auto owned = abs_path(rp.to_owned(), ws);
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().to_string(), "SourceRoot not found in worktree");
}

TEST_F(WorkspaceTest, StartDirectoryThatCannotBeMadeCanonicalFails) {
  auto ws = Workspace::create(tmp_ / "missing");
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().kind(), infra::ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(tmp_ / "missing"));
}

TEST_F(WorkspaceTest, RootPathsAndAbsolutePaths) {
  fs::path dir = tmp_ / "w";
  add_config(dir, "u/w");
  Workspace ws = create(dir);
  const SourceRootRef w = uri_root("u/w");

  EXPECT_EQ(*ws.get_root_path(SourceRootRegistry::system()), "/");
  EXPECT_EQ(*ws.get_root_path(SourceRootRegistry::deps_dir()), "");  // not set yet
  EXPECT_EQ(*ws.get_root_path(w), dir);
  EXPECT_EQ(ws.get_root_path(SourceRootRegistry::unknowns()), nullptr);
  EXPECT_EQ(ws.get_root_path(uri_root("u/unregistered")), nullptr);

  struct Case {
    SourceRootRef root;
    std::string rel;
    std::string abs;
  };
  const Case cases[] = {
      {SourceRootRegistry::system(), "/usr/lib/x.py", "/usr/lib/x.py"},
      {SourceRootRegistry::deps_dir(), "lib/x.py", "lib/x.py"},  // empty dependencies directory
      {w, "pkg/m.py", (dir / "pkg/m.py").string()},
      {w, "", dir.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto borrowed = abs_path(RootedPath{c.root, c.rel}, ws);
    ASSERT_OK(borrowed);
    EXPECT_EQ(*borrowed, fs::path(c.abs));
    auto owned = abs_path(RootedPathBuf{c.rel, c.root}, ws);
    ASSERT_OK(owned);
    EXPECT_EQ(*owned, fs::path(c.abs));
  }
  auto missing = abs_path(RootedPath{uri_root("u/unregistered"), "x.py"}, ws);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "SourceRoot Uri(u/unregistered) not found in worktree (rel_path=x.py)");

  ws.set_deps_dir("/opt/venv");
  EXPECT_EQ(*abs_path(RootedPath{SourceRootRegistry::deps_dir(), "lib/x.py"}, ws), "/opt/venv/lib/x.py");
}

TEST_F(WorkspaceTest, ShouldAnalyzePython) {
  fs::path dir = tmp_ / "w";
  add_config(dir, "u/off", /*disable_python=*/true);
  add_config(dir / "on", "u/on");
  Workspace ws = create(dir / "on");

  EXPECT_TRUE(ws.should_analyze_python(uri_root("u/on")));
  EXPECT_FALSE(ws.should_analyze_python(uri_root("u/off")));
  EXPECT_FALSE(ws.should_analyze_python(SourceRootRegistry::system()));
  EXPECT_FALSE(ws.should_analyze_python(SourceRootRegistry::deps_dir()));
  log::Capture cap(log::WARNING);
  EXPECT_FALSE(ws.should_analyze_python(uri_root("u/elsewhere")));
  EXPECT_TRUE(
      cap.contains(fmt::format("Project root not found for SourceRoot: {}", uri_root("u/elsewhere").debug_string())));
}

TEST_F(WorkspaceTest, IsMasterBranch) {
  fs::path dir = tmp_ / "w";
  add_config(dir, "u/w");
  struct Case {
    const char* branch;
    const char* default_branch;
    bool master;
  };
  const Case cases[] = {
      {"main", "develop", true},       {"master", "develop", true},  {"develop", "develop", true},
      {"feature/x", "develop", false}, {"mainline", "trunk", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch);
    env_.set("GIT_BRANCH", c.branch);
    env_.set("CI_DEFAULT_BRANCH", c.default_branch);
    log::Capture quiet(log::CRITICAL);
    EXPECT_EQ(create(dir).is_master_branch(), c.master);
  }
}

TEST_F(WorkspaceTest, LoadProjectsAddsOnlyNewOnesInNestingOrder) {
  fs::path w = tmp_ / "w";
  add_config(w, "u/w");
  add_config(w / "a", "u/a");
  add_config(w / "a" / "n", "u/n");
  fs::create_directories(w / "b");
  fs::create_directories(w / "a" / "n" / "pkg");

  Workspace ws = create(w / "b");
  ASSERT_EQ(roots(ws), (std::vector<fs::path>{w}));

  // Already registered: found again by URI and skipped silently.
  {
    log::Capture cap(log::WARNING);
    EXPECT_EQ(ws.load_projects(w / "b"), 0u);
    EXPECT_TRUE(cap.messages().empty());
  }

  // Nested projects added after their container go in front of it.
  Workspace copy = ws;
  EXPECT_EQ(copy.load_projects(w / "a" / "n" / "pkg"), 2u);
  EXPECT_EQ(roots(copy), (std::vector<fs::path>{w / "a" / "n", w / "a", w}));
  EXPECT_EQ(root_of(copy, w / "a/n/pkg/x.py"), uri_root("u/n"));
  EXPECT_EQ(root_of(copy, w / "a/y.py"), uri_root("u/a"));
  // The workspace it was copied from does not see them.
  EXPECT_EQ(roots(ws), (std::vector<fs::path>{w}));
  EXPECT_EQ(root_of(ws, w / "a/n/pkg/x.py"), uri_root("u/w"));

  // A container added after its nested project goes behind it.
  fs::path t = tmp_ / "t";
  add_config(t / "inner", "u/t-inner");
  Workspace nested_first = create(t / "inner");
  add_config(t, "u/t");
  EXPECT_EQ(nested_first.load_projects(t), 1u);
  EXPECT_EQ(roots(nested_first), (std::vector<fs::path>{t / "inner", t}));
  EXPECT_EQ(root_of(nested_first, t / "inner/x.py"), uri_root("u/t-inner"));
  EXPECT_EQ(root_of(nested_first, t / "x.py"), uri_root("u/t"));
}

TEST_F(WorkspaceTest, DuplicatesAndUnreadableConfigurationsAreLoggedAndSkipped) {
  fs::path w = tmp_ / "w";
  add_config(w, "u/same");
  add_config(w / "a", "u/same");
  write_file(w / "a" / "b" / ".quon" / "config.yaml", "project: [unclosed\n");
  write_file(w / "a" / "b" / "c" / ".quon" / "config.yaml", "other: 1\n");
  fs::create_directories(w / "a" / "b" / "c" / "d");

  log::Capture cap(log::WARNING);
  Workspace ws = create(w / "a" / "b" / "c" / "d");
  // Two directories of one walk with one URI: the innermost stays.
  EXPECT_EQ(roots(ws), (std::vector<fs::path>{w / "a"}));
  EXPECT_TRUE(cap.contains(fmt::format("Ignoring duplicate project URI Uri(u/same) at {}; already registered at {}",
                                       w.string(), (w / "a").string())));
  int unreadable = 0;
  for (const auto& m : cap.messages()) unreadable += m.starts_with("Error reading config file: ");
  EXPECT_EQ(unreadable, 2);

  // A known URI met at another directory by a later load.
  fs::path x = tmp_ / "x";
  add_config(x, "u/same");
  EXPECT_EQ(ws.load_projects(x), 0u);
  EXPECT_TRUE(cap.contains(fmt::format("Duplicate project URI u/same found at {}, already loaded at {}",
                                       (x / ".quon/config.yaml").string(), (w / "a").string())));
}

TEST_F(WorkspaceTest, ConfigurationChangedDuringTheRunKeepsTheFirstProject) {
  fs::path w = tmp_ / "w";
  add_config(w, "u/before");
  Workspace ws = create(w);
  add_config(w, "u/after");

  log::Capture cap(log::ERROR);
  ws.load_projects(w);  // returns normally: nothing stops the process
  ASSERT_EQ(ws.projects().size(), 1u);
  EXPECT_EQ(ws.projects()[0]->uri(), "u/before");
  EXPECT_EQ(ws.project_by_root(uri_root("u/after")), nullptr);
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_TRUE(cap.messages()[0].starts_with("cannot add the same project twice"));
  EXPECT_EQ(root_of(ws, w / "x.py"), uri_root("u/before"));
}

TEST_F(WorkspaceTest, EnsureProjectLoadsNestedProjectsOfBaselineRoots) {
  fs::path repo = make_repo(tmp_ / "repo");
  add_config(repo, "");
  add_config(repo / "svc", "");
  fs::create_directories(repo / "svc" / "src" / "deep");
  fs::create_directories(repo / "other");
  const std::string svc_uri = fmt::format("{}/svc", REPO_URI);

  // The relative path of an import directory is joined with "/", so the walk
  // starts inside the nested project.
  for (std::string_view rel : {"", "src", "src/deep", "src/not-there"}) {
    SCOPED_TRACE(rel);
    log::Capture quiet(log::CRITICAL);
    Workspace ws = create(repo / "other");
    ASSERT_EQ(ws.projects().size(), 1u);
    ws.ensure_project(uri_root(svc_uri), rel);
    EXPECT_EQ(roots(ws), (std::vector<fs::path>{repo / "svc", repo}));
    EXPECT_NE(ws.project_by_root(uri_root(svc_uri)), nullptr);
    // Registered roots and roots that are not URIs are left alone.
    ws.ensure_project(uri_root(svc_uri), rel);
    ws.ensure_project(SourceRootRegistry::system(), "/x");
    EXPECT_EQ(ws.projects().size(), 2u);
  }
}

TEST_F(WorkspaceTest, EnsureProjectNeverLeavesTheParentProject) {
  fs::path repo = make_repo(tmp_ / "repo");
  add_config(repo, "");
  fs::create_directories(repo / "other");
  // A project beside the repository that a crafted baseline tries to reach.
  add_config(tmp_ / "outside", "u/outside");
  fs::create_directories(tmp_ / "outside" / "deep");

  struct Case {
    std::string uri;
    std::string rel;
    std::string warning;  // the start of the expected warning
  };
  const std::string base(REPO_URI);
  const Case cases[] = {
      {base + "/../outside", "", "Refusing project uri " + base + "/../outside"},
      {base + "/svc", "../../outside", "Ignoring import directory of project Uri(" + base + "/svc)"},
      {base + "/svc", "/abs", "Ignoring import directory of project Uri(" + base + "/svc)"},
      {base + "//" + tmp_.path().string() + "/outside/deep", "", "Refusing project uri "},
      {base + "x/svc", "", "Unexpected parent for project uri " + base + "x/svc: " + base},
      {"u/unrelated", "", "Cannot find parent project for u/unrelated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri + " " + c.rel);
    Workspace ws = create(repo / "other");
    log::Capture cap(log::WARNING);
    ws.ensure_project(uri_root(c.uri), c.rel);
    EXPECT_EQ(roots(ws), (std::vector<fs::path>{repo}));
    bool warned = false;
    for (const auto& m : cap.messages()) warned |= m.starts_with(c.warning);
    EXPECT_TRUE(warned) << ::testing::PrintToString(cap.messages());
  }
}

TEST_F(WorkspaceTest, EnsureProjectWithoutAProjectThereLogsAnError) {
  fs::path w = tmp_ / "w";
  add_config(w, "u/w");
  Workspace ws = create(w);
  log::Capture cap(log::ERROR);
  ws.ensure_project(uri_root("u/w/missing"), "pkg");
  EXPECT_TRUE(cap.contains(fmt::format("No project found at {}", (w / "missing/pkg").string())));
  EXPECT_EQ(ws.projects().size(), 1u);
}

TEST_F(WorkspaceTest, FindProjectDirLooksUpwardAndMakesNothing) {
  write_file(tmp_ / "outer/.quon/config.yaml", config_yaml(REPO_URI));
  fs::create_directories(tmp_ / "outer/a/b");
  fs::create_directories(tmp_ / "elsewhere");
  const fs::path outer = normal(tmp_ / "outer");
  EXPECT_EQ(Workspace::find_project_dir(tmp_ / "outer/a/b"), outer);
  EXPECT_EQ(Workspace::find_project_dir(tmp_ / "outer/a/"), outer);
  EXPECT_EQ(Workspace::find_project_dir(tmp_ / "outer"), outer);
  EXPECT_EQ(Workspace::find_project_dir(tmp_ / "elsewhere"), std::nullopt);
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere/.quon"));
}

TEST(StripDirPrefix, WholeComponents) {
  struct Case {
    std::string_view path, dir;
    std::optional<std::string_view> rest;
  };
  const Case cases[] = {
      {"/w/a/b/x.py", "/w/a", "b/x.py"},
      {"/w/a", "/w/a", ""},
      {"/w/a/", "/w/a", ""},
      {"/w/a", "/w/a/", ""},
      {"/w/ab/x.py", "/w/a", std::nullopt},
      {"/w", "/w/a", std::nullopt},
      {"/w//a/./b", "/w/a", "b"},
      {"/x.py", "/", "x.py"},
      {"w/a/x", "/w/a", std::nullopt},
      {"/w/a/x", "w/a", std::nullopt},
      {"/w/a/x", "", "/w/a/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + std::string(c.dir));
    EXPECT_EQ(strip_dir_prefix(c.path, c.dir), c.rest);
  }
}

TEST(InferProjectUri, FromTheWorktreeRoot) {
  infra::GitWorktree git;
  git.root = "/r/repo";
  git.project_uri = "git@h:o/r.git";
  EXPECT_EQ(infer_project_uri("/r/repo", git), "git@h:o/r.git");
  EXPECT_EQ(infer_project_uri("/r/repo/a/b", git), "git@h:o/r.git/a/b");
  EXPECT_EQ(infer_project_uri("/r/repox", git), "git@h:o/r.git");  // outside the worktree
  EXPECT_EQ(infer_project_uri("/r/repo/bad\xff", git), "git@h:o/r.git/bad\xEF\xBF\xBD");
  git.project_uri.clear();
  EXPECT_EQ(infer_project_uri("/r/repo/a", git), "");
}

TEST(LocalProjectUri, TheDirectoryAsAFileAddress) {
  EXPECT_EQ(local_project_uri("/r/repo/a"), "file:///r/repo/a");
  EXPECT_EQ(local_project_uri("/r/repo/./a/"), "file:///r/repo/a");
  EXPECT_EQ(local_project_uri("/"), "file:///");
  EXPECT_EQ(local_project_uri("/r/bad\xff"), "file:///r/bad\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quon::env
