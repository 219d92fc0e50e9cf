#include "env/env_home.hpp"

#include <gtest/gtest.h>

#include "env/testing/fixtures.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::env {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(EnvFile, ParsesLinesByTheFileRules) {
  struct Case {
    const char* text;
    EnvMap keys;
  };
  const Case cases[] = {
      {"A=b=c\n", {{"A", "b=c"}}},                  // further '=' belong to the value
      {"  # note\n", {}},                           // no '=': ignored
      {"# A=B\n", {{"# A", "B"}}},                  // no comment syntax
      {"Q=\"quoted\"\n", {{"Q", "\"quoted\""}}},    // quotes kept
      {"  K  =  v w \t\r\n", {{"K", "v w"}}},       // trimmed, CRLF
      {"K=1\nK=2\n", {{"K", "2"}}},                 // last wins
      {"=v\nE=\n", {{"", "v"}, {"E", ""}}},         // empty key and value count
      {"K=\xE3\x80\x80v\xC2\xA0\n", {{"K", "v"}}},  // Unicode white space trimmed
      {"A=1\r\nB=2", {{"A", "1"}, {"B", "2"}}},     // no final line break
      {"A=x\r", {{"A", "x"}}},                      // a lone final '\r' is trimmed
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_text(c.text), c.keys) << c.text;
}

TEST(EnvFile, UnreadableOrInvalidFilesReadAsEmpty) {
  TempDir dir;
  EXPECT_TRUE(read_env_file(dir / "missing.env").empty());
  EXPECT_TRUE(read_env_file(dir.path()).empty());  // a directory
  write_file(dir / "bad.env", "A=1\nB=\xFF\n");
  EXPECT_TRUE(read_env_file(dir / "bad.env").empty());
  write_file(dir / "good.env", "A=1\n");
  EXPECT_EQ(read_env_file(dir / "good.env"), (EnvMap{{"A", "1"}}));
}

class EnvHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.unset("QUON_HOME");
  }
  fs::path root() const { return home_ / ".quon"; }
  TempDir home_;
  ScopedEnv env_;
};

TEST_F(EnvHomeTest, HomeFollowsQuonHomeThenDefaultEnvThenRun) {
  EXPECT_EQ(*envs_root(), root());
  EXPECT_EQ(*current_env_id(), std::nullopt);
  EXPECT_EQ(*get_env_home(), root() / "run.env");

  write_file(root() / "default.env", "ENV=staging\n");
  EXPECT_EQ(*current_env_id(), "staging");
  EXPECT_EQ(*get_env_home(), root() / "staging.env");
  EXPECT_EQ(*get_env_home_for("local"), root() / "local.env");

  env_.set("QUON_HOME", "/somewhere/else");
  EXPECT_EQ(*get_env_home(), fs::path("/somewhere/else"));
  env_.unset("QUON_HOME");

  write_file(root() / "default.env", "ENV=\n");  // present and empty
  EXPECT_EQ(*current_env_id(), "");
  EXPECT_EQ(*get_env_home(), root() / ".env");

  write_file(root() / "default.env", "OTHER=x\n");
  EXPECT_EQ(*current_env_id(), std::nullopt);
  EXPECT_FALSE(fs::exists(root() / "run.env"));  // nothing is created
}

TEST_F(EnvHomeTest, IdsThatLeaveTheRootAreRefused) {
  for (const char* id : {"../x", "a/b", "..", "a..b", "/abs"}) {
    auto home = get_env_home_for(id);
    ASSERT_FALSE(home) << id;
    EXPECT_EQ(home.error().kind(), infra::ErrorKind::InvalidInput);
    EXPECT_NE(home.error().message().find(id), std::string::npos);
  }
  write_file(root() / "default.env", "ENV=../../etc\n");
  EXPECT_FALSE(get_env_home());
  EXPECT_OK(get_env_home_for(".hidden"));
}

TEST_F(EnvHomeTest, HomeFallsBackToTheUserDatabase) {
  env_.unset("HOME");
  auto root = envs_root();
  // The user database of a test machine normally knows the user; when it
  // does not, the error names both variables.
  if (root) {
    EXPECT_EQ(root->filename(), ".quon");
  } else {
    EXPECT_EQ(root.error().message(), "Cannot determine home directory: set HOME or QUON_HOME");
  }
}

}  // namespace
}  // namespace quon::env
