// The messages between the master's scheduler and a worker.
//
// After the hub hello every frame from a worker is one `Worker2SchedMsg` and
// every frame to it one `Sched2WorkerMsg`, in the compact message encoding
// (infra/codec.hpp): the variant's index as a varint, then its fields in the
// order declared here. Decoding takes the whole frame: a message followed by
// further bytes, a boolean or option byte other than 0 or 1, a variant index
// out of range, a varint too long for its field, invalid UTF-8 or input that
// ends early is an error.
//
//   Sched2WorkerMsg                       Worker2SchedMsg
//   0 AssignWork  tasks                   0 TaskStarted    id
//   1 StealWork   count                   1 TaskFinished   TaskFinishedMsg
//   2 SetAffinity cpus                    2 RequestWork    finished, assigned
//   3 Ext         data (reserved)         3 InitFailed     error
//                                         4 FinishedBatch  results, payload, request_more
//                                         5 Ext            data (reserved)
//                                         6 StealAnswer    given
//
// A `TaskFinishedMsg` carries the task's span row (db/span.hpp has its
// encoding) and the run layer's worker-finished message as an opaque payload.
//
// `Sched2WorkerView`, `Worker2SchedView` and `TaskFinishedView` are the
// decode-side forms for receivers that handle a message while its frame is
// alive: the same encoding, but texts, byte strings and task lists point into
// the frame (decoding allocates only the vectors of tasks and results, each
// once). They must not outlive the frame: whatever a receiver keeps it copies
// out with `to_owned`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/span.hpp"
#include "infra/codec.hpp"
#include "jobs/worker_task.hpp"

namespace quon::scheduler {

struct TaskFinishedMsg {
  jobs::TaskId task_id;
  db::Span span;
  // The run layer's worker-finished message for this task (empty when none);
  // passed on unread.
  std::vector<uint8_t> payload;
  // The sender has nothing left to run.
  bool now_idle = false;

  QUON_CODEC_FIELDS(task_id, span, payload, now_idle)
  bool operator==(const TaskFinishedMsg&) const = default;
};

struct Sched2WorkerMsg {
  // Tasks to append to the worker's queue.
  struct AssignWork {
    std::vector<jobs::WorkerTask> tasks;
    QUON_CODEC_FIELDS(tasks)
    bool operator==(const AssignWork&) const = default;
  };
  // Give back the last `count` queued tasks.
  struct StealWork {
    uint64_t count = 0;
    QUON_CODEC_FIELDS(count)
    bool operator==(const StealWork&) const = default;
  };
  // CPUs to run on; accepted and ignored by this system's workers.
  struct SetAffinity {
    std::vector<uint64_t> cpus;
    QUON_CODEC_FIELDS(cpus)
    bool operator==(const SetAffinity&) const = default;
  };
  // Reserved for the run layer.
  struct Ext {
    std::vector<uint8_t> data;
    QUON_CODEC_FIELDS(data)
    bool operator==(const Ext&) const = default;
  };

  std::variant<AssignWork, StealWork, SetAffinity, Ext> value;

