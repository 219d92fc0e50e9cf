/*
 * Gathers the facts that identify a git checkout: root, branch, user, commit, main branch and
 * project address. from_dir climbs from the start directory to the nearest one holding .git, then
 * calls the extract functions on that root. Each of them asks environment variables first, among
 * them those that CI systems set, and runs git only when they give nothing. A failed lookup yields
 * a fixed word or an empty address instead of an error, so a GitWorktree always comes back filled
 * as far as possible.
 */
#include "infra/git_worktree.hpp"

#include <cstdlib>
#include <future>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "infra/command.hpp"
#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"

namespace quon::infra {
namespace {

constexpr std::string_view GIT_WORKTREE_LOG_TARGET = "quon_infra::git_worktree";

// A value that is not valid UTF-8 counts as unset, so the lookup moves on to the next name or to
// git.
std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The order of the names is their priority.
std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (auto v = env_var(n)) return v;
  return std::nullopt;
}

std::string git_or(const std::filesystem::path& root, std::initializer_list<std::string_view> args,
                   std::string_view fallback) {
  // A git that cannot start and one that exits with a failure end alike: the error is dropped and
  // the fallback returned.
  auto out = get_command_output("git", args, root);
  return out ? std::move(*out) : std::string(fallback);
}

// Drops ":password" from the user information of `authority`.
std::string strip_password(std::string_view authority) {
  // The last '@' ends the user information and the first ':' in it starts the password, so a
  // password may contain either character. "bob:p@s:s@host:80" becomes "bob@host:80"; the port
  // lies after the '@' and stays.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(authority);
  std::string_view user = authority.substr(0, at);
  size_t colon = user.find(':');
  if (colon == std::string_view::npos) return std::string(authority);
  return fmt::format("{}{}", user.substr(0, colon), authority.substr(at));
}

}  // namespace

// Brings the spellings of one remote to a common form. An http or https address with user
// "bob:pw", host "h" and path "team/app.git" becomes "git@h:team/app.git", which drops the user
// and password altogether. Text that starts with "git@" or has no scheme is only trimmed, and
// other schemes keep their form but lose the password.
std::string normalize_git_url(std::string_view url) {
  std::string_view s = trim_unicode_whitespace(url);
  if (s.starts_with("git@")) return std::string(s);
  size_t sep = s.find("://");
  if (sep == std::string_view::npos) return std::string(s);
  std::string_view scheme = s.substr(0, sep);
  std::string_view rest = s.substr(sep + 3);
  if (scheme == "http" || scheme == "https") {
    std::string_view no_user = rest;
    if (size_t at = no_user.rfind('@'); at != std::string_view::npos) no_user = no_user.substr(at + 1);
    size_t slash = no_user.find('/');
    if (slash != std::string_view::npos)
      return fmt::format("git@{}:{}", no_user.substr(0, slash), no_user.substr(slash + 1));
    // No path: the address stays, only without a password.
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // Without a slash, substr(0, npos) above takes all of `rest`, but substr(npos) would throw, so
  // the empty path is a case of its own.
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  return fmt::format("{}://{}{}", scheme, strip_password(authority), path);
}

std::string extract_user_id(const std::filesystem::path& root) {
  if (auto v = first_env({"GITLAB_USER_EMAIL", "GITHUB_TRIGGERING_ACTOR", "QUON_USER_EMAIL"})) return *v;
  // git config --get exits with a failure when the key is not set, which leads to "unknown".
  return git_or(root, {"config", "--get", "user.email"}, "unknown");
}

std::string extract_branch(const std::filesystem::path& root) {
  if (auto v = first_env({"GIT_BRANCH", "GITHUB_REF_NAME", "CI_MERGE_REQUEST_SOURCE_BRANCH_NAME", "CI_COMMIT_REF_NAME",
                          "CI_COMMIT_BRANCH"}))
    return *v;
  // On a detached checkout, common in CI jobs, git succeeds and prints just "HEAD"; the variables
  // above can still give the real name.
  return git_or(root, {"rev-parse", "--abbrev-ref", "HEAD"}, "unknown");
}

std::string extract_git_hash(const std::filesystem::path& root) {
  if (auto v = first_env({"GIT_COMMIT_HASH", "GITHUB_SHA", "CI_COMMIT_SHA"})) return *v;
  return git_or(root, {"rev-parse", "HEAD"}, "unknown");
}

std::string extract_master_branch(const std::filesystem::path& root) {
  if (auto v = env_var("CI_DEFAULT_BRANCH")) return *v;
  // -q: a clone without origin/HEAD, or with a plain ref there, is common
  // and falls back quietly instead of logging git's complaint on every run.
  auto out = get_command_output("git", {"symbolic-ref", "-q", "refs/remotes/origin/HEAD"}, root);
  if (!out) return "master";
  size_t slash = out->rfind('/');
  if (slash == std::string::npos) return "master";
  return out->substr(slash + 1);
}

std::string extract_project_uri(const std::filesystem::path& root) {
  // The variable may hold an access token as the password, so it goes through normalize_git_url
  // like any remote address.
  if (auto v = env_var("CI_REPOSITORY_URL")) return normalize_git_url(*v);
  if (auto v = env_var("GITHUB_REPOSITORY")) return fmt::format("git@{}:{}.git", GITHUB_HOST, *v);
  auto out = get_command_output("git", {"remote", "get-url", "origin"}, root);
  if (out) return normalize_git_url(*out);
  QUON_LOG_WARN(GIT_WORKTREE_LOG_TARGET, "Cannot identify project URI at {}: git remote get-url origin failed: {}",
                root.string(), out.error().to_string());
  // Unlike the other facts, a missing address is empty and logged as a warning.
  return {};
}

namespace {

// `f` on a thread of its own, or on the caller's thread when get() is
// called if no thread can be made.
template <class F>
std::future<std::string> beside(F f) {
  // With launch::async, a thread that cannot be started is reported as system_error. f was passed
  // by copy, so it is still intact for the deferred attempt.
  try {
    return std::async(std::launch::async, f);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, f);
  }
}

}  // namespace

