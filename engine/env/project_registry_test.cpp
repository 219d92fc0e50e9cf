/*
 * Exercises the registry at two levels: the format tests turn maps into text and back without
 * touching files, and the fixture tests run reading, recording and updating below a temporary
 * HOME. Since recording returns nothing, its failures are observed through captured log messages,
 * and inode numbers show whether the file was replaced. The last test forks two writers to check
 * that the lock works between processes.
 */
#include "env/project_registry.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "env/testing/fixtures.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::env {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Adds quotes but no escapes, so it suits only text without quotes, backslashes or control
// characters.
std::string json_str(std::string_view s) { return "\"" + std::string(s) + "\""; }

TEST(ProjectRegistryFormat, RendersTheFileLayout) {
  ProjectRegistry empty;
  EXPECT_EQ(*empty.to_json(), "{\n  \"by_uri\": {}\n}");

  ProjectRegistry one;
  one.by_uri["git@example.com:org/repo.git"] = "/home/me/repo";
  EXPECT_EQ(*one.to_json(), "{\n  \"by_uri\": {\n    \"git@example.com:org/repo.git\": \"/home/me/repo\"\n  }\n}");

  // JSON escapes for quotes, reverse solidus and control characters; other
  // characters as UTF-8.
  ProjectRegistry odd;
  odd.by_uri["u\"q\\b"] = "/d/\t\n\x01/\xC3\xA9/\x7F";
  EXPECT_EQ(*odd.to_json(), "{\n  \"by_uri\": {\n    \"u\\\"q\\\\b\": \"/d/\\t\\n\\u0001/\xC3\xA9/\x7F\"\n  }\n}");

  ProjectRegistry two;
  two.by_uri["a"] = "/a";
  two.by_uri["b"] = "/b";
  std::string text = *two.to_json();
  // The map is unordered, so either order of the two entries is correct.
  EXPECT_TRUE(text == "{\n  \"by_uri\": {\n    \"a\": \"/a\",\n    \"b\": \"/b\"\n  }\n}" ||
              text == "{\n  \"by_uri\": {\n    \"b\": \"/b\",\n    \"a\": \"/a\"\n  }\n}")
      << text;
  EXPECT_EQ(ProjectRegistry::from_json(text)->by_uri, two.by_uri);
  EXPECT_EQ(ProjectRegistry::from_json(*odd.to_json())->by_uri, odd.by_uri);

  ProjectRegistry bad;
  // The byte 0xFF never occurs in valid UTF-8.
  bad.by_uri["u"] = "/d/\xFF";
  auto r = bad.to_json();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "path contains invalid UTF-8 characters");
}

TEST(ProjectRegistryFormat, Parses) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> entries;
    std::string error;  // start of the error text; empty: parses
  };
  // The third case shows that a nested "by_uri" is not a duplicate. A repeated project URI takes
  // its last value, but a repeated top-level "by_uri" fails even though the second one is empty.
  // "not json" fails at column 2 because its "n" could still begin `null`.
  const Case cases[] = {
      {R"({"by_uri": {"u": "/d", "v": "/e"}})", {{"u", "/d"}, {"v", "/e"}}, ""},
      {R"({})", {}, ""},
      {R"({"other": [1, {"by_uri": 2}], "by_uri": {"u": "/d"}})", {{"u", "/d"}}, ""},
      {R"({"by_uri": {"u": "/d", "u": "/e"}})", {{"u", "/e"}}, ""},
      {R"({"by_uri": {"u": "/d"}, "by_uri": {}})", {}, "duplicate field `by_uri`"},
      {"not json", {}, "parse error at line 1, column 2"},
      {R"({"by_uri": {"u": "/d"})", {}, "parse error"},
      {R"([])", {}, "invalid type: array"},
      {R"({"by_uri": null})", {}, "invalid type: null"},
      {R"({"by_uri": {"u": 3}})", {}, "invalid type: number for project u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ProjectRegistry::from_json(c.text);
    if (c.error.empty()) {
      ASSERT_OK(r);
      // Copied into an ordered map so that it has the same type as the expected entries.
      std::map<std::string, std::string> got(r->by_uri.begin(), r->by_uri.end());
      EXPECT_EQ(got, c.entries);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), infra::ErrorKind::InvalidData);
      // Only the start is compared, which leaves the rest of the parser's wording free to vary.
      EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
    }
  }
}

