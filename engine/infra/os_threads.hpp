// Listing the threads of this process and signalling one of them.
//
// On Linux the threads are the entries of /proc/self/task and a signal goes
// to one thread through tgkill(2). Thread ids are kernel thread ids (gettid).
#pragma once

#include <cstdint>
#include <vector>

namespace quon::infra {

// One id per thread of the process, the caller included, in the order the
// system lists them; empty when the listing fails. May be stale once returned.
std::vector<uint32_t> get_current_process_tids();

// Delivers `signal` to the one thread `tid` of process `pid` (this process).
// A failed delivery is ignored.
void send_signal_to_thread(uint32_t pid, uint32_t tid, int signal);

}  // namespace quon::infra
