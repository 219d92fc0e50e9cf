// Listing the threads of this process and signalling one of them.
//
// On Linux the threads are the entries of /proc/self/task and a signal goes
// to one thread through tgkill(2). Thread ids are kernel thread ids (gettid).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quon::infra {

// One id per thread of the process, the caller included, in the order the
// system lists them; empty when the listing fails. May be stale once returned.
std::vector<uint32_t> get_current_process_tids();

// The listing once at most `at_most` threads are left, re-read every
// millisecond for up to `wait`; after that, the last listing. A thread that
// was just joined can still be listed for a moment: the kernel wakes its
// joiner before the thread leaves the process.
std::vector<uint32_t> settled_process_tids(size_t at_most, std::chrono::milliseconds wait);

// The thread's name as the system keeps it (/proc/self/task/<tid>/comm,
// at most 15 bytes); empty when it cannot be read.
std::string thread_name(uint32_t tid);

// Delivers `signal` to the one thread `tid` of process `pid` (this process).
// A failed delivery is ignored.
void send_signal_to_thread(uint32_t pid, uint32_t tid, int signal);

}  // namespace quon::infra
