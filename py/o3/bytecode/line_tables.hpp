// Codecs for the line table and the exception table of CPython code objects.
//
// The bytecode rewriter moves instructions, so it reads a code object's tables,
// shifts their offsets and writes them back in the running interpreter's
// format: the 3.10 line table (byte-delta / line-delta pairs), the compact
// location table of 3.11 and later (an entry's end line and columns are
// written when it has them, so that a traceback points at the expression as
// it would in the code as compiled) and the exception table of 3.11 and
// later.
//
// All offsets here are byte offsets into `co_code`; the exception table stores
// code units and the codec halves and doubles them. Entries are encoded in the
// order given and are expected to be increasing and non-overlapping.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/error.hpp"

namespace quon::o3 {

// One line-table entry: bytes [start, end) belong to `lineno`, or to no line.
// On 3.11 and later an entry may also carry the rest of the instructions'
// position (`co_positions()`): the end line and the columns (0-based, in
// bytes), each absent when the compiler gave none.
struct LineEntry {
  uint32_t start = 0;
  uint32_t end = 0;
  std::optional<uint32_t> lineno;
  std::optional<uint32_t> end_lineno;
  std::optional<uint32_t> col;
  std::optional<uint32_t> end_col;
  bool operator==(const LineEntry&) const = default;
};

// One exception-table entry: bytes [start, end) are handled at `target`;
// `other` is the stack depth and lasti flag as stored (depth * 2 + lasti).
struct ExceptionTableEntry {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t target = 0;
  uint32_t other = 0;
  bool operator==(const ExceptionTableEntry&) const = default;
};

// `co_linetable` of CPython 3.10 for the entries, starting from `first_line`
// (the code object's `co_firstlineno`).
std::string encode_line_table_py39_310(int64_t first_line, std::span<const LineEntry> entries);

// `co_linetable` of CPython 3.11 and later: no-location entries, line-only
// entries, and long-form entries for those with an end line or columns.
std::string encode_line_table_py311(int64_t first_line, std::span<const LineEntry> entries);

// `co_linetable` of CPython 3.11 and later, starting from `first_line`, to
// entries with their positions (as `co_positions()` reads it, one entry per
// table entry, runs of one position joined); a table that ends inside an
// entry is refused.
infra::Result<std::vector<LineEntry>> decode_line_table_py311(int64_t first_line, std::string_view table);

// The entries `co_lines()` gives for a code object whose location table
// decodes to `positions` (`decode_line_table_py311`): the line of each run of
// units, runs of one line (or of no line) joined, without the rest of the
// position.
std::vector<LineEntry> lines_of_positions(std::span<const LineEntry> positions);

// Appends one exception-table number: 6-bit groups, highest first, 0x40 on
// every byte but the last, 0x80 on the first byte when it opens an entry.
void write_varint_be(std::string& out, uint32_t value, bool opens_entry);

// `co_exceptiontable` bytes to entries; a table that ends inside an entry, or a
// number too large for 32 bits, is refused.
infra::Result<std::vector<ExceptionTableEntry>> decode_exception_table(std::string_view table);

std::string encode_exception_table(std::span<const ExceptionTableEntry> entries);

}  // namespace quon::o3
