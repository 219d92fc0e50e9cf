// Compact elapsed-time text for log messages.
//
// `fmt_secs` rounds to whole seconds (a fraction above half a second rounds
// up, exactly half rounds down) and writes "59s", "1:05s" or "2:03:04s";
// hours are not limited to two digits. Negative durations count as zero.
#pragma once

#include <chrono>
#include <string>

namespace quon::infra {

std::string fmt_secs(std::chrono::nanoseconds duration);

}  // namespace quon::infra
