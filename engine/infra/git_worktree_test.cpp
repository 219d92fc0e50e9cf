#include "infra/git_worktree.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "infra/command.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "infra/testing/support.hpp"

namespace quon::infra {
namespace {

namespace fs = std::filesystem;

// Every variable the facts read, cleared for each test and restored after it.
const char* const FACT_VARS[] = {"GITLAB_USER_EMAIL",  "GITHUB_TRIGGERING_ACTOR", "QUON_USER_EMAIL",
                                 "GIT_BRANCH",         "GITHUB_REF_NAME",         "CI_MERGE_REQUEST_SOURCE_BRANCH_NAME",
                                 "CI_COMMIT_REF_NAME", "CI_COMMIT_BRANCH",        "GIT_COMMIT_HASH",
                                 "GITHUB_SHA",         "CI_COMMIT_SHA",           "CI_DEFAULT_BRANCH",
                                 "CI_REPOSITORY_URL",  "GITHUB_REPOSITORY",       "GIT_DIR",
                                 "GIT_WORK_TREE",      "GIT_CONFIG_GLOBAL",       "GIT_CONFIG_NOSYSTEM"};

using quon::testing::ScopedEnv;
using quon::testing::TempDir;

class GitWorktreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = tmp_dir_.path();
    for (const char* v : FACT_VARS) env_.unset(v);
    // Git's own settings come only from files of the test.
    std::ofstream(tmp_ / "gitconfig") << "[user]\n\temail = global@example.com\n";
    env_.set("GIT_CONFIG_GLOBAL", (tmp_ / "gitconfig").string());
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
  }

  void git(const fs::path& dir, std::initializer_list<std::string_view> args) {
    auto out = get_command_output("git", args, dir);
    ASSERT_OK(out);
  }

  // A repository on branch main with one commit, the local user
  // dev@example.com, the remote origin and its default branch main.
  fs::path make_repo(std::string_view remote = "https://user:tok@example.com/org/repo.git") {
    fs::path repo = tmp_ / "repo";
    fs::create_directories(repo / "pkg" / "sub");
    log::Capture quiet(log::CRITICAL);
    git(repo, {"init", "-q", "-b", "main"});
    git(repo, {"config", "user.email", "dev@example.com"});
    git(repo, {"config", "user.name", "Dev"});
    std::ofstream(repo / "pkg" / "a.py") << "x = 1\n";
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "first"});
    if (!remote.empty()) {
      git(repo, {"remote", "add", "origin", remote});
      git(repo, {"update-ref", "refs/remotes/origin/main", "HEAD"});
      git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
    }
    return repo;
  }

  std::string head(const fs::path& repo) { return *get_command_output("git", {"rev-parse", "HEAD"}, repo); }

  TempDir tmp_dir_{"quon-git"};
  fs::path tmp_;
  ScopedEnv env_;
};

TEST_F(GitWorktreeTest, FactsOfARepositoryWithRemote) {
  fs::path repo = make_repo();
  GitWorktree w = GitWorktree::from_dir(repo / "pkg" / "sub");
  EXPECT_EQ(w.root, repo);
  EXPECT_EQ(w.branch, "main");
  EXPECT_EQ(w.user_id, "dev@example.com");
  EXPECT_EQ(w.git_hash, head(repo));
  EXPECT_EQ(w.git_hash.size(), 40u);
  EXPECT_EQ(w.master_branch, "main");
  // The credentials of the remote never reach the project URI.
  EXPECT_EQ(w.project_uri, "git@example.com:org/repo.git");
}

TEST_F(GitWorktreeTest, OnlyTheProjectUriAskedFor) {
  fs::path repo = make_repo();
  GitWorktree w = GitWorktree::from_dir(repo / "pkg", GitWorktree::Facts::ProjectUri);
  EXPECT_EQ(w.root, repo);
  EXPECT_EQ(w.project_uri, "git@example.com:org/repo.git");
  EXPECT_EQ(w.branch, "unknown");
  EXPECT_EQ(w.user_id, "unknown");
  EXPECT_EQ(w.git_hash, "unknown");
  EXPECT_EQ(w.master_branch, "master");
}

