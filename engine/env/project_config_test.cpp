/*
 * Checks reading and saving of the project file against real files in a temporary directory. The
 * fixture gives each test its own root, and the tests write a starting file, call the public
 * functions and compare the resulting text, error or log events. Whole texts are compared in
 * several places, so a change in the YAML layout shows up here as well as a change in the
 * settings.
 */
#include "env/project_config.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "infra/testing/support.hpp"

namespace quon::env {
namespace {

namespace fs = std::filesystem;

// Identifies the file itself and not its content: replacing a file through atomic_write gives it
// another inode, even if the text is the same.
ino_t inode(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

class ProjectConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs apart. The directory is removed first
    // in case an earlier process with the same id left one behind.
    root_ = fs::temp_directory_path() / ("quon-project-config-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path file() const { return root_ / ".quon" / "config.yaml"; }
  void write_file(std::string_view text) {
    fs::create_directories(file().parent_path());
    quon::testing::write_file(file(), text);
  }

  fs::path root_;
};

TEST_F(ProjectConfigTest, NewFileHoldsEveryKeyBelowItsHelp) {
  QuonConfig c;
  c.project.uri = "git@example.com:team/app.git";
  log::Capture logs;
  ASSERT_OK(save_project_config(root_, c));
  // Without the variable, the path to the expected text is relative to the working directory, two
  // levels below the source root.
  const char* src = std::getenv("QUON_SOURCE_DIR");
  const fs::path golden = fs::path(src ? src : "../..") / "engine/env/testdata/default_project_config.yaml";
  EXPECT_EQ(quon::testing::read_text(file()), quon::testing::read_text(golden));
  EXPECT_TRUE(logs.contains("Saved config: " + file().string()));
  // Reading the file back shows that the help comments do not disturb the values.
  auto back = read_quon_config(file());
  ASSERT_OK(back);
  EXPECT_EQ(*back, c);
}

TEST_F(ProjectConfigTest, DisablePythonIsWrittenOnlyWhenSet) {
  QuonConfig c;
  c.project.disable_python = true;
  auto text = new_project_config_text(c);
  ASSERT_OK(text);
  // The exact text matters: `disable_python` follows `timezone` directly because it has no help,
  // and the next field begins with a blank line and its comment. With the default false the key is
  // left out, as the last check shows.
  EXPECT_NE(text->find("  timezone: America/Denver\n  disable_python: true\n\n  # Detect new overridden methods."),
            std::string::npos)
      << *text;
  EXPECT_EQ(new_project_config_text(QuonConfig{})->find("disable_python"), std::string::npos);
}

TEST_F(ProjectConfigTest, Reading) {
  struct Case {
    std::string text;
    ProjectConfig expected;
  };
  ProjectConfig defaults;
  // An explicit null is not the same as an absent key. Both fields default to true, but a null
  // reads as false.
  ProjectConfig nulls = defaults;
  nulls.capture_terminal = false;
  nulls.tiny_tests = false;
  // Scalars are converted to the field's type: the number 3 becomes the string "3", true becomes
  // "true" for a string field, and Yes becomes true for a bool. The unknown keys in that text are
  // skipped.
  ProjectConfig converted = defaults;
  converted.timezone = "3";
  converted.uri = "true";
  converted.always_coverage = true;
  const Case cases[] = {
      {"project:\n", defaults},
      {"", ProjectConfig{}},  // fails below: missing project
      {"project:\n  capture_terminal:\n  tiny_tests: ~\n", nulls},
      {"project:\n  timezone: 3\n  uri: true\n  always_coverage: Yes\n  unknown: [1]\nother: x\n", converted},
  };
  for (const Case& c : cases) {
    write_file(c.text);
    auto r = read_quon_config(file());
    // An empty file lacks `project` and fails, although "project:" with no value is accepted in
    // the first case.
    if (c.text.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), file().string() + ": Serialization error: missing field `project`");
      continue;
    }
    ASSERT_OK(r) << c.text;
    EXPECT_EQ(r->project, c.expected) << c.text;
  }
  write_file("project:\n  uri: a\n  uri: b\n");
  EXPECT_EQ(read_quon_config(file()).error().to_string(),
            file().string() + ": Serialization error: duplicate field `uri`");
  write_file("project:\n  tiny_tests: [1]\n");
  EXPECT_EQ(read_quon_config(file()).error().to_string(), file().string() + ": Invalid value: expected bool");
}

TEST_F(ProjectConfigTest, SaveKeepsTheUsersFile) {
  const std::string users =
      "# our project\n"
      "project:\n"
      "  uri: \"\"  # filled in by the tool\n"
      "  capture_terminal: off\n"
      "  # for the nightly job\n"
      "  nightly: {{ env \"NIGHTLY\" }}\n"
      "tooling:\n"
      "  lint: strict\n";
  write_file(users);
  auto read = read_quon_config(file());
  ASSERT_OK(read);
  // Starting from the values just read makes `uri` the only setting that differs from the file.
  QuonConfig c = *read;
  c.project.uri = "git@example.com:team/app.git";
  ASSERT_OK(save_project_config(root_, c));
  // The comments, the template line and the `tooling` section stay, and missing settings are
  // appended at the end of `project` without help comments. Rendering does adjust the layout:
  // `off` gains quotes, a blank line appears before the inner comment and the final newline goes.
  // The check below shows that the quoted "off" still reads as false.
  EXPECT_EQ(quon::testing::read_text(file()),
            "# our project\n"
            "project:\n"
            "  uri: \"git@example.com:team/app.git\"  # filled in by the tool\n"
            "  capture_terminal: \"off\"\n"
            "\n"
            "  # for the nightly job\n"
            "  nightly: {{ env \"NIGHTLY\" }}\n"
            "  timezone: America/Denver\n"
            "  detect_new_overrides: false\n"
            "  hires_registry_tracking: true\n"
            "  collect_caches: true\n"
            "  distributed_coverage: true\n"
            "  collect_dynamic_imports: true\n"
            "  tiny_tests: true\n"
            "  always_coverage: false\n"
            "  public_url: \"\"\n"
            "tooling:\n"
            "  lint: strict");
  EXPECT_EQ(*read_quon_config(file()), c);

  // Nothing changed: the file is not replaced.
  const ino_t before = inode(file());
  // Created after the first save, so that save's "Saved config" message is not captured.
  log::Capture logs;
  ASSERT_OK(save_project_config(root_, c));
  EXPECT_EQ(inode(file()), before);
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(ProjectConfigTest, BrokenFileIsNeverOverwritten) {
  const std::string broken = "project:\n  uri: a\n   bad: [\n";
  write_file(broken);
  auto r = save_project_config(root_, QuonConfig{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Failed to write config.yaml: " + file().string() + ": "))
      << r.error().to_string();
  // The text must match exactly, since a save that cannot parse the file has no way to keep the
  // user's content.
  EXPECT_EQ(quon::testing::read_text(file()), broken);
}

// A directory is not a regular file, so the save treats the path as new and fails only in
// atomic_write. The final count of 1 shows that no temporary file is left beside it.
TEST_F(ProjectConfigTest, ConfigPathThatIsADirectoryOnlyWarns) {
  fs::create_directories(file());
  log::Capture logs;
  ASSERT_OK(save_project_config(root_, QuonConfig{}));
  EXPECT_TRUE(fs::is_directory(file()));
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].level, log::WARNING);
  EXPECT_TRUE(logs.events()[0].message.starts_with("Failed to write config file: ")) << logs.events()[0].message;
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ProjectConfigTest, QuonDirectoryThatCannotBeCreatedFailsTheSave) {
  // A regular file named `.quon` prevents the directory from being made. Unlike a failed
  // replacement, this is returned as an error.
  quon::testing::write_file(root_ / ".quon", "a file in the way");
  auto r = save_project_config(root_, QuonConfig{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Failed to create .quon directory: ")) << r.error().to_string();
}

}  // namespace
}  // namespace quon::env
