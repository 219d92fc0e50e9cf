#include "bytecode/line_tables.hpp"

#include <fmt/format.h>

namespace quon::o3 {

namespace {

void put(std::string& out, int byte) { out.push_back(static_cast<char>(static_cast<uint8_t>(byte))); }

// 3.10: covers `n` bytes with pairs that carry no line.
void cover_no_line_310(std::string& out, uint64_t n) {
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
    uint64_t chunk = units > 8 ? 8 : units;
    put(out, 0x80 | (15 << 3) | static_cast<int>(chunk - 1));
    units -= chunk;
  }
}

void write_svarint(std::string& out, int64_t v) {
  uint64_t u = v >= 0 ? static_cast<uint64_t>(v) * 2 : static_cast<uint64_t>(-v) * 2 + 1;
  while (u >= 64) {
    put(out, 0x40 | static_cast<int>(u & 63));
    u >>= 6;
  }
  put(out, static_cast<int>(u));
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
      continue;
    }
    if (e.start > b) {
      cover_no_line_310(out, e.start - b);
      b = e.start;
    }
    int64_t line = *e.lineno;
    int64_t d = line - l;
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
      while (units > 0) {
        uint64_t chunk = units > 8 ? 8 : units;
        put(out, 0x80 | (13 << 3) | static_cast<int>(chunk - 1));
        write_svarint(out, delta);
        delta = 0;
        units -= chunk;
      }
      // A zero-unit entry writes nothing, and so does not move the line.
      if (e.end > e.start) l = *e.lineno;
    } else if (e.end >= e_prev + 2) {
      cover_no_location_311(out, (e.end - e_prev) / 2);
    }
    e_prev = e.end;
  }
  return out;
}

void write_varint_be(std::string& out, uint32_t value, bool opens_entry) {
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
    entries.push_back({2 * start, 2 * (start + length), 2 * target, other});
  }
  return entries;
}

std::string encode_exception_table(std::span<const ExceptionTableEntry> entries) {
  std::string out;
  for (const ExceptionTableEntry& e : entries) {
    write_varint_be(out, e.start / 2, true);
    write_varint_be(out, (e.end - e.start) / 2, false);
    write_varint_be(out, e.target / 2, false);
    write_varint_be(out, e.other, false);
  }
  return out;
}

}  // namespace quon::o3
