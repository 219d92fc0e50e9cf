/*
 * Opens a new temporary file beside the target, writes the bytes in a loop, closes it and renames
 * it over the target. Once the open has succeeded, a failing step removes the temporary file and
 * returns that step's error.
 */
#include "env/atomic_write.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quon::env {

namespace {

std::atomic<unsigned> temp_counter{0};

}  // namespace

infra::Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = path;
    tmp += fmt::format(".{}.{}.tmp", ::getpid(), temp_counter.fetch_add(1));
    // O_EXCL refuses a name already taken, such as one left behind under a reused pid, and the
    // loop then tries the next counter value. Tries 0 to 100 may collide; a collision on try 101
    // is returned.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt > 100)) return std::unexpected(infra::Error::last_os_error());
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(infra::Error::from_errno(err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(infra::Error::from_errno(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(infra::Error::from_errno(err));
  }
  return {};
}

}  // namespace quon::env
