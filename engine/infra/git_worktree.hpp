// The version-control facts that identify a test run.
//
// `GitWorktree` is computed once from a start directory and never refreshed:
// the repository root (nearest directory upward holding ".git"), the branch,
// the commit, who runs the tests, the repository's default branch and the
// project URI (the repository address in its normal form). CI systems supply
// most facts through environment variables, which win over asking git; git
// runs in the root through `get_command_output`; a fixed default ("unknown",
// "master", or empty text for the project URI) stands in when both fail, so
// construction never fails.
//
// | fact          | variables, first set wins                          | git                                  |
// | user_id       | GITLAB_USER_EMAIL GITHUB_TRIGGERING_ACTOR QUON_USER_EMAIL | config --get user.email       |
// | branch        | GIT_BRANCH GITHUB_REF_NAME CI_MERGE_REQUEST_SOURCE_BRANCH_NAME CI_COMMIT_REF_NAME CI_COMMIT_BRANCH | rev-parse --abbrev-ref HEAD |
// | git_hash      | GIT_COMMIT_HASH GITHUB_SHA CI_COMMIT_SHA           | rev-parse HEAD                       |
// | master_branch | CI_DEFAULT_BRANCH                                  | symbolic-ref refs/remotes/origin/HEAD (last segment) |
// | project_uri   | CI_REPOSITORY_URL, GITHUB_REPOSITORY               | remote get-url origin                |
//
// A variable counts as set when present with a valid UTF-8 value (empty
// included); values are used untrimmed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quon::infra {

// The host of the code-hosting service whose CI sets GITHUB_REPOSITORY
// ("owner/repo" becomes "git@github.com:owner/repo.git").
inline constexpr std::string_view GITHUB_HOST = "github.com";

struct GitWorktree {
  std::filesystem::path root;
  std::string branch;
  std::string user_id;
  std::string git_hash;
  std::string master_branch;
  std::string project_uri;

  // Which facts `from_dir` asks for: every one, or only the project URI (a
  // process that joins a run, whose job carries the others; they keep their
  // defaults, "unknown" and "master").
  enum class Facts { All, ProjectUri };

  // Finds the root from `start` upward and computes the facts asked for;
  // never fails.
  static GitWorktree from_dir(const std::filesystem::path& start, Facts facts = Facts::All);
};

// The normal form of a repository address, so that clones of one repository
// over HTTP(S) and over the short SSH form share a project URI:
// - trimmed; text beginning with "git@" stays as it is;
// - "http://" and "https://" addresses (scheme compared case-sensitively)
//   lose their user information and become "git@<host>:<path>" (the port stays
//   in the host, the path keeps or lacks ".git" as given);
// - every other address stays, except that a password in the user
//   information of a "scheme://" address is dropped ("ssh://u:tok@h/r" gives
//   "ssh://u@h/r"), so a token never reaches project URIs, files or logs.
std::string normalize_git_url(std::string_view url);

std::string extract_user_id(const std::filesystem::path& root);
std::string extract_branch(const std::filesystem::path& root);
std::string extract_git_hash(const std::filesystem::path& root);
std::string extract_master_branch(const std::filesystem::path& root);
std::string extract_project_uri(const std::filesystem::path& root);

}  // namespace quon::infra
