/*
 * Runs the compile check against the real CPython interpreters found under .venv. The first test
 * compares a table of sources with the verdict each version should give, the second crosses a
 * batch boundary under a hostile environment, and the third covers interpreters that fail. The
 * first two write their sources to a temporary directory and are skipped when no interpreter is
 * found. Verdicts are matched by position, so the order of the file list has to follow the order
 * of the expectations.
 */
#include "py/compile_check.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "infra/testing/assert_ok.hpp"
#include "infra/testing/support.hpp"

namespace quon::py {
namespace {

namespace fs = std::filesystem;

// One source and the verdict expected for it. A version at or above `first_minor` is held to
// `refusal`, an older one to `before`; whichever is chosen, an empty text means that the file
// compiles.
struct Case {
  const char* name;
  // A std::string and not a C string, because the null byte case has a zero inside its 7 bytes and
  // would otherwise end there.
  std::string source;
  // The start of the refusal, empty where the file compiles; from
  // `first_minor` on (before it: `before`).
  const char* refusal;
  // 10 is the lowest minor that interpreters() looks for, so `before` has no effect unless a case
  // raises this.
  int first_minor = 10;
  const char* before = "";
  bool warns = false;  // compiles with a warning
};

// Each source parses; the ones with a refusal are refused by the
// interpreter's compiler (or its reading of the bytes).
const std::vector<Case> CASES = {
    {"plain", "def f(v):\n    return v * 2\n", ""},
    {"nonlocal", "def f(v):\n    nonlocal w\n    return v\n", "SyntaxError: no binding for nonlocal 'w' found"},
    {"break", "def f(v):\n    if v:\n        break\n", "SyntaxError: 'break' outside loop"},
    {"continue", "def f(v):\n    continue\n", "SyntaxError: 'continue' not properly in loop"},
    {"return", "return 1\n", "SyntaxError: 'return' outside function"},
    {"await", "def f(v):\n    await v\n", "SyntaxError: 'await' outside async function"},
    {"parameter and global", "def f(v):\n    global v\n", "SyntaxError: name 'v' is parameter and global"},
    {"global after use", "def f():\n    g = 1\n    global g\n",
     "SyntaxError: name 'g' is assigned to before global declaration"},
    {"star import", "def f():\n    from os import *\n", "SyntaxError: import * only allowed at module level"},
    {"duplicate argument", "def f(a, a):\n    pass\n", "SyntaxError: duplicate argument 'a' in function definition"},
    {"yield in comprehension", "def f(y):\n    return [(yield x) for x in y]\n",
     "SyntaxError: 'yield' inside list comprehension"},
    {"async comprehension in a comprehension", "async def f(y, w):\n    return [[x async for x in y] for z in w]\n", "",
     11, "SyntaxError: asynchronous comprehension outside of an asynchronous function"},
    // A warning is no refusal: the import goes on.
    {"invalid escape", "def f():\n    return '\\d'\n", "", 10, "", true},
    // The bytes are decoded as the import system decodes them.
    {"latin-1 with its declaration", "# -*- coding: latin-1 -*-\nx = '\xe9'\n", ""},
    {"latin-1 without a declaration", "x = '\xe9'\n", "SyntaxError: (unicode error)"},
    {"null byte", std::string("x = 1\0\n", 7), "SyntaxError: source code string cannot contain null bytes", 11,
     "ValueError: source code string cannot contain null bytes"},
};

// Returns the minor version and path of each interpreter that exists, from 3.10 up to 3.13, so
// front() is the oldest one present. The version is taken from the directory name; the interpreter
// is not asked.
std::vector<std::pair<int, fs::path>> interpreters() {
  std::vector<std::pair<int, fs::path>> out;
  for (int minor = 10; minor <= 13; ++minor) {
    fs::path p = quon::testing::source_dir() / ".venv" / ("py3." + std::to_string(minor)) / "bin" / "python";
    if (fs::exists(p)) out.emplace_back(minor, p);
  }
  return out;
}

// Every interpreter gets the same file list. Checking the vector sizes first with ASSERT keeps the
// indexing below in range.
TEST(RefusedByInterpreter, GivesEachVersionsVerdictPerFileInOrder) {
  const auto pythons = interpreters();
  if (pythons.empty()) GTEST_SKIP() << "no CPython venv under .venv";
  quon::testing::TempDir dir("compile-check");
  std::vector<fs::path> files;
  for (size_t i = 0; i < CASES.size(); ++i) {
    files.push_back(dir / ("m" + std::to_string(i) + ".py"));
    // File i holds the source of case i, which lets verdicts[i] be compared with CASES[i].
    quon::testing::write_file(files.back(), CASES[i].source);
  }
  // Never written, so open() in the child raises FileNotFoundError. It comes last to leave the
  // indices of the cases unshifted.
  files.push_back(dir / "missing.py");
  for (const auto& [minor, python] : pythons) {
    std::vector<bool> warned;
    ASSERT_OK_AND_ASSIGN(auto verdicts, refused_by_interpreter(python, files, &warned));
    ASSERT_EQ(verdicts.size(), files.size());
    ASSERT_EQ(warned.size(), files.size());
    for (size_t i = 0; i < CASES.size(); ++i) {
      const Case& c = CASES[i];
      // For the nested async comprehension, 3.10 gives 10 >= 11, false, so the SyntaxError in
      // `before` is expected; from 3.11 on the empty `refusal` is, and the file must compile.
      const std::string expected = minor >= c.first_minor ? c.refusal : c.before;
      SCOPED_TRACE(fmt::format("3.{}: {}", minor, c.name));
      EXPECT_EQ(warned[i], c.warns);
      if (expected.empty()) {
        // The streamed value is evaluated only when the expectation fails, and then the optional
        // does hold a message.
        EXPECT_FALSE(verdicts[i].has_value()) << *verdicts[i];
      } else {
        // ASSERT and not EXPECT, since the next lines dereference the optional.
        ASSERT_TRUE(verdicts[i].has_value());
        EXPECT_TRUE(verdicts[i]->starts_with(expected)) << *verdicts[i];
        EXPECT_EQ(verdicts[i]->find('\n'), std::string::npos);
      }
    }
    ASSERT_TRUE(verdicts.back().has_value());
    EXPECT_TRUE(verdicts.back()->starts_with("FileNotFoundError: ")) << *verdicts.back();
  }
}

// Uses two files more than a batch holds, so a second child sees files 1000 and 1001 as its own
// indices 0 and 1. If the batch's base were not added back, the refusal of file 1001 would land on
// entry 1 and its own entry would stay empty.
TEST(RefusedByInterpreter, IgnoresTheEnvironmentAndFillsEveryBatch) {
  const auto pythons = interpreters();
  if (pythons.empty()) GTEST_SKIP() << "no CPython venv under .venv";
  quon::testing::TempDir dir("compile-check");
  // Warnings as errors from the environment would refuse the invalid
  // escape; another home would stop the interpreter's start.
  quon::testing::ScopedEnv env;
  env.set("PYTHONWARNINGS", "error");
  env.set("PYTHONHOME", (dir / "no-such-home").string());
  std::vector<fs::path> files;
  for (size_t i = 0; i < COMPILE_CHECK_BATCH + 2; ++i) {
    files.push_back(dir / ("m" + std::to_string(i) + ".py"));
    // Even files compile with a warning, odd ones are refused. The alternating pattern shows a
    // verdict that is shifted by one place.
    quon::testing::write_file(files.back(), i % 2 == 0 ? "x = '\\d'\n" : "def f():\n    nonlocal y\n");
  }
  std::vector<bool> warned;
  ASSERT_OK_AND_ASSIGN(auto verdicts, refused_by_interpreter(pythons.front().second, files, &warned));
  ASSERT_EQ(verdicts.size(), files.size());
  ASSERT_EQ(warned.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(verdicts[i].has_value(), i % 2 == 1) << i;
    // A refused file is not marked as warned: the script prints a bare index only in its else
    // branch, when no exception was raised.
    EXPECT_EQ(warned[i], i % 2 == 0) << i;
  }
}

// Covers a path where no program exists and a program that starts but exits with a nonzero status.
// The file m.py is never created, which does not matter because neither attempt gets as far as
// reading it.
TEST(RefusedByInterpreter, AnInterpreterThatCannotRunIsTheError) {
  quon::testing::TempDir dir("compile-check");
  const std::vector<fs::path> files{dir / "m.py"};
  EXPECT_FALSE(refused_by_interpreter(dir / "no-such-python", files).has_value());
  EXPECT_FALSE(refused_by_interpreter("/bin/false", files).has_value());
}

}  // namespace
}  // namespace quon::py
