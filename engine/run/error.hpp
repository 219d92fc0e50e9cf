// The run layer's errors: the live layer's error (live/error.hpp) is the one
// error value of run-level operations (workers, vassals, the master, the
// Python bindings); this adds the conversion of the scheduler's error into it.
//
// A hub error becomes MsgBus with its display text (`from_hub`). The
// scheduler's error converts variant by variant and keeps each display text:
//
//   scheduler         run-level
//   MsgBus            MsgBus, with the hub error's display text
//   Io                Io, with the same I/O error (kind, errno and text)
//   MasterDown        MasterDown
//   Other             Other, with the same chain
//   Signaled          Signaled
//   WorkersFailed     Other "All workers failed to initialize: <error>"
//   Encoding          Encoding, with the same encoding error
#pragma once

#include "live/error.hpp"
#include "scheduler/error.hpp"

namespace quon::run {

live::Error from_scheduler(const scheduler::Error& e);

// A message-bus error as the run-level MsgBus error ("MsgBus error: <text>").
// Whole results convert with live::to_live:
//   auto reply = QUON_TRY(live::to_live(conn.read(timeout), from_hub));
live::Error from_hub(const hub::Error& e);

}  // namespace quon::run
