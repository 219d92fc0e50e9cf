/*
 * Checks on real descriptors which ones the close-on-exec helpers mark and which they leave alone.
 * The first test runs a table of cases: each takes a snapshot, opens a mix of program and libcurl
 * descriptors, and compares both the returned count and the descriptors still inheritable with
 * what is expected. The second connects libcurl to a loopback listener and inspects the
 * connection's socket.
 */
#include "env/curl_fds.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quon::env {
namespace {

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// The descriptors opened since `before` that a program started now would
// inherit.
std::vector<int> inheritable_since(const std::vector<OpenFd>& before) {
  // The result is ascending by number, as the snapshots are, so a test can compare it with a list
  // in order.
  std::vector<OpenFd> now = open_fds(), fresh;
  std::ranges::set_difference(now, before, std::back_inserter(fresh));
  std::vector<int> out;
  for (const OpenFd& f : fresh)
    if (!cloexec(f.fd)) out.push_back(f.fd);
  return out;
}

// An easy handle's first transfer, which makes its multi handle and the
// wakeup pair (a local file: no network).
struct Transfer {
  // The member is initialised before the constructor body runs, so the options below already have
  // a handle. The handle lives as long as the object, which keeps its wakeup pair open while the
  // test looks at it.
  CURL* h = curl_easy_init();
  Transfer() {
    curl_easy_setopt(h, CURLOPT_URL, "file:///dev/null");
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
  }
  ~Transfer() { curl_easy_cleanup(h); }
};

// A pair of the program's own, opened in the same window.
struct ProgramPair {
  int fds[2] = {-1, -1};
  explicit ProgramPair(int flags) { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | flags, 0, fds), 0); }
  ~ProgramPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

TEST(CurlFds, OnlyAnUnmistakableWakeupPairIsMarked) {
  enum class Curl : uint8_t { None, Transfer, Prepared };
  struct Case {
    const char* name;
    Curl curl;
    int program_pair;  // socketpair flags, -1: none
    int marked;
    bool program_inherits;
    bool numbers_reused = false;  // the pair takes numbers closed since the snapshot
  };
  // In the second case two non-blocking pairs make four candidates, so the count is 0 and all stay
  // inheritable. A blocking or close-on-exec program pair fails the filter, which leaves libcurl's
  // two as the only candidates.
  const Case cases[] = {
      {"the first transfer's pair", Curl::Transfer, -1, 2, false},
      {"a program's pair beside it: nothing is touched", Curl::Transfer, SOCK_NONBLOCK, 0, true},
      {"a program's blocking pair: only ours is marked", Curl::Transfer, 0, 2, true},
      {"a program's close-on-exec pair: only ours is marked", Curl::Transfer, SOCK_NONBLOCK | SOCK_CLOEXEC, 2, false},
      {"nothing new", Curl::None, -1, 0, false},
      {"a handle made for a pool", Curl::Prepared, -1, 2, false},
      {"a pair on numbers another thread closed meanwhile", Curl::Transfer, -1, 2, false, true},
  };
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int closed[2] = {-1, -1};
    // These numbers are in the snapshot as a pipe and are closed right after it. New descriptors
    // get the lowest free numbers, so the wakeup pair lands on them, and only the device and inode
    // show that they are new.
    if (c.numbers_reused) ASSERT_EQ(::pipe2(closed, O_CLOEXEC), 0);
    const std::vector<OpenFd> before = open_fds();
    if (c.numbers_reused) {
      ::close(closed[0]);
      ::close(closed[1]);
    }
    // Opened after the snapshot and before the transfer, so that the program's pair counts as new
    // too.
    std::optional<ProgramPair> program;
    if (c.program_pair >= 0) program.emplace(c.program_pair);
    std::optional<Transfer> transfer;
    CURL* prepared = nullptr;
    if (c.curl == Curl::Transfer) {
      transfer.emplace();
      EXPECT_EQ(cloexec_new_wakeup_pair(before), c.marked);
    } else if (c.curl == Curl::Prepared) {
      prepared = curl_easy_init();
      EXPECT_EQ(open_wakeup_pair_cloexec(prepared), c.marked);
    } else {
      EXPECT_EQ(cloexec_new_wakeup_pair(before), c.marked);
    }
    if (c.numbers_reused) {
      // The case shows what it means to: the pair is on the old numbers.
      for (int fd : closed) {
        struct stat st{};
        EXPECT_TRUE(::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) << fd;
      }
    }
    std::vector<int> left = inheritable_since(before);
    std::vector<int> expected;
    // A program pair that is close-on-exec or absent is not expected here, and the list stays
    // empty.
    if (c.program_inherits) expected = {program->fds[0], program->fds[1]};
    // Nothing was marked, so the two ends of the program's pair and the two of libcurl's are left:
    // 4.
    if (c.curl == Curl::Transfer && c.marked == 0) {
      EXPECT_EQ(left.size(), 4u);  // ours stays as libcurl made it
    } else {
      EXPECT_EQ(left, expected);
    }
    if (prepared != nullptr) curl_easy_cleanup(prepared);
  }
}

TEST(CurlFds, AConnectionsSocketIsCloseOnExec) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so bind picks a free one; getsockname below reads it back for the URL.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The transfer ends once the connection is made, with no request sent. The kernel completes the
  // handshake from the listen queue, so the test needs no accept and no server thread.
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  // Keeps a proxy set in the environment from taking the connection away from the listener.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket_cloexec);
  ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
  curl_socket_t sock = CURL_SOCKET_BAD;
  ASSERT_EQ(curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &sock), CURLE_OK);
  ASSERT_NE(sock, CURL_SOCKET_BAD);
  EXPECT_TRUE(cloexec(sock));
  curl_easy_cleanup(h);
  ::close(listener);
}

}  // namespace
}  // namespace quon::env