TEST_F(GitWorktreeTest, DetachedHeadAndSlashedDefaultBranch) {
  fs::path repo = make_repo("ssh://git:secret@example.com:2222/org/repo.git");
  log::Capture quiet(log::CRITICAL);
  git(repo, {"checkout", "-q", "--detach"});
  git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/release/2024"});
  GitWorktree w = GitWorktree::from_dir(repo);
  EXPECT_EQ(w.branch, "HEAD");
  EXPECT_EQ(w.git_hash, head(repo));
  EXPECT_EQ(w.master_branch, "2024");
  EXPECT_EQ(w.project_uri, "ssh://git@example.com:2222/org/repo.git");
}

TEST_F(GitWorktreeTest, WithoutRemoteDefaultsAndWarns) {
  fs::path repo = make_repo("");
  log::Capture cap(log::WARNING);
  GitWorktree w = GitWorktree::from_dir(repo);
  EXPECT_EQ(w.branch, "main");
  EXPECT_EQ(w.master_branch, "master");
  EXPECT_EQ(w.project_uri, "");
  EXPECT_TRUE(
      cap.contains(fmt::format("Cannot identify project URI at {}: git remote get-url origin failed: "
                               "git remote get-url origin exited with exit status: 2",
                               repo.string())));
  // git's complaint about the missing reference comes through the command runner.
  bool stderr_warning = false;
  for (const auto& e : cap.events())
    stderr_warning |= e.target == "quon_infra::command" && e.message.starts_with("git command stderr: ");
  EXPECT_TRUE(stderr_warning);
}

TEST_F(GitWorktreeTest, DefaultBranchWithoutASymbolicOriginHeadFallsBackQuietly) {
  for (bool plain_ref : {false, true}) {
    SCOPED_TRACE(plain_ref ? "origin/HEAD a plain ref" : "no origin/HEAD");
    fs::remove_all(tmp_ / "repo");
    fs::path repo = make_repo();
    git(repo, {"symbolic-ref", "--delete", "refs/remotes/origin/HEAD"});
    if (plain_ref) git(repo, {"update-ref", "--no-deref", "refs/remotes/origin/HEAD", "HEAD"});
    log::Capture cap(log::WARNING);
    GitWorktree w = GitWorktree::from_dir(repo);
    EXPECT_EQ(w.master_branch, "master");
    EXPECT_EQ(w.project_uri, "git@example.com:org/repo.git");
    EXPECT_TRUE(cap.events().empty()) << cap.messages().front();
  }
}

TEST_F(GitWorktreeTest, OutsideAnyRepository) {
  fs::create_directories(tmp_ / "plain" / "sub");
  log::Capture quiet(log::CRITICAL);
  GitWorktree w = GitWorktree::from_dir(tmp_ / "plain" / "sub" / ".");
  EXPECT_EQ(w.root, tmp_ / "plain" / "sub");
  EXPECT_EQ(w.user_id, "global@example.com");  // git's global settings still answer
  EXPECT_EQ(w.branch, "unknown");
  EXPECT_EQ(w.git_hash, "unknown");
  EXPECT_EQ(w.master_branch, "master");
  EXPECT_EQ(w.project_uri, "");

  fs::remove(tmp_ / "gitconfig");
  EXPECT_EQ(GitWorktree::from_dir(tmp_ / "plain").user_id, "unknown");
}

TEST_F(GitWorktreeTest, RootFromMissingPathAndFromGitFile) {
  fs::path repo = make_repo();
  // A start path that does not exist still walks up to the repository.
  EXPECT_EQ(GitWorktree::from_dir(repo / "no" / "such").root, repo);
  // A linked worktree has a ".git" file, not a directory.
  log::Capture quiet(log::CRITICAL);
  git(repo, {"worktree", "add", "-q", (tmp_ / "wt").string()});
  ASSERT_TRUE(fs::is_regular_file(tmp_ / "wt" / ".git"));
  GitWorktree w = GitWorktree::from_dir(tmp_ / "wt");
  EXPECT_EQ(w.root, tmp_ / "wt");
  EXPECT_EQ(w.branch, "wt");
}

