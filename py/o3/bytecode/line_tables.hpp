// Codecs for the line table and the exception table of CPython code objects.
//
// The bytecode rewriter moves instructions, so it reads a code object's tables,
// shifts their offsets and writes them back in the running interpreter's
// format: the 3.10 line table (byte-delta / line-delta pairs), the compact
// location table of 3.11 and later (written with line numbers only: every
// column is dropped) and the exception table of 3.11 and later.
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
struct LineEntry {
  uint32_t start = 0;
  uint32_t end = 0;
  std::optional<uint32_t> lineno;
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

// `co_linetable` of CPython 3.11 and later (line-only and no-location entries).
std::string encode_line_table_py311(int64_t first_line, std::span<const LineEntry> entries);

// Appends one exception-table number: 6-bit groups, highest first, 0x40 on
// every byte but the last, 0x80 on the first byte when it opens an entry.
void write_varint_be(std::string& out, uint32_t value, bool opens_entry);

// `co_exceptiontable` bytes to entries; a table that ends inside an entry, or a
// number too large for 32 bits, is refused.
infra::Result<std::vector<ExceptionTableEntry>> decode_exception_table(std::string_view table);

std::string encode_exception_table(std::span<const ExceptionTableEntry> entries);

}  // namespace quon::o3
