/*
 * Turns lists of byte ranges with source positions or exception handlers into the packed tables of
 * CPython code objects, and unpacks them again. The line encoders walk the entries once, carrying
 * the offset covered so far and the last line written, because the tables hold differences rather
 * than absolute values. The 3.11 decoder replays those differences from the same first line, so
 * both directions must be given the same one. Its output can be passed to the function that
 * reduces positions to plain line runs. Decoders return an error instead of a partial list.
 */
#include "bytecode/line_tables.hpp"

#include <fmt/format.h>

namespace quon::o3 {

namespace {

// Negative deltas go through here too and become two's complement bytes: -128 is stored as 0x80.
void put(std::string& out, int byte) { out.push_back(static_cast<char>(static_cast<uint8_t>(byte))); }

// 3.10: covers `n` bytes with pairs that carry no line.
void cover_no_line_310(std::string& out, uint64_t n) {
  // 254 is the largest even count a byte holds, and a delta of -128 means no line. 300 bytes
  // become (254, -128), (46, -128).
  while (n > 254) {
    put(out, 254);
    put(out, -128);
    n -= 254;
  }
  put(out, static_cast<int>(n));
  put(out, -128);
}

// 3.11: covers `units` code units with no-location entries (code 15).
void cover_no_location_311(std::string& out, uint64_t units) {
  while (units > 0) {
    // An entry holds its length less one in three bits, so at most 8 units: 10 units give 0xFF,
    // then 0xF9.
    uint64_t chunk = units > 8 ? 8 : units;
    put(out, 0x80 | (15 << 3) | static_cast<int>(chunk - 1));
    units -= chunk;
  }
}

// Lowest six bits first, the reverse of the exception table's order: 100 is written as 0x64, 0x01.
void write_varint(std::string& out, uint64_t u) {
  while (u >= 64) {
    put(out, 0x40 | static_cast<int>(u & 63));
    u >>= 6;
  }
  put(out, static_cast<int>(u));
}

void write_svarint(std::string& out, int64_t v) {
  // The sign moves into the lowest bit, so small negative numbers stay short: 3 becomes 6 and -3
  // becomes 7.
  uint64_t u = v >= 0 ? static_cast<uint64_t>(v) * 2 : static_cast<uint64_t>(-v) * 2 + 1;
  write_varint(out, u);
}

}  // namespace

std::string encode_line_table_py39_310(int64_t first_line, std::span<const LineEntry> entries) {
  std::string out;
  uint64_t b = 0;
  int64_t l = first_line;
  for (const LineEntry& e : entries) {
    if (!e.lineno) {
      if (e.end > b) {
        cover_no_line_310(out, e.end - b);
        b = e.end;
      }
      // `l` is kept, so the next delta still counts from the last real line.
      continue;
    }
    if (e.start > b) {
      cover_no_line_310(out, e.start - b);
      b = e.start;
    }
    int64_t line = *e.lineno;
    int64_t d = line - l;
    // Large steps are split into pairs covering zero bytes: a delta of 300 gives (0, 127), (0,
    // 127), then 46 with the range itself. The downward loop stops at -127 because -128 is taken.
    while (d > 127) {
      put(out, 0);
      put(out, 127);
      d -= 127;
    }
    while (d < -127) {
      put(out, 0);
      put(out, -127);
      d += 127;
    }
    uint64_t k = e.end > b ? e.end - b : 0;
    if (k <= 254) {
      put(out, static_cast<int>(k));
      put(out, static_cast<int>(d));
    } else {
      // The line delta belongs to the first pair only; repeating it would move the line again. 600
      // bytes give (254, d), (254, 0), (92, 0).
      put(out, 254);
      put(out, static_cast<int>(d));
      k -= 254;
      while (k > 254) {
        put(out, 254);
        put(out, 0);
        k -= 254;
      }
      put(out, static_cast<int>(k));
      put(out, 0);
    }
    l = line;
    b = e.end > b ? e.end : b;
  }
  return out;
}

std::string encode_line_table_py311(int64_t first_line, std::span<const LineEntry> entries) {
  std::string out;
  uint64_t e_prev = 0;
  int64_t l = first_line;
  for (const LineEntry& e : entries) {
    if (e.lineno) {
      if (e.start > e_prev) cover_no_location_311(out, (e.start - e_prev) / 2);
      uint64_t units = e.end > e.start ? (e.end - e.start) / 2 : 0;
      int64_t delta = static_cast<int64_t>(*e.lineno) - l;
      // The long form (code 14) for a position beyond its line: the end
      // line's distance from the line, then each column plus one (0: none).
      bool long_form = e.col || e.end_col || (e.end_lineno && *e.end_lineno != *e.lineno);
      // An end line before the start line is replaced by the start line, since the unsigned
      // subtraction below would otherwise wrap.
      uint32_t end_line = e.end_lineno && *e.end_lineno >= *e.lineno ? *e.end_lineno : *e.lineno;
      while (units > 0) {
        uint64_t chunk = units > 8 ? 8 : units;
        put(out, 0x80 | ((long_form ? 14 : 13) << 3) | static_cast<int>(chunk - 1));
        write_svarint(out, delta);
        if (long_form) {
          write_varint(out, end_line - *e.lineno);
          write_varint(out, e.col ? uint64_t{*e.col} + 1 : 0);
          write_varint(out, e.end_col ? uint64_t{*e.end_col} + 1 : 0);
        }
        // The first chunk has already moved the line, so later chunks repeat the position with
        // delta 0: 20 units at delta 5 are chunks of 8, 8 and 4 with deltas 5, 0, 0.
        delta = 0;
        units -= chunk;
      }
      // A zero-unit entry writes nothing, and so does not move the line.
      if (e.end > e.start) l = *e.lineno;
    } else if (e.end >= e_prev + 2) {
      // Counting from `e_prev` takes in any gap before this entry as well.
      cover_no_location_311(out, (e.end - e_prev) / 2);
    }
    e_prev = e.end;
  }
  return out;
}

std::vector<LineEntry> lines_of_positions(std::span<const LineEntry> positions) {
  std::vector<LineEntry> out;
  out.reserve(positions.size());
  for (const LineEntry& p : positions) {
    if (!out.empty() && out.back().lineno == p.lineno && out.back().end == p.start) {
      out.back().end = p.end;
      continue;
    }
    out.push_back(LineEntry{p.start, p.end, p.lineno});
  }
  return out;
}

infra::Result<std::vector<LineEntry>> decode_line_table_py311(int64_t first_line, std::string_view table) {
  std::vector<LineEntry> out;
  size_t i = 0;
  bool ok = true;
  auto byte = [&]() -> uint32_t {
    if (i >= table.size()) {
      // Reading past the end yields 0 and clears `ok`, which is tested once per entry, before
      // anything is stored.
      ok = false;
      return 0;
    }
    return static_cast<uint8_t>(table[i++]);
  };
  auto varint = [&]() -> uint64_t {
    uint32_t b = byte();
    uint64_t v = b & 63;
    for (unsigned shift = 6; ok && (b & 64) && shift < 64; shift += 6) {
      b = byte();
      v |= uint64_t{b & 63} << shift;
    }
    return v;
  };
  auto svarint = [&]() -> int64_t {
    uint64_t u = varint();
    return (u & 1) ? -static_cast<int64_t>(u >> 1) : static_cast<int64_t>(u >> 1);
  };
  auto number = [](int64_t v) -> std::optional<uint32_t> {
    // Columns are stored plus one, so a stored 0 arrives here as -1 and becomes absent.
    if (v < 0 || v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(v);
  };
  int64_t line = first_line;
  uint32_t offset = 0;
  while (i < table.size()) {
    uint32_t first = byte();
    uint32_t code = (first >> 3) & 15;
    LineEntry e{offset, offset + ((first & 7) + 1) * 2, std::nullopt};
    offset = e.end;
    if (code == 15) {
      // No location.
    } else if (code == 14) {
      line += svarint();
      int64_t end_line = line + static_cast<int64_t>(varint());
      int64_t col = static_cast<int64_t>(varint()) - 1, end_col = static_cast<int64_t>(varint()) - 1;
      e.lineno = number(line);
      e.end_lineno = number(end_line);
      e.col = number(col);
      e.end_col = number(end_col);
    } else if (code == 13) {
      line += svarint();
      e.lineno = e.end_lineno = number(line);
    } else if (code >= 10) {
      // Codes 10 to 12 carry a line delta of 0 to 2 in the code itself, followed by two plain
      // column bytes.
      line += code - 10;
      e.lineno = e.end_lineno = number(line);
      e.col = byte();
      e.end_col = byte();
    } else {
      uint32_t second = byte();
      e.lineno = e.end_lineno = number(line);
      // The line stays the same here. Code 2 with second byte 0x53 gives column 16 + 5 = 21 and
      // end column 24.
      e.col = (code << 3) | (second >> 4);
      e.end_col = *e.col + (second & 15);
    }
    if (!ok)
      return std::unexpected(
          infra::Error::invalid_data(fmt::format("line table ends inside an entry at byte {} of {}", i, table.size())));
    LineEntry* last = out.empty() ? nullptr : &out.back();
    // Offsets run on without gaps, so equal positions suffice for joining. This undoes the
    // encoder's split into chunks of 8 units.
    if (last != nullptr && last->lineno == e.lineno && last->end_lineno == e.end_lineno && last->col == e.col &&
        last->end_col == e.end_col)
      last->end = e.end;
    else
      out.push_back(e);
  }
  return out;
}

void write_varint_be(std::string& out, uint32_t value, bool opens_entry) {
  // Six groups are enough for 32 bits. Leading zero groups are skipped, but a value of 0 still
  // writes one byte. 100 opening an entry gives 0xC1, 0x24.
  int shift = 30;
  while (shift > 0 && (value >> shift) == 0) shift -= 6;
  int first = opens_entry ? 0x80 : 0;
  for (; shift > 0; shift -= 6) {
    put(out, first | 0x40 | static_cast<int>((value >> shift) & 63));
    first = 0;
  }
  put(out, first | static_cast<int>(value & 63));
}

infra::Result<std::vector<ExceptionTableEntry>> decode_exception_table(std::string_view table) {
  std::vector<ExceptionTableEntry> entries;
  size_t i = 0;
  auto read = [&](uint32_t& v) -> bool {
    uint64_t acc = 0;
    while (i < table.size()) {
      auto b = static_cast<uint8_t>(table[i++]);
      acc = (acc << 6) | (b & 63);
      // Checking after each group also keeps the 64-bit accumulator from overflowing on a long run
      // of continuation bytes.
      if (acc > 0xffffffffu) return false;
      if (!(b & 0x40)) {
        v = static_cast<uint32_t>(acc);
        return true;
      }
    }
    return false;
  };
  while (i < table.size()) {
    uint32_t start = 0, length = 0, target = 0, other = 0;
    if (!read(start) || !read(length) || !read(target) || !read(other))
      return std::unexpected(infra::Error::invalid_data(
          fmt::format("exception table ends inside an entry at byte {} of {}", i, table.size())));
    // The table stores a length, not an end: start 5, length 3, target 20 become bytes [10, 16)
    // handled at 40. `other` is no offset and is not doubled.
    entries.push_back({2 * start, 2 * (start + length), 2 * target, other});
  }
  return entries;
}

std::string encode_exception_table(std::span<const ExceptionTableEntry> entries) {
  std::string out;
  for (const ExceptionTableEntry& e : entries) {
    // Only the start carries the entry mark, and the four numbers must keep the order in which the
    // decoder reads them.
    write_varint_be(out, e.start / 2, true);
    write_varint_be(out, (e.end - e.start) / 2, false);
    write_varint_be(out, e.target / 2, false);
    write_varint_be(out, e.other, false);
  }
  return out;
}

}  // namespace quon::o3
