#include "infra/lossy_utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quon::infra {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `i`, or 0 when the bytes
// there are invalid; `*bad` then receives the length of the maximal subpart
// to replace (at least 1).
size_t valid_sequence(std::string_view s, size_t i, size_t* bad) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    uint8_t x = b(i + k);
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) break;
  }
  if (k > need) return need + 1;
  *bad = k;
  return 0;
}

// The end of the run of ASCII bytes that starts at `i`, read eight bytes at a
// time: source text is mostly ASCII, and checking it a byte at a time through
// `valid_sequence` dominated the validation of large files.
size_t ascii_run_end(std::string_view s, size_t i) {
  constexpr uint64_t HIGH_BITS = 0x8080808080808080ULL;
  while (i + 8 <= s.size()) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & HIGH_BITS) != 0) break;
    i += 8;
  }
  while (i < s.size() && static_cast<uint8_t>(s[i]) < 0x80) ++i;
  return i;
}

// Decodes the character ending at `end` (exclusive) backwards; returns its start.
size_t prev_char_start(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

uint32_t decode_at(std::string_view s, size_t i, size_t* len) {
  uint8_t c = static_cast<uint8_t>(s[i]);
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  uint32_t cp = c & (0x3F >> n);
  for (int k = 1; k <= n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  *len = static_cast<size_t>(n) + 1;
  return cp;
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return !find_utf8_fault(bytes).has_value(); }

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    i = ascii_run_end(bytes, i);
    if (i == bytes.size()) break;
    size_t bad = 0;
    size_t n = valid_sequence(bytes, i, &bad);
    if (n == 0) {
      // A sequence cut by the end of the input, correct so far, is incomplete.
      const bool cut =
          i + bad >= bytes.size() && static_cast<uint8_t>(bytes[i]) >= 0xC2 && static_cast<uint8_t>(bytes[i]) <= 0xF4;
      return Utf8Fault{i, cut ? 0 : bad};
    }
    i += n;
  }
  return std::nullopt;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t run = 0;  // start of the pending run of valid bytes
  for (size_t i = 0; i < bytes.size();) {
    i = ascii_run_end(bytes, i);
    if (i == bytes.size()) break;
    size_t bad = 0;
    size_t n = valid_sequence(bytes, i, &bad);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(bytes.substr(run, i - run));
    out.append(REPLACEMENT);
    i += bad;
    run = i;
  }
  out.append(bytes.substr(run));
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t len = 0;
    if (!is_white_space(decode_at(text, start, &len))) break;
    start += len;
  }
  size_t end = text.size();
  while (end > start) {
    size_t s = prev_char_start(text, end);
    size_t len = 0;
    if (!is_white_space(decode_at(text, s, &len))) break;
    end = s;
  }
  return text.substr(start, end - start);
}

}  // namespace quon::infra