  QUON_CODEC_FIELDS(value)
  bool operator==(const Sched2WorkerMsg&) const = default;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  // Appends the encoding to `out`.
  void encode_into(std::vector<uint8_t>& out) const { infra::encode_into(*this, out); }
  std::vector<uint8_t> encode() const { return infra::encode(*this); }
  static infra::Result<Sched2WorkerMsg> decode(std::span<const uint8_t> bytes);
};

// The most bytes of an `InitFailed` error text.
inline constexpr size_t MAX_INIT_ERROR_BYTES = 200;

struct Worker2SchedMsg {
  // The worker started a task.
  struct TaskStarted {
    jobs::TaskId id;
    QUON_CODEC_FIELDS(id)
    bool operator==(const TaskStarted&) const = default;
  };
  // A task ended (batched reporting off).
  struct TaskFinished {
    TaskFinishedMsg msg;
    QUON_CODEC_FIELDS(msg)
    bool operator==(const TaskFinished&) const = default;
  };
  // The worker's queue is empty; `finished` tasks done so far, after
  // `assigned` AssignWork batches received on this connection (every task
  // of those batches is done or was taken back, and its report sent).
  struct RequestWork {
    uint64_t finished = 0;
    uint64_t assigned = 0;
    QUON_CODEC_FIELDS(finished, assigned)
    bool operator==(const RequestWork&) const = default;
  };
  // The worker's start-up hook failed.
  struct InitFailed {
    std::string error;
    QUON_CODEC_FIELDS(error)
    bool operator==(const InitFailed&) const = default;
  };
  // Collected finish reports (batched reporting on).
  struct FinishedBatch {
    std::vector<TaskFinishedMsg> results;
    std::vector<uint8_t> payload;  // the run layer's batch-end message, or empty
    bool request_more = false;
    QUON_CODEC_FIELDS(results, payload, request_more)
    bool operator==(const FinishedBatch&) const = default;
  };
  // Reserved for the run layer's own messages to the master session.
  struct Ext {
    std::vector<uint8_t> data;
    QUON_CODEC_FIELDS(data)
    bool operator==(const Ext&) const = default;
  };
  // The answer to one StealWork: the worker removed the last `given` tasks
  // of its queue and will not run them. Those it was asked for and did not
  // give up it has started (or run) already and reports as its own.
  struct StealAnswer {
    uint64_t given = 0;
    QUON_CODEC_FIELDS(given)
    bool operator==(const StealAnswer&) const = default;
  };

  std::variant<TaskStarted, TaskFinished, RequestWork, InitFailed, FinishedBatch, Ext, StealAnswer> value;

  QUON_CODEC_FIELDS(value)
  bool operator==(const Worker2SchedMsg&) const = default;

  // `InitFailed` with `error` cut to at most MAX_INIT_ERROR_BYTES bytes,
  // never inside a UTF-8 character.
  static Worker2SchedMsg init_failed(std::string_view error);

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  void encode_into(std::vector<uint8_t>& out) const { infra::encode_into(*this, out); }
  std::vector<uint8_t> encode() const { return infra::encode(*this); }
  static infra::Result<Worker2SchedMsg> decode(std::span<const uint8_t> bytes);
};

// A TaskFinishedMsg read in place.
struct TaskFinishedView {
  TaskFinishedView() {}  // not zeroed first (see WorkerTaskView)

  jobs::TaskId task_id;
  db::SpanView span;
  std::span<const uint8_t> payload;
  bool now_idle = false;

  TaskFinishedMsg to_owned() const;

  QUON_CODEC_FIELDS(task_id, span, payload, now_idle)
};

// A Sched2WorkerMsg read in place.
struct Sched2WorkerView {
  struct AssignWork {
    std::vector<jobs::WorkerTaskView> tasks;
    QUON_CODEC_FIELDS(tasks)
  };
  struct Ext {
    std::span<const uint8_t> data;
    QUON_CODEC_FIELDS(data)
  };

  std::variant<AssignWork, Sched2WorkerMsg::StealWork, Sched2WorkerMsg::SetAffinity, Ext> value;

  QUON_CODEC_FIELDS(value)

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  // `bytes` must outlive the result.
  static infra::Result<Sched2WorkerView> decode(std::span<const uint8_t> bytes);
};

// A Worker2SchedMsg read in place.
struct Worker2SchedView {
  struct TaskFinished {
    TaskFinishedView msg;
    QUON_CODEC_FIELDS(msg)
  };
  struct InitFailed {
    std::string_view error;
    QUON_CODEC_FIELDS(error)
  };
  struct FinishedBatch {
    std::vector<TaskFinishedView> results;
    std::span<const uint8_t> payload;
    bool request_more = false;
    QUON_CODEC_FIELDS(results, payload, request_more)
  };
  struct Ext {
    std::span<const uint8_t> data;
    QUON_CODEC_FIELDS(data)
  };

  std::variant<Worker2SchedMsg::TaskStarted, TaskFinished, Worker2SchedMsg::RequestWork, InitFailed, FinishedBatch, Ext,
               Worker2SchedMsg::StealAnswer>
      value;

  QUON_CODEC_FIELDS(value)

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  // `bytes` must outlive the result.
  static infra::Result<Worker2SchedView> decode(std::span<const uint8_t> bytes);
};

// `text` cut to at most `max_bytes` bytes at a UTF-8 character boundary.
std::string_view truncate_utf8(std::string_view text, size_t max_bytes);

}  // namespace quon::scheduler
