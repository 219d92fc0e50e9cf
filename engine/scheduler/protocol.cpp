/*
 * Decodes scheduler messages from frames, copies a finished-task view into an owned message and
 * cuts error text to size. Decoding is left to the shared codec, which works from each type's
 * field list.
 */
#include "scheduler/protocol.hpp"

namespace quon::scheduler {

infra::Result<Sched2WorkerMsg> Sched2WorkerMsg::decode(std::span<const uint8_t> bytes) {
  return infra::decode<Sched2WorkerMsg>(bytes);
}

infra::Result<Worker2SchedMsg> Worker2SchedMsg::decode(std::span<const uint8_t> bytes) {
  return infra::decode<Worker2SchedMsg>(bytes);
}

// Copies the span and the payload, so the result may outlive the frame.
TaskFinishedMsg TaskFinishedView::to_owned() const {
  return TaskFinishedMsg{task_id, span.to_owned(), std::vector<uint8_t>(payload.begin(), payload.end()), now_idle};
}

infra::Result<Sched2WorkerView> Sched2WorkerView::decode(std::span<const uint8_t> bytes) {
  return infra::decode<Sched2WorkerView>(bytes);
}

infra::Result<Worker2SchedView> Worker2SchedView::decode(std::span<const uint8_t> bytes) {
  return infra::decode<Worker2SchedView>(bytes);
}

std::string_view truncate_utf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is in range because the text is longer than max_bytes. Cutting "aé" (3 bytes) to 2
  // finds a continuation byte at index 2 and steps back to 1, leaving "a".
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

Worker2SchedMsg Worker2SchedMsg::init_failed(std::string_view error) {
  return Worker2SchedMsg{InitFailed{std::string(truncate_utf8(error, MAX_INIT_ERROR_BYTES))}};
}

}  // namespace quon::scheduler
