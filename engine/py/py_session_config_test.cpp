/*
 * Checks the text and files that saving a session configuration produces. One sample record is
 * saved into a temporary project and compared byte for byte with golden files, while `venv_json`
 * is also called alone for empty lists. The failure test breaks first the JSON step, then the
 * `.gitignore` step, so it follows the order in which `save` works.
 */
#include "py/py_session_config.hpp"

#include <gtest/gtest.h>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "py/testing/py_fixture.hpp"

namespace quon::py {
namespace {

namespace fs = std::filesystem;
using quon::testing::read_text;
using quon::testing::source_dir;
using testing::PyProject;

PyVenv sample_venv() {
  PyVenv v;
  v.dir = "/home/dev/app/.venv";
  // The last entry makes the writer pass a two-byte é through unchanged and escape the quotes as
  // \".
  v.last_import_dirs = {"/home/dev/app", "/usr/lib/python312.zip", "/home/dev/app/.venv/lib/python3.12/site-packages",
                        "/home/dev/caf\xc3\xa9 \"q\""};
  v.python_version = {3, 12, 1};
  v.bin_exts = {"cpython-312-x86_64-linux-gnu.so", "abi3.so", "so"};
  return v;
}

TEST(SessionConfigTest, SaveWritesGoldenFiles) {
  PyProject p;
  PySessionConfig cfg = p.config({});
  cfg.venv = sample_venv();
  log::Capture logs(log::INFO);
  ASSERT_OK(cfg.save());
  const fs::path golden = source_dir() / "engine/py/testdata";
  EXPECT_EQ(read_text(p.root() / ".quon/venv.json"), read_text(golden / "venv.golden.json"));
  EXPECT_EQ(read_text(p.root() / ".quon/.gitignore"), read_text(golden / "gitignore.golden"));
  // "/venv.json\n" is 11 bytes and "/.gitignore\n" is 12.
  EXPECT_EQ(read_text(p.root() / ".quon/.gitignore").size(), 23u);
  EXPECT_TRUE(logs.contains("Saved venv: " + (p.root() / ".quon/venv.json").native()));
  // Saving again replaces the file whole.
  cfg.venv.last_import_dirs.clear();
  ASSERT_OK(cfg.save());
  EXPECT_NE(read_text(p.root() / ".quon/venv.json").find("\"last_import_dirs\": [],\n"), std::string::npos);
}

TEST(SessionConfigTest, EmptyListsAreWrittenInline) {
  PyVenv v;
  v.dir = "/v";
  auto text = venv_json(v);
  ASSERT_OK(text);
  EXPECT_EQ(*text,
            "{\n  \"dir\": \"/v\",\n  \"last_import_dirs\": [],\n  \"python_version\": [\n    0,\n    0,\n    0\n  ],\n"
            "  \"bin_exts\": []\n}");
}

TEST(SessionConfigTest, FailuresAreReported) {
  PyProject p;
  PySessionConfig cfg = p.config({});
  // The byte 0xff never occurs in valid UTF-8. The text is built before any write, so venv.json
  // must not exist afterwards.
  cfg.venv.last_import_dirs = {"/bad/\xff"};
  auto r = cfg.save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Failed to write venv.json: path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(p.root() / ".quon/venv.json"));

  cfg.venv.last_import_dirs.clear();
  // A non-empty directory takes the file's name, so replacing it fails after venv.json has been
  // written.
  fs::create_directories(p.root() / ".quon/.gitignore/blocked");
  r = cfg.save();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Failed to write .gitignore: ")) << r.error().to_string();
}

}  // namespace
}  // namespace quon::py
