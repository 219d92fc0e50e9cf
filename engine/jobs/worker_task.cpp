/*
 * Renders task ids and selection notes as text, copies tasks read in place into owned ones, and
 * encodes and decodes the task tree. One pair of templates serves both WorkerTask and
 * WorkerTaskView, so the two forms share one byte layout and either can read what the other wrote.
 */
#include "jobs/worker_task.hpp"

namespace quon::jobs {

std::string TaskId::to_string() const {
  if (parent) return fmt::format("{}.{}", *parent, index);
  return fmt::format("{}", index);
}

SelectLabel SelectResult::label() const {
  // Must come first: with no baselines both counts can be 0, and the test below would then fall
  // through to Selected. With 3 baselines, 2 selecting gives Redundant and 3 gives Selected.
  if (baseline_count == 0) return SelectLabel::New;
  if (selected_count < baseline_count) return SelectLabel::Redundant;
  return SelectLabel::Selected;
}

std::string SelectResult::start_note() const {
  if (selected_count == 0) return {};
  std::string out = fmt::format(", selected due to {} code changes", change_count);
  for (const auto& reason : reasons) {
    out += "\nselect trace:\n";
    out += reason;
  }
  return out;
}

SelectResult SelectResultView::to_owned() const {
  return SelectResult{baseline_count, selected_count, change_count, collected, reasons.to_vector<std::string>()};
}

WorkerTask WorkerTaskView::to_owned() const {
  // The children start empty and are filled by recursion, so the whole tree is copied.
  WorkerTask t{kind, std::string(name), id, max_attempts, attempt, select.to_owned(), {}};
  t.children.reserve(children.size());
  for (const WorkerTaskView& child : children) t.children.push_back(child.to_owned());
  return t;
}

namespace {

using infra::CodecReader;
using infra::CodecWriter;

// Both forms of a task, owned and read in place.
template <class Task>
void write_task(CodecWriter& w, const Task& t) {
  // This order is the format: read_task takes the same six fields, then the child count and the
  // children, so both must change together.
  w.put(t.kind);
  w.str(t.name);
  w.put(t.id);
  w.u8(t.max_attempts);
  w.u8(t.attempt);
  w.put(t.select);
  w.len(t.children.size());
  for (const auto& child : t.children) write_task(w, child);
}

template <class Task>
infra::Result<void> read_task(CodecReader& r, Task& t, unsigned depth) {
  // Checked before anything is read, so deeply nested input is refused before recursion can
  // exhaust the stack. The outermost task is at depth 0.
  if (depth >= MAX_TASK_DEPTH) {
    return std::unexpected(
        infra::Error::invalid_data(fmt::format("worker task nested deeper than {} levels", MAX_TASK_DEPTH)));
  }
  // A tuple of references, so the fields of `t` are filled directly.
  auto head = std::tie(t.kind, t.name, t.id, t.max_attempts, t.attempt, t.select);
  if (auto e = r.get(head); !e) return e;
  auto n = QUON_TRY(r.len(infra::Codec<WorkerTask>::min_size));
  t.children.clear();
  t.children.reserve(static_cast<size_t>(n));  // bounded by the input left
  for (uint64_t i = 0; i < n; ++i) {
    // Each child is read into its place in the vector. After a failure `t` is left partly filled
    // and must not be used.
    if (auto e = read_task(r, t.children.emplace_back(), depth + 1); !e) return e;
  }
  return {};
}

}  // namespace

}  // namespace quon::jobs

namespace quon::infra {

void Codec<jobs::WorkerTask>::write(CodecWriter& w, const jobs::WorkerTask& t) { jobs::write_task(w, t); }

Result<void> Codec<jobs::WorkerTask>::read(CodecReader& r, jobs::WorkerTask& t) { return jobs::read_task(r, t, 0); }

void Codec<jobs::WorkerTaskView>::write(CodecWriter& w, const jobs::WorkerTaskView& t) { jobs::write_task(w, t); }

Result<void> Codec<jobs::WorkerTaskView>::read(CodecReader& r, jobs::WorkerTaskView& t) {
  return jobs::read_task(r, t, 0);
}

}  // namespace quon::infra