// Gives each test its own home directory, so the registry starts out missing and the user's real
// one is not touched.
class ProjectRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", tmp_.path().string());
    registry_ = tmp_ / ".quon" / "projects.json";
  }

  // A project directory whose configuration file carries `uri`.
  fs::path project(std::string_view name, std::string_view uri) {
    fs::path dir = tmp_ / "projects" / name;
    // The quotes keep an empty `uri` an empty string; unquoted, YAML would read it as null.
    write_file(dir / ".quon" / "config.yaml", fmt::format("project:\n  uri: \"{}\"\n", uri));
    return dir;
  }

  // Replacing a file by rename gives the path another inode, so an unchanged number means that no
  // write took place.
  ino_t inode(const fs::path& p) {
    struct stat st{};
    // ASSERT_EQ cannot be used here, since it returns without a value and this function must
    // return one.
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
  }

  ScopedEnv env_;
  TempDir tmp_;
  fs::path registry_;
};

TEST_F(ProjectRegistryTest, RecordsIntoANewFileByteForByte) {
  fs::path d = project("a", "u/a");
  EXPECT_TRUE(read_registry().by_uri.empty());  // no file: empty, silently
  record_project("u/a", d);
  EXPECT_EQ(read_text(registry_), "{\n  \"by_uri\": {\n    \"u/a\": " + json_str(d.string()) + "\n  }\n}");
  EXPECT_EQ(read_registry().by_uri.at("u/a"), d.string());
  // No temporary file is left beside it.
  std::vector<std::string> names;
  // Directory iteration has no fixed order, hence the sort before comparing. The lock file is
  // expected to remain, because updates never delete it.
  for (const auto& e : fs::directory_iterator(tmp_ / ".quon")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"projects.json", "projects.json.lock"}));
}

TEST_F(ProjectRegistryTest, SameEntryWritesNothingNewDirectoryReplacesIt) {
  fs::path a = project("a", "u/a");
  fs::path b = project("b", "u/b");
  record_project("u/a", a);
  record_project("u/b", b);
  const ino_t before = inode(registry_);

  record_project("u/a", a);
  EXPECT_EQ(inode(registry_), before);                          // not replaced
  // Called directly because record_project would return at its own unlocked check and never reach
  // this one. The comparison passes only for a successful result holding false, not for an error.
  EXPECT_EQ(update_registry_file(registry_, "u/a", a), false);  // the locked check agrees
  EXPECT_EQ(inode(registry_), before);

  // The same URI now comes from another directory: its entry is replaced, the count stays at two
  // and the other project is kept.
  fs::path moved = project("a-moved", "u/a");
  record_project("u/a", moved);
  auto reg = read_registry();
  EXPECT_EQ(reg.by_uri.size(), 2u);
  EXPECT_EQ(reg.by_uri.at("u/a"), moved.string());
  EXPECT_EQ(reg.by_uri.at("u/b"), b.string());
}

// Each call stops at a different condition: an empty URI in the configuration, no configuration
// file, and an empty URI argument despite a complete configuration. None of them reaches the
// update, so there is neither a file nor a warning.
TEST_F(ProjectRegistryTest, ProjectsWithoutAUriInTheirFileAreNotRecorded) {
  fs::path no_uri = project("n", "");
  fs::path no_file = tmp_ / "projects" / "none";
  fs::create_directories(no_file);
  log::Capture cap(log::WARNING);
  record_project("u/n", no_uri);
  record_project("u/none", no_file);
  record_project("", project("e", "u/e"));
  EXPECT_FALSE(fs::exists(registry_));
  EXPECT_TRUE(cap.messages().empty());
}

