/*
 * Runs real child processes through get_command_output and get_command_bytes and checks what a
 * caller gets back: trimmed text or raw bytes, error values, and the warnings that reach the log.
 * Shell scripts set up the awkward cases, such as invalid UTF-8, noise on standard error and death
 * by signal, while a log::Capture opened before the run collects events. The last test starts no
 * child and feeds hand-built wait statuses to exit_status_text.
 */
#include "infra/command.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "infra/testing/support.hpp"

namespace quon::infra {
namespace {

namespace fs = std::filesystem;

// The whole script is the single argument after -c, so quotes, pipes and redirections in it are
// the shell's work, not that of get_command_output.
Result<std::string> sh(std::string script, const fs::path& dir = "/") {
  std::vector<std::string> args = {"-c", std::move(script)};
  return get_command_output("sh", args, dir);
}

TEST(Command, TrimsOutputAndWarnsAboutStderrOnSuccess) {
  log::Capture cap;
  auto out = sh("printf 'main\\n'; printf 'careful\\n' >&2");
  ASSERT_OK(out);
  EXPECT_EQ(*out, "main");
  auto ev = cap.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].level, log::WARNING);
  EXPECT_EQ(ev[0].target, "quon_infra::command");
  EXPECT_EQ(ev[0].message, "sh command stderr: careful\n");  // untrimmed
}

TEST(Command, DecodesLossilyAndTrimsUnicodeWhiteSpace) {
  // U+3000 and NBSP around the text, an invalid byte inside it.
  auto out = sh("printf '\\343\\200\\200 x\\377y\\302\\240\\n'");
  ASSERT_OK(out);
  // The lone byte \377 comes back as U+FFFD (EF BF BD in UTF-8), while U+3000, the blank, the NBSP
  // and the newline at the ends are gone.
  EXPECT_EQ(*out, "x\xEF\xBF\xBDy");
  auto empty = sh("true");
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, "");
}

TEST(Command, PassesArgumentsUnexpandedAndRunsInDir) {
  quon::testing::TempDir tmp("quon-cmd");
  fs::path dir = tmp.path();
  // printf reuses its format for each argument, so the bars show the argument boundaries: "a b"
  // stays one piece, and no shell expands $HOME or *.
  auto out = get_command_output("printf", {"%s|", "$HOME", "a b", "*"}, dir);
  ASSERT_OK(out);
  EXPECT_EQ(*out, "$HOME|a b|*|");
  auto pwd = get_command_output("pwd", {}, dir);
  ASSERT_OK(pwd);
  EXPECT_EQ(*pwd, dir.string());
  // Standard input is the null device: cat ends at once.
  auto cat = get_command_output("cat", {}, dir);
  ASSERT_OK(cat);
  EXPECT_EQ(*cat, "");
}

// Data comes back as written (surrounding blanks, bytes that are no UTF-8),
// and what the child says on standard error warns nobody, also when it fails.
TEST(Command, BytesAsWrittenWithoutWarnings) {
  quon::testing::TempDir tmp("quon-cmd");
  // Capturing from DEBUG up makes the final emptiness check cover messages below warning level
  // too.
  log::Capture cap(log::DEBUG);
  auto out = get_command_bytes("sh", {"-c", "printf ' x\\377\\n\\n'; echo noise >&2"}, tmp.path());
  ASSERT_OK(out);
  EXPECT_EQ(*out, " x\xFF\n\n");
  auto failed = get_command_bytes("sh", {"-c", "echo gone >&2; exit 3"}, tmp.path());
  ASSERT_FALSE(failed.has_value());
  // The error names the command line and the status; the child's own "gone" is not part of it.
  EXPECT_EQ(failed.error().to_string(), "sh -c echo gone >&2; exit 3 exited with exit status: 3");
  EXPECT_TRUE(cap.events().empty());
}

TEST(Command, DrainsLargeOutputOnBothStreams) {
  log::Capture cap(log::ERROR);  // the stderr warning is large; keep it out of the log
  // Each stream gets far more than a Linux pipe holds by default (64 KiB). A reader that emptied
  // one stream to its end before touching the other would leave the child blocked on a full pipe,
  // and both would wait forever.
  auto out = sh("head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2");
  ASSERT_OK(out);
  EXPECT_EQ(out->size(), 300000u);
}

TEST(Command, FailureMessages) {
  quon::testing::TempDir tmp("quon-cmd");
  fs::path dir = tmp.path();  // not a repository
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string message;
  };
  // The program and the joined arguments are separated by a blank even when there are no
  // arguments, hence the two blanks after "false". $$ is the shell's own process id, so in the
  // kill cases the shell itself dies by the signal and there is no exit code to report.
  const Case cases[] = {
      {"git", {"rev-parse", "HEAD"}, "git rev-parse HEAD exited with exit status: 128"},
      {"false", {}, "false  exited with exit status: 1"},
      {"sh", {"-c", "exit 3"}, "sh -c exit 3 exited with exit status: 3"},
      {"sh", {"-c", "kill -9 $$"}, "sh -c kill -9 $$ exited with signal: 9 (SIGKILL)"},
      {"sh", {"-c", "kill -TERM $$"}, "sh -c kill -TERM $$ exited with signal: 15 (SIGTERM)"},
  };
  log::Capture cap(log::ERROR);
  for (const Case& c : cases) {
    auto out = get_command_output(c.program, c.args, dir);
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.error().kind(), ErrorKind::Other);
    EXPECT_EQ(out.error().to_string(), c.message);
  }
}

TEST(Command, StartFailuresAreSystemErrorsWithoutWarning) {
  log::Capture cap;
  auto missing = get_command_output("quon-no-such-program", {"x"}, "/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  // No child ever ran, so the text must not speak of an exit status.
  EXPECT_EQ(missing.error().to_string().find("exited"), std::string::npos);

  auto no_dir = get_command_output("true", {}, "/quon/no/such/dir");
  ASSERT_FALSE(no_dir);
  // The program true exists, so NotFound here stems from the directory.
  EXPECT_EQ(no_dir.error().kind(), ErrorKind::NotFound);
  EXPECT_TRUE(cap.events().empty());
}

TEST(Command, ExitStatusText) {
  struct Case {
    int status;
    const char* text;
  };
  // W_EXITCODE(code, signal) packs a status the way wait reports it. Signal 34 has no name to
  // show, so its text ends at the number, and WCOREFLAG adds the core dump suffix.
  const Case cases[] = {
      {W_EXITCODE(0, 0), "exit status: 0"},
      {W_EXITCODE(128, 0), "exit status: 128"},
      {W_EXITCODE(0, SIGKILL), "signal: 9 (SIGKILL)"},
      {W_EXITCODE(0, SIGHUP), "signal: 1 (SIGHUP)"},
      {W_EXITCODE(0, SIGSYS), "signal: 31 (SIGSYS)"},
      {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, "signal: 11 (SIGSEGV) (core dumped)"},
      {W_EXITCODE(0, 34), "signal: 34"},
  };
  for (const Case& c : cases) EXPECT_EQ(exit_status_text(c.status), c.text);
}

}  // namespace
}  // namespace quon::infra