GitWorktree GitWorktree::from_dir(const std::filesystem::path& start, Facts facts) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::canonical(start, ec);
  // A path that cannot be resolved, for example one that does not exist, is used as given.
  if (ec) base = start;
  std::filesystem::path root = base;
  for (std::filesystem::path dir = base;;) {
    std::error_code exists_ec;
    // .git may be a directory or, in linked worktrees and submodules, a file; exists accepts both.
    // With the error code overload an unreadable directory counts as having none instead of
    // throwing.
    if (std::filesystem::exists(dir / ".git", exists_ec)) {
      root = dir;
      break;
    }
    std::filesystem::path parent = dir.parent_path();
    // The parent of "/" is "/" itself, and a relative path runs out to an empty one; either ends
    // the climb, and root stays at the start directory.
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
  GitWorktree w;
  w.root = root;
  // Here at most one git process runs. The other fields get the same words that a failed lookup
  // would give.
  if (facts == Facts::ProjectUri) {
    w.branch = w.user_id = w.git_hash = "unknown";
    w.master_branch = "master";
    w.project_uri = extract_project_uri(root);
    return w;
  }
  // Each fact may wait on a git process of its own: they run side by side
  // (the threads end before this returns).
  auto user_id = beside([&] { return extract_user_id(root); });
  // The lambdas refer to the local root. A future from std::async waits for its thread when
  // destroyed, and these are destroyed before root, so the reference holds even if an exception
  // leaves early.
  auto branch = beside([&] { return extract_branch(root); });
  auto git_hash = beside([&] { return extract_git_hash(root); });
  auto master_branch = beside([&] { return extract_master_branch(root); });
  // Runs on the calling thread while the others work; a lookup that was deferred runs only at its
  // get() below.
  w.project_uri = extract_project_uri(root);
  w.user_id = user_id.get();
  w.branch = branch.get();
  w.git_hash = git_hash.get();
  w.master_branch = master_branch.get();
  return w;
}

}  // namespace quon::infra
