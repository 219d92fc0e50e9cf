/*
 * Keeps a table of descriptors meant for this process alone and closes them in a forked child. The
 * first use of the table installs the fork handlers, which hold its lock across the fork so that
 * the child sees a consistent table and can unlock it.
 */
#include "infra/process_fds.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>

namespace quon::infra {
namespace {

// Device and inode identify the file behind the number: if the number has since been reused for
// another file, the child leaves it open.
struct Kept {
  int fd;
  dev_t dev;
  ino_t ino;
};

// A fixed table: the fork handlers must not allocate.
struct Registry {
  std::mutex mu;
  std::array<Kept, PROCESS_FDS_MAX> kept{};
  size_t count = 0;
};

Registry& registry() {
  static Registry* r = [] {
    auto* made = new Registry;  // never destroyed: fork handlers may run at exit
    ::pthread_atfork([] { registry().mu.lock(); }, [] { registry().mu.unlock(); },
                     [] {
                       Registry& reg = registry();
                       for (size_t i = 0; i < reg.count; ++i) {
                         const Kept& k = reg.kept[i];
                         struct stat st{};
                         if (::fstat(k.fd, &st) == 0 && st.st_dev == k.dev && st.st_ino == k.ino) ::close(k.fd);
                       }
                       // The child starts with an empty table and can register its own
                       // descriptors.
                       reg.count = 0;
                       reg.mu.unlock();
                     });
    return made;
  }();
  return *r;
}

}  // namespace

void keep_in_this_process(int fd) {
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return;
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  for (size_t i = 0; i < reg.count; ++i) {
    if (reg.kept[i].fd == fd) {
      // A number registered again takes the identity of the file it refers to now.
      reg.kept[i] = {fd, st.st_dev, st.st_ino};
      return;
    }
  }
  // With the table full, the descriptor is not recorded and stays open in a child.
  if (reg.count < reg.kept.size()) reg.kept[reg.count++] = {fd, st.st_dev, st.st_ino};
}

void forget_process_fd(int fd) {
  if (fd < 0) return;
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  for (size_t i = 0; i < reg.count; ++i) {
    if (reg.kept[i].fd == fd) {
      // The last entry fills the gap, so the order of entries is not kept.
      reg.kept[i] = reg.kept[--reg.count];
      return;
    }
  }
}

size_t process_fd_count() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  return reg.count;
}

}  // namespace quon::infra
