// The descriptors libcurl opens for the sensor, kept out of the programs a
// test starts: a process that execs (os.system, subprocess with
// close_fds=False, posix_spawn, a fork and exec of its own) hands every
// descriptor without close-on-exec to the new program, and a child holding
// one of our connections keeps it open after we close it.
//
//   CURL* h = curl_easy_init();
//   env::open_wakeup_pair_cloexec(h);        // a handle kept for many transfers
//   curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, env::open_socket_cloexec);
//
// libcurl 7.x opens a connection's socket, and the wakeup socket pair of the
// multi handle an easy handle makes on its first transfer, without
// close-on-exec. The first is opened by the callback; the second is found
// among the descriptors that appeared during the transfer, and marked only
// when it is unmistakable (below), so that no descriptor of the program's is
// ever touched.
#pragma once

#include <curl/curl.h>

#include <sys/types.h>

#include <compare>
#include <vector>

namespace quon::env {

// CURLOPT_OPENSOCKETFUNCTION: the socket libcurl asks for, close-on-exec.
curl_socket_t open_socket_cloexec(void* user, curlsocktype purpose, curl_sockaddr* address);

// The same for a handle the process keeps for itself (a pooled one, which a
// forked child never uses): the socket is also closed in every forked child
// (infra::keep_in_this_process). Goes with `close_process_socket` as
// CURLOPT_CLOSESOCKETFUNCTION, which libcurl keeps with the connection.
curl_socket_t open_process_socket_cloexec(void* user, curlsocktype purpose, curl_sockaddr* address);
int close_process_socket(void* user, curl_socket_t fd);

// A descriptor open in this process and the file it names: a number closed
// and opened again for another file is another `OpenFd`.
struct OpenFd {
  int fd;
  dev_t dev;
  ino_t ino;
  auto operator<=>(const OpenFd&) const = default;
};

// The descriptors open in this process, ascending (empty when /proc cannot
// be read).
std::vector<OpenFd> open_fds();

// Marks close-on-exec the two ends of a socket pair that appeared since
// `before` (open_fds() taken before a handle's first transfer): exactly two
// new descriptors that are inheritable, non-blocking, connected Unix stream
// sockets made together (consecutive inodes). Anything else (none, one,
// more than two: another thread of the program opened sockets meanwhile, or
// a libcurl that opens the pair close-on-exec itself) is left as it is.
// Returns how many descriptors it marked (0 or 2). `keep_in_process`: the
// pair also closes in every forked child (for a handle the process keeps
// for itself, which lives as long as the process).
int cloexec_new_wakeup_pair(const std::vector<OpenFd>& before, bool keep_in_process = false);

// Makes the multi handle of the fresh easy handle `h` (a transfer of
// nothing: no body of a local file, no network) and marks its wakeup pair
// close-on-exec (`cloexec_new_wakeup_pair`). One thread of the process at a
// time, so that two handles' pairs never meet in one window. The options
// the transfer set stay on `h`: reset it before use. Returns how many
// descriptors it marked.
int open_wakeup_pair_cloexec(CURL* h, bool keep_in_process = false);

}  // namespace quon::env