TEST_F(GitWorktreeTest, EnvironmentOverrides) {
  fs::path repo = make_repo();
  using Field = std::string GitWorktree::*;
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    Field field;
    std::string expected;
  };
  const Case cases[] = {
      {{{"GIT_BRANCH", ""}}, &GitWorktree::branch, ""},
      {{{"GIT_BRANCH", "  spaced \n"}}, &GitWorktree::branch, "  spaced \n"},
      {{{"GITHUB_REF_NAME", "gh"}, {"CI_COMMIT_BRANCH", "cb"}}, &GitWorktree::branch, "gh"},
      {{{"CI_COMMIT_REF_NAME", "ref"}, {"CI_COMMIT_BRANCH", "cb"}}, &GitWorktree::branch, "ref"},
      {{{"CI_MERGE_REQUEST_SOURCE_BRANCH_NAME", "mr"}, {"CI_COMMIT_REF_NAME", "ref"}}, &GitWorktree::branch, "mr"},
      // A value that is not UTF-8 counts as unset.
      {{{"GIT_BRANCH", "\xff"}, {"CI_COMMIT_BRANCH", "cb"}}, &GitWorktree::branch, "cb"},
      {{{"GIT_COMMIT_HASH", "h1"}, {"CI_COMMIT_SHA", "h3"}}, &GitWorktree::git_hash, "h1"},
      {{{"GITHUB_SHA", "h2"}, {"CI_COMMIT_SHA", "h3"}}, &GitWorktree::git_hash, "h2"},
      {{{"CI_COMMIT_SHA", "h3"}}, &GitWorktree::git_hash, "h3"},
      {{{"GITLAB_USER_EMAIL", "g@x"}, {"GITHUB_TRIGGERING_ACTOR", "octo"}}, &GitWorktree::user_id, "g@x"},
      {{{"GITHUB_TRIGGERING_ACTOR", "octo"}, {"QUON_USER_EMAIL", "q@x"}}, &GitWorktree::user_id, "octo"},
      {{{"QUON_USER_EMAIL", "q@x"}}, &GitWorktree::user_id, "q@x"},
      {{{"CI_DEFAULT_BRANCH", "trunk"}}, &GitWorktree::master_branch, "trunk"},
      {{{"CI_DEFAULT_BRANCH", "release/2024"}}, &GitWorktree::master_branch, "release/2024"},
      {{{"CI_REPOSITORY_URL", " https://gitlab-ci-token:secret@gitlab.example/g/r.git\n"},
        {"GITHUB_REPOSITORY", "org/repo"}},
       &GitWorktree::project_uri,
       "git@gitlab.example:g/r.git"},
      {{{"GITHUB_REPOSITORY", "org/repo"}}, &GitWorktree::project_uri, "git@github.com:org/repo.git"},
  };
  for (const Case& c : cases) {
    ScopedEnv scoped;
    std::string label;
    for (const auto& [name, value] : c.env) {
      scoped.set(name, value);
      label += name + " ";
    }
    GitWorktree w = GitWorktree::from_dir(repo);
    EXPECT_EQ(w.*c.field, c.expected) << label;
  }
  // Without overrides the repository answers again.
  EXPECT_EQ(GitWorktree::from_dir(repo).branch, "main");
}

TEST(NormalizeGitUrl, Forms) {
  struct Case {
    const char* url;
    const char* normal;
  };
  const Case cases[] = {
      {" https://u@h/g/r.git\n", "git@h:g/r.git"},
      {"https://u:pw@h/g/r.git", "git@h:g/r.git"},
      {"http://h:8080/a/b", "git@h:8080:a/b"},
      {"https://h", "https://h"},
      {"https://u:tok@h", "https://u@h"},
      {"HTTPS://h/a", "HTTPS://h/a"},
      {"HTTPS://u:tok@h/a", "HTTPS://u@h/a"},
      {"ssh://git@h/a.git", "ssh://git@h/a.git"},
      {"ssh://git:tok@h:22/a.git", "ssh://git@h:22/a.git"},
      {"ssh://u:@h/a", "ssh://u@h/a"},
      {"git@h:a.git", "git@h:a.git"},
      {"/srv/git/a.git", "/srv/git/a.git"},
      {"file:///srv/git/a.git", "file:///srv/git/a.git"},
      {"u@h:a.git", "u@h:a.git"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_git_url(c.url), c.normal) << c.url;
}

}  // namespace
}  // namespace quon::infra
