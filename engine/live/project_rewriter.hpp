// ProjectRewriter: text edits to the project's source modules, written back
// into their files in one step.
//
// Edits are collected per module while the Python session analyses its text
// and apply to the text the module read at load, not to the file as it is on
// disk at commit time. An edit replaces the bytes [start, end) of that text
// by `replacement` (empty: a deletion; start == end: an insertion).
//
//   ProjectRewriter rw;
//   rw.add_edit(module, {10, 10, "_quon_r_dict("});
//   rw.add_edit(module, {24, 24, ")"});
//   auto r = rw.commit();   // every module's file rewritten, nothing pending
//
// A module's edits are applied in order of `start`, edits of equal start in
// the order they were added; an edit that starts before the previous one
// ends, or that reaches past the text, is refused. Every edit of a module is
// checked before its file is touched, and the new text goes to a temporary
// file in the same directory that is renamed over the source (keeping the
// source's permission bits; a symbolic link is followed to its target), so a
// refused or failed commit leaves the file as it was. Modules are committed
// in the order their first edit came; the modules before a failing one are
// written and cleared, the failing one and those after it stay pending.
//
// Single-threaded, under the Python session's lock; `commit` holds the
// pending table exclusively while it runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/borrow_cell.hpp"
#include "live/error.hpp"
#include "live/file_module.hpp"

namespace quon::live {

inline constexpr std::string_view REWRITER_LOG_TARGET = "quon_engine::live::rewriter";

struct SourceEdit {
  uint32_t start = 0;
  uint32_t end = 0;
  std::string replacement;

  bool operator==(const SourceEdit&) const = default;
};

class ProjectRewriter {
 public:
  void add_edit(FileModule& module, SourceEdit edit);
  // The pending edits of a module, in the order they were added.
  std::vector<SourceEdit> pending(const FileModule& module) const;
  bool empty() const { return pending_.borrow()->empty(); }

  // Writes every module with pending edits. Errors: an edit out of order or
  // out of range (logged as "{}: Invalid range until\n{}" with the two
  // source positions), "Unable to create backup file" with the I/O error
  // when the temporary file cannot be made, and the I/O error of a write,
  // flush or rename.
  Result<void> commit();

  // The module's load-time text with `edits` applied (sorted stably by start
  // first), or an error for an edit that overlaps the one before or reaches
  // past the text.
  static Result<std::string> apply(const FileModule& module, std::vector<SourceEdit> edits);

 private:
  using Pending = std::vector<std::pair<FileModule*, std::vector<SourceEdit>>>;
  core::BorrowCell<Pending> pending_;
};

}  // namespace quon::live
