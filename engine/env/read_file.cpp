/*
 * Reads a file in fixed-size chunks until the end, handing the caller's label to every error it
 * returns.
 */
#include "env/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quon::env {

infra::Result<std::string> read_whole_file(const std::filesystem::path& path, std::string_view what) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(infra::Error::last_os_error(what));
  std::string out;
  struct stat st{};
  // Opening a directory read-only succeeds, so it has to be recognised here.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(infra::Error::from_errno(EISDIR, what));
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so the read's own error is saved first.
      int err = errno;
      ::close(fd);
      return std::unexpected(infra::Error::from_errno(err, what));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace quon::env