TEST_F(ProjectRegistryTest, EmptyFileCountsAsEmpty) {
  write_file(registry_, "");
  EXPECT_TRUE(read_registry().by_uri.empty());
  fs::path d = project("a", "u/a");
  record_project("u/a", d);
  EXPECT_EQ(read_text(registry_), "{\n  \"by_uri\": {\n    \"u/a\": " + json_str(d.string()) + "\n  }\n}");
}

TEST_F(ProjectRegistryTest, CorruptRegistryIsNeverOverwritten) {
  // Both closing braces are missing, as in a file cut off part way.
  const std::string corrupt = "{\"by_uri\": {\"u/x\": \"/x\"";
  write_file(registry_, corrupt);
  log::Capture cap(log::WARNING);

  EXPECT_TRUE(read_registry().by_uri.empty());
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_TRUE(
      cap.messages()[0].starts_with(fmt::format("project registry at {} is corrupt, ignoring: ", registry_.string())));

  record_project("u/a", project("a", "u/a"));
  EXPECT_EQ(read_text(registry_), corrupt);
  // Recording warns twice here, first from its unlocked read and then from the refused update, so
  // the last event is the one to check.
  auto events = cap.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().level, log::WARNING);
  EXPECT_EQ(events.back().target, "quon_env::project_registry");
  EXPECT_TRUE(events.back().message.starts_with(fmt::format(
      "could not update project registry for u/a: project registry at {} is corrupt: ", registry_.string())))
      << events.back().message;
}

TEST_F(ProjectRegistryTest, UpdateFailuresAreWarningsOnly) {
  // The environments root is a file: nothing can be created below it.
  write_file(tmp_ / ".quon", "not a directory");
  log::Capture cap(log::WARNING);
  record_project("u/a", project("a", "u/a"));
  // Exactly one warning is expected: the unlocked read treats the unreadable path as empty without
  // a message, and only the update reports.
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_TRUE(cap.messages()[0].starts_with("could not update project registry for u/a: ")) << cap.messages()[0];

  // By the time serialising fails, the directory and the lock file already exist, so the check
  // below looks only for the registry itself.
  auto r = update_registry_file(tmp_ / "reg" / "projects.json", "u/a", "/d/\xFF");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "serialize registry: path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(tmp_ / "reg" / "projects.json"));
}

// Two processes that record different projects at the same time both keep
// their entries: the update holds a lock on a file that no rename replaces.
TEST_F(ProjectRegistryTest, ConcurrentProcessesKeepEveryEntry) {
  constexpr int PER_PROCESS = 25;
  // The project directories are all made before forking, so the children spend their time
  // competing for the registry.
  std::vector<std::pair<std::string, fs::path>> jobs[2];
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < PER_PROCESS; ++i) {
      std::string uri = fmt::format("u/p{}/{}", p, i);
      jobs[p].emplace_back(uri, project(fmt::format("p{}-{}", p, i), uri));
    }

  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    pids[p] = ::fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      ::close(gate[1]);
      // Nothing is ever written to the pipe. The read returns 0 once every copy of the write end
      // is closed, which is why each child must first close the copy it inherited.
      char c;
      // Both start when the parent closes the gate.
      while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
      // The child then leaves through _exit, which runs no destructors and keeps it out of the
      // rest of the test.
      for (const auto& [uri, dir] : jobs[p]) record_project(uri, dir);
      ::_exit(0);
    }
  }
  ::close(gate[0]);
  ::close(gate[1]);
  // Both children must have finished before the registry is read.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  auto reg = read_registry();
  // The 2 * 25 = 50 URIs are all distinct, so a smaller count means that one writer overwrote the
  // other's entry.
  EXPECT_EQ(reg.by_uri.size(), 2u * PER_PROCESS);
  for (const auto& list : jobs)
    for (const auto& [uri, dir] : list) {
      auto it = reg.by_uri.find(uri);
      ASSERT_NE(it, reg.by_uri.end()) << uri << " was lost";
      EXPECT_EQ(it->second, dir.string());
    }
}

}  // namespace
}  // namespace quon::env
