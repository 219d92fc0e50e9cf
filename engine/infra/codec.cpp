#include "infra/codec.hpp"

#include <cstring>

#include <fmt/format.h>

namespace quon::infra {

namespace {

// Whether `s` is valid UTF-8: no overlong forms, surrogates or values past
// U+10FFFF.
bool utf8_ok(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// A varint of at most `bits` bits from in[pos...], accumulated in `Acc` (64
// bits for the integer types up to 64 bits, 128 for the 128-bit ones); `eof`
// makes the error of input that ends inside it.
template <class Acc, class Eof>
Result<Acc> read_varint(std::span<const uint8_t> in, size_t& pos, unsigned bits, Eof&& eof) {
  const unsigned max_bytes = (bits + 6) / 7;
  Acc value = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    if (pos >= in.size()) return eof(1);
    const uint8_t byte = in[pos++];
    if (i + 1 == max_bytes) {
      // The last byte may carry only the bits the type has left.
      const unsigned left = bits - 7 * i;
      if ((byte & 0x80) != 0 || (left < 7 && (byte >> left) != 0)) {
        return std::unexpected(Error::invalid_data(fmt::format("varint overflows {} bits", bits)));
      }
    }
    value |= static_cast<Acc>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return value;  // not reached: the last byte returns or fails above
}

}  // namespace

namespace detail {

Error codec_error(ErrorKind kind, std::string message) { return Error(kind, std::move(message)); }

std::unexpected<Error> bad_option_tag(uint8_t tag) {
  return std::unexpected(Error::invalid_data(fmt::format("invalid option tag {}", tag)));
}

std::unexpected<Error> bad_enum_index(uint64_t index, uint64_t count) {
  return std::unexpected(Error::invalid_data(fmt::format("invalid variant index {} of {} variants", index, count)));
}

}  // namespace detail

std::unexpected<Error> CodecReader::eof(size_t need) const {
  return std::unexpected(Error::unexpected_eof(
      fmt::format("unexpected end of message: {} bytes needed at offset {}, {} left", need, pos_, remaining())));
}

std::unexpected<Error> CodecReader::bad_boolean(uint8_t b) {
  return std::unexpected(Error::invalid_data(fmt::format("invalid boolean byte {}", b)));
}

Result<u128> CodecReader::varint_bits(unsigned bits) {
  return read_varint<u128>(in_, pos_, bits, [this](size_t need) { return eof(need); });
}

Result<uint64_t> CodecReader::varint_long(unsigned bits) {
  return read_varint<uint64_t>(in_, pos_, bits, [this](size_t need) { return eof(need); });
}

std::unexpected<Error> CodecReader::bad_len(uint64_t n, size_t min_item_bytes) const {
  if (min_item_bytes == 0) {
    return std::unexpected(Error::invalid_data(fmt::format("sequence of {} empty items is too long", n)));
  }
  return std::unexpected(
      Error::unexpected_eof(fmt::format("count {} at offset {} exceeds the {} bytes left", n, pos_, remaining())));
}

Result<void> CodecReader::check_utf8(std::string_view s, size_t at) {
  if (!utf8_ok(s)) return std::unexpected(Error::invalid_data(fmt::format("invalid UTF-8 in string at offset {}", at)));
  return {};
}

}  // namespace quon::infra
