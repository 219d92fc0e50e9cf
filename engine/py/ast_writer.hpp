// The writer that assembles a module's canonical text.
//
// The canonical text is a normalised rendering of a module's syntax tree: it
// ignores comments, blank lines and the source layout, is hashed stretch by
// stretch into code-unit hashes, and never leaves the process. The writer knows
// nothing of Python: it keeps an indentation, a text buffer and the offsets at
// which lines start.
//
// Indentation is lazy: it is emitted by the first `write` on a line (or into a
// new writer), never by `write_nl`, `write_escaped` or `paste`. Lines that only
// ever see `write_nl` stay empty.
//
// The analyzer keeps a stack of writers so that parts of a construct can be
// written out of visiting order into child writers and pasted afterwards; a
// child starts with a copy of its parent's indentation.
//
// Offsets are 32-bit. Once the text would pass 4 GiB - 1 bytes the writer
// stops growing and reports `overflowed()`; the caller then rejects the module
// (its text can no longer be hashed faithfully).
//
// A writer belongs to one analyzer run on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace quon::py {

class BufAstWriter {
 public:
  // The largest text a writer holds: every offset must fit in 32 bits.
  static constexpr size_t MAX_LEN = std::numeric_limits<uint32_t>::max();

  // A writer with the parent's indentation (none without a parent), an empty
  // text and the line starts [0].
  explicit BufAstWriter(const BufAstWriter* parent = nullptr) : BufAstWriter(parent, MAX_LEN) {}
  // As above with a smaller length limit (for tests of the overflow path).
  BufAstWriter(const BufAstWriter* parent, size_t max_len);

  // Appends `text`, preceded by the indentation when at a line start. `text`
  // must not contain a newline (that is a programming error and aborts).
  void write(std::string_view text);
  // Appends a newline and opens a new line.
  void write_nl();
  // Grows the indentation by four spaces.
  void indent_in();
  // Shrinks the indentation by four spaces; no change when shorter than four.
  void indent_out();
  // Appends the content of a string literal: `"` and `\` are backslash-escaped,
  // bytes below 0x20 become \xNN (two lower-case hex digits), everything else
  // (U+007F and non-ASCII included) is copied unchanged. Never indents.
  void write_escaped(std::string_view text);
  // Appends another writer's text unchanged, moving its line starts (all but
  // the leading 0) by this writer's length. Differing indentation lengths are
  // logged as a warning and the text is pasted anyway.
  void paste(const BufAstWriter& other);

  const std::string& buf() const { return buf_; }
  // Moves the text out; the writer is left empty, at a line start.
  std::string release_text();
  const std::vector<uint32_t>& line_starts() const { return line_starts_; }
  const std::string& indent() const { return indent_; }
  bool at_line_start() const { return !overflowed_ && line_starts_.back() == buf_.size(); }
  // Whether some append was refused because the text would pass the limit;
  // the text is then incomplete and must not be hashed.
  bool overflowed() const { return overflowed_; }

 private:
  // Whether `extra` more bytes fit; marks the writer overflowed when not.
  bool reserve_room(size_t extra);

  std::string indent_;
  std::vector<uint32_t> line_starts_;
  std::string buf_;
  size_t max_len_;
  bool overflowed_ = false;
};

}  // namespace quon::py
