/*
 * Opens sockets with close-on-exec set in the call itself, and finds libcurl's wakeup pair by
 * comparing the open descriptors before and after a transfer. The search takes the descriptors
 * found only in the later snapshot and filters them by socket properties and inode numbers before
 * it changes a flag. The two process-socket callbacks belong together: one registers the
 * descriptor and the other takes it out again.
 */
#include "env/curl_fds.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "infra/process_fds.hpp"

namespace quon::env {

curl_socket_t open_socket_cloexec(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

curl_socket_t open_process_socket_cloexec(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  infra::keep_in_this_process(fd);
  return fd;
}

int close_process_socket(void*, curl_socket_t fd) {
  // Forgotten before the close: once closed, the number may go to another thread's new descriptor,
  // and a later forget would hit that one.
  infra::forget_process_fd(fd);
  return ::close(fd);
}

std::vector<OpenFd> open_fds() {
  std::vector<OpenFd> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Drops `.` and `..`, which are not numbers, and the descriptor of this listing itself, which
    // is closed before the return.
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    struct stat st{};
    if (::fstat(static_cast<int>(fd), &st) != 0) continue;
    fds.push_back({static_cast<int>(fd), st.st_dev, st.st_ino});
  }
  ::closedir(dir);
  // std::ranges::set_difference, which compares two of these lists, needs both sorted.
  std::ranges::sort(fds);
  return fds;
}

namespace {

// The socket's inode when `fd` is an inheritable, non-blocking Unix stream
// socket; 0 otherwise.
ino_t inheritable_unix_stream(int fd) {
  const int fd_flags = ::fcntl(fd, F_GETFD);
  const int fl_flags = ::fcntl(fd, F_GETFL);
  if (fd_flags < 0 || (fd_flags & FD_CLOEXEC) != 0 || fl_flags < 0 || (fl_flags & O_NONBLOCK) == 0) return 0;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  int domain = 0, type = 0;
  socklen_t len = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) return 0;
  len = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return 0;
  // Both ends of a pair are nameless and connected.
  sockaddr_un peer{};
  len = sizeof(peer);
  // A nameless peer's address is the family field alone, so a longer length means a bound socket;
  // for an unconnected one the call fails.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || len != sizeof(sa_family_t)) return 0;
  return st.st_ino;
}

}  // namespace

int cloexec_new_wakeup_pair(const std::vector<OpenFd>& before, bool keep_in_process) {
  const std::vector<OpenFd> now = open_fds();
  std::vector<OpenFd> fresh;
  std::ranges::set_difference(now, before, std::back_inserter(fresh));
  struct End {
    int fd;
    ino_t ino;
  };
  std::vector<End> ends;
  for (const OpenFd& f : fresh) {
    if (const ino_t ino = inheritable_unix_stream(f.fd)) ends.push_back({f.fd, ino});
    if (ends.size() > 2) return 0;
  }
  if (ends.size() != 2) return 0;
  const ino_t lo = std::min(ends[0].ino, ends[1].ino), hi = std::max(ends[0].ino, ends[1].ino);
  // Inodes 5001 and 5002 pass; with 5001 and 5003 the function returns before either descriptor is
  // changed.
  if (hi - lo != 1) return 0;
  for (const End& e : ends) {
    ::fcntl(e.fd, F_SETFD, ::fcntl(e.fd, F_GETFD) | FD_CLOEXEC);
    if (keep_in_process) infra::keep_in_this_process(e.fd);
  }
  return 2;
}

int open_wakeup_pair_cloexec(CURL* h, bool keep_in_process) {
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  // Taken before the transfer, which opens the pair: a later snapshot would already hold it, and
  // the difference would be empty.
  const std::vector<OpenFd> before = open_fds();
  curl_easy_setopt(h, CURLOPT_URL, "file:///dev/null");
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (curl_easy_perform(h) != CURLE_OK) return 0;
  return cloexec_new_wakeup_pair(before, keep_in_process);
}

}  // namespace quon::env
