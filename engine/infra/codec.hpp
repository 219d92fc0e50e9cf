// The compact message encoding: every message between processes and the
// session data in the KV store.
//
// - single bytes (uint8_t, int8_t) and booleans: one byte (a boolean is 0 or 1);
// - wider integers: LEB128 varints, signed ones zig-zag encoded first; a
//   varint of a B-bit type takes at most ceil(B / 7) bytes;
// - floats and doubles: their little-endian IEEE bytes;
// - enumerations: the variant's index in declaration order as a varint, then
//   the variant's fields (a std::variant of structs, or a plain enum whose
//   values are 0..n-1 and which declares `codec_enum_count` next to it);
// - strings, byte strings, sequences and maps: a varint count, then the items;
// - options: a 0 or 1 byte before the value;
// - structures, pairs, tuples and fixed arrays: their fields in order, with no
//   names and no count.
//
// A structure takes part by listing its fields:
//
//   struct Batch {
//     uint32_t worker;
//     std::vector<std::string> tests;
//     std::optional<double> deadline;
//     QUON_CODEC_FIELDS(worker, tests, deadline)
//   };
//   enum class CompressType { Zstd, Lz4 };
//   constexpr uint64_t codec_enum_count(CompressType) { return 2; }
//
//   std::vector<uint8_t> buf;
//   encode_into(batch, buf);                 // appends; reuse buf across messages
//   Result<Batch> back = decode<Batch>(buf);
//
// Decoding never trusts a count: a string, byte string or sequence whose count
// exceeds what the remaining input could hold fails before anything is
// reserved. Failures are `Error` values: `UnexpectedEof` for input that ends
// early, `InvalidData` for malformed input.
//
// Decoding into views: `std::string_view`, `std::span<const uint8_t>` and
// `SeqView<T>` (infra/codec_view.hpp) decode without a heap allocation; they
// point into the input, which must outlive them. A message type holding them
// is a decode-side form for a receiver that handles the message while its
// frame is alive; anything kept is copied out of it.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "infra/error.hpp"
#include "infra/siphash.hpp"  // u128

namespace quon::infra {

using i128 = __int128;

// The reader's small operations are forced inline: a message decodes through
// many nested field readers, and a call per byte read would cost more than
// the reading.
#define QUON_CODEC_INLINE [[gnu::always_inline]] inline

#define QUON_CODEC_FIELDS(...)                          \
  auto codec_fields() { return std::tie(__VA_ARGS__); } \
  auto codec_fields() const { return std::tie(__VA_ARGS__); }

// Appends encoded values to a byte buffer.
class CodecWriter {
 public:
  explicit CodecWriter(std::vector<uint8_t>& out) : out_(&out) {}

  void u8(uint8_t v) { out_->push_back(v); }
  void i8(int8_t v) { out_->push_back(static_cast<uint8_t>(v)); }
  void boolean(bool v) { out_->push_back(v ? 1 : 0); }
  void varint(u128 v) {
    while (v >= 0x80) {
      out_->push_back(static_cast<uint8_t>(v) | 0x80);
      v >>= 7;
    }
    out_->push_back(static_cast<uint8_t>(v));
  }
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out_->push_back(static_cast<uint8_t>(v) | 0x80);
      v >>= 7;
    }
    out_->push_back(static_cast<uint8_t>(v));
  }
  void zigzag(int64_t v) { varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  void zigzag(i128 v) { varint((static_cast<u128>(v) << 1) ^ static_cast<u128>(v >> 127)); }
  void f32(float v) { raw(&v, 4); }
  void f64(double v) { raw(&v, 8); }
  // A count of items that follow.
  void len(uint64_t n) { varint(n); }
  void bytes(std::span<const uint8_t> b) {
    len(b.size());
    raw(b.data(), b.size());
  }
  void str(std::string_view s) {
    len(s.size());
    raw(s.data(), s.size());
  }
  void raw(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    out_->insert(out_->end(), b, b + n);
  }

  template <class T>
  void put(const T& value);

  std::vector<uint8_t>& buffer() { return *out_; }

 private:
  std::vector<uint8_t>* out_;
};

// Reads encoded values from a byte span. After a failure the reader's position
// is unspecified.
class CodecReader {
 public:
  explicit CodecReader(std::span<const uint8_t> in) : in_(in) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }
  // How many of `n` items of `item_size` bytes in memory a decoder may
  // reserve room for: never more than the remaining input's size in bytes,
  // so that a claimed count cannot make a small message allocate much.
  size_t reservable(uint64_t n, size_t item_size) const {
    return static_cast<size_t>(std::min<uint64_t>(n, remaining() / (item_size == 0 ? 1 : item_size)));
  }
  bool at_end() const { return pos_ == in_.size(); }

  QUON_CODEC_INLINE Result<uint8_t> u8() {
    if (pos_ >= in_.size()) return eof(1);
    return in_[pos_++];
  }
  Result<int8_t> i8() {
    auto b = QUON_TRY(u8());
    return static_cast<int8_t>(b);
  }
  QUON_CODEC_INLINE Result<bool> boolean() {
    const uint8_t b = QUON_TRY(u8());
    if (b > 1) [[unlikely]]
      return bad_boolean(b);
    return b == 1;
  }

  // A varint of an unsigned type. A one-byte varint, and any varint with
  // room for the longest form left in the input (the common case), is read
  // inline without a bound check per byte; a longer one near the end of the
  // input, and every malformed varint, out of line.
  template <std::unsigned_integral U>
  QUON_CODEC_INLINE Result<U> varint() {
    if constexpr (sizeof(U) > 1) {
      constexpr unsigned BITS = sizeof(U) * 8;
      constexpr unsigned MAX_BYTES = (BITS + 6) / 7;
      const uint8_t* p = in_.data() + pos_;
      // One byte: most counts, indexes and small numbers.
      if (pos_ < in_.size() && p[0] < 0x80) [[likely]] {
        ++pos_;
        return static_cast<U>(p[0]);
      }
      if (in_.size() - pos_ >= MAX_BYTES) [[likely]] {
        uint64_t v = 0;
        for (unsigned i = 0; i < MAX_BYTES; ++i) {
          const uint8_t b = p[i];
          v |= uint64_t{b & 0x7Fu} << (7 * i);
          if (b < 0x80) {
            // Only the longest form can carry bits the type does not have.
            if (i + 1 == MAX_BYTES && (b >> (BITS - 7 * i)) != 0) break;
            pos_ += i + 1;
            return static_cast<U>(v);
          }
        }
      }
    }
    auto v = QUON_TRY(varint_long(sizeof(U) * 8));
    return static_cast<U>(v);
  }
  Result<u128> varint128() { return varint_bits(128); }
  template <std::signed_integral S>
  QUON_CODEC_INLINE Result<S> zigzag() {
    using U = std::make_unsigned_t<S>;
    auto v = QUON_TRY(varint<U>());
    const U u = static_cast<U>(v);
    return static_cast<S>(static_cast<U>(u >> 1) ^ static_cast<U>(-static_cast<U>(u & 1)));
  }
  Result<i128> zigzag128() {
    auto v = QUON_TRY(varint_bits(128));
    return static_cast<i128>(v >> 1) ^ -static_cast<i128>(v & 1);
  }
  Result<float> f32() {
    float v;
    QUON_TRY(copy_out(&v, 4));
    return v;
  }
  Result<double> f64() {
    double v;
    QUON_TRY(copy_out(&v, 8));
    return v;
  }

  // A count of items, each taking at least `min_item_bytes` of the remaining
  // input: a count they cannot fit in fails here.
  QUON_CODEC_INLINE Result<uint64_t> len(size_t min_item_bytes = 1) {
    auto n = varint<uint64_t>();
    if (!n) [[unlikely]]
      return n;
    // n * min_item_bytes > remaining, without a division.
    uint64_t need;
    const bool too_many = min_item_bytes != 0
                              ? __builtin_mul_overflow(*n, uint64_t{min_item_bytes}, &need) || need > remaining()
                              : *n > MAX_EMPTY_ITEMS;
    if (too_many) [[unlikely]]
      return bad_len(*n, min_item_bytes);
    return n;
  }
  // Sequences of items that take no bytes are capped, so that a forged count
  // cannot make a reader loop for ages.
  static constexpr uint64_t MAX_EMPTY_ITEMS = uint64_t{1} << 20;
  // A counted byte string, pointing into the input.
  QUON_CODEC_INLINE Result<std::span<const uint8_t>> bytes() {
    auto n = QUON_TRY(len(1));
    return raw(n);
  }
  // A counted UTF-8 string, pointing into the input. ASCII text is checked
  // inline, eight bytes at a time; anything else out of line.
  QUON_CODEC_INLINE Result<std::string_view> str() {
    const size_t at = pos_;
    auto b = QUON_TRY(bytes());
    std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
    if (!is_ascii(s)) [[unlikely]] {
      QUON_TRY(check_utf8(s, at));
    }
    return s;
  }
  // The input from offset `start` to the current position.
  std::span<const uint8_t> consumed_since(size_t start) const { return in_.subspan(start, pos_ - start); }
  // The next `n` bytes as they are.
  QUON_CODEC_INLINE Result<std::span<const uint8_t>> raw(size_t n) {
    if (n > remaining()) return eof(n);
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  template <class T>
  Result<void> get(T& out);

 private:
  Result<u128> varint_bits(unsigned bits);
  // A varint of up to 64 bits that the inline path did not read.
  Result<uint64_t> varint_long(unsigned bits);
  std::unexpected<Error> bad_len(uint64_t n, size_t min_item_bytes) const;
  static std::unexpected<Error> bad_boolean(uint8_t b);
  static bool is_ascii(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
    uint64_t bits = 0;
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      bits |= w;
    }
    for (; n > 0; ++p, --n) bits |= static_cast<uint8_t>(*p);
    return (bits & 0x8080808080808080ULL) == 0;
  }
  // Fails unless `s`, read at offset `at`, is valid UTF-8.
  static Result<void> check_utf8(std::string_view s, size_t at);
  Result<void> copy_out(void* dst, size_t n) {
    if (n > remaining()) return eof(n);
    std::memcpy(dst, in_.data() + pos_, n);
    pos_ += n;
    return {};
  }
  std::unexpected<Error> eof(size_t need) const;

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Per-type encoding. `Codec<T>` offers write(w, v), read(r, v) and min_size,
// the fewest bytes any value of T takes.

template <class T, class = void>
struct Codec;

template <class T>
concept HasCodecFields = requires(T& t) { t.codec_fields(); };

template <class E>
concept CodecEnum = std::is_enum_v<E> && requires(E e) {
  { codec_enum_count(e) } -> std::convertible_to<uint64_t>;
};

template <>
struct Codec<bool> {
  static constexpr size_t min_size = 1;
  static void write(CodecWriter& w, bool v) { w.boolean(v); }
  QUON_CODEC_INLINE static Result<void> read(CodecReader& r, bool& v) {
    auto b = QUON_TRY(r.boolean());
    v = b;
    return {};
  }
};

template <>
struct Codec<uint8_t> {
  static constexpr size_t min_size = 1;
  static void write(CodecWriter& w, uint8_t v) { w.u8(v); }
  QUON_CODEC_INLINE static Result<void> read(CodecReader& r, uint8_t& v) {
    auto b = QUON_TRY(r.u8());
    v = b;
    return {};
  }
};

template <>
struct Codec<int8_t> {
  static constexpr size_t min_size = 1;
  static void write(CodecWriter& w, int8_t v) { w.i8(v); }
  QUON_CODEC_INLINE static Result<void> read(CodecReader& r, int8_t& v) {
    auto b = QUON_TRY(r.i8());
    v = b;
    return {};
  }
};

template <class U>
  requires(std::unsigned_integral<U> && sizeof(U) > 1 && !std::same_as<U, bool> && !std::same_as<U, char16_t> &&
           !std::same_as<U, char32_t> && !std::same_as<U, char8_t>)
struct Codec<U> {
  static constexpr size_t min_size = 1;
  static void write(CodecWriter& w, U v) { w.varint(static_cast<uint64_t>(v)); }
  QUON_CODEC_INLINE static Result<void> read(CodecReader& r, U& v) {
    auto x = QUON_TRY(r.varint<U>());
    v = x;
    return {};
  }
};

template <class S>
  requires(std::signed_integral<S> && sizeof(S) > 1 && !std::same_as<S, wchar_t>)
struct Codec<S> {
  static constexpr size_t min_size = 1;
  static void write(CodecWriter& w, S v) { w.zigzag(static_cast<int64_t>(v)); }
  QUON_CODEC_INLINE static Result<void> read(CodecReader& r, S& v) {
    auto x = QUON_TRY(r.zigzag<S>());
    v = x;
    return {};
  }
};

template <>
struct Codec<u128> {
  static constexpr size_t min_size = 1;
  static void write(CodecWriter& w, u128 v) { w.varint(v); }
  static Result<void> read(CodecReader& r, u128& v) {
    auto x = QUON_TRY(r.varint128());
    v = x;
    return {};
  }
};

template <>
struct Codec<i128> {
  static constexpr size_t min_size = 1;
  static void write(CodecWriter& w, i128 v) { w.zigzag(v); }
  static Result<void> read(CodecReader& r, i128& v) {
    auto x = QUON_TRY(r.zigzag128());
    v = x;
    return {};
  }
};

template <>
struct Codec<float> {
  static constexpr size_t min_size = 4;
  static void write(CodecWriter& w, float v) { w.f32(v); }
  static Result<void> read(CodecReader& r, float& v) {
    auto x = QUON_TRY(r.f32());
    v = x;
    return {};
  }
};

template <>
struct Codec<double> {
  static constexpr size_t min_size = 8;
  static void write(CodecWriter& w, double v) { w.f64(v); }
  static Result<void> read(CodecReader& r, double& v) {
    auto x = QUON_TRY(r.f64());
    v = x;
    return {};
  }
};

template <>
struct Codec<std::string> {
  static constexpr size_t min_size = 1;
  static void write(CodecWriter& w, const std::string& v) { w.str(v); }
  static Result<void> read(CodecReader& r, std::string& v) {
    auto s = QUON_TRY(r.str());
    v.assign(s);
    return {};
  }
};

// Decoding points into the input, which must outlive the view.
template <>
struct Codec<std::string_view> {
  static constexpr size_t min_size = 1;
  static void write(CodecWriter& w, std::string_view v) { w.str(v); }
  QUON_CODEC_INLINE static Result<void> read(CodecReader& r, std::string_view& v) {
    auto s = QUON_TRY(r.str());
    v = s;
    return {};
  }
};

// Decoding points into the input, which must outlive the view.
template <>
struct Codec<std::span<const uint8_t>> {
  static constexpr size_t min_size = 1;
  static void write(CodecWriter& w, std::span<const uint8_t> v) { w.bytes(v); }
  QUON_CODEC_INLINE static Result<void> read(CodecReader& r, std::span<const uint8_t>& v) {
    auto b = QUON_TRY(r.bytes());
    v = b;
    return {};
  }
};

template <>
struct Codec<std::monostate> {
  static constexpr size_t min_size = 0;
  static void write(CodecWriter&, std::monostate) {}
  static Result<void> read(CodecReader&, std::monostate&) { return {}; }
};

template <CodecEnum E>
struct Codec<E> {
  static constexpr size_t min_size = 1;
  static void write(CodecWriter& w, E v) { w.varint(static_cast<uint64_t>(v)); }
  static Result<void> read(CodecReader& r, E& v);
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr size_t min_size = 1;
  static void write(CodecWriter& w, const std::optional<T>& v) {
    w.u8(v ? 1 : 0);
    if (v) Codec<T>::write(w, *v);
  }
  static Result<void> read(CodecReader& r, std::optional<T>& v);
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr size_t min_size = 1;
  static void write(CodecWriter& w, const std::vector<T>& v) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      w.bytes(v);
    } else {
      w.len(v.size());
      for (const T& item : v) Codec<T>::write(w, item);
    }
  }
  static Result<void> read(CodecReader& r, std::vector<T>& v);
};

template <class K, class V, class Cmp, class A>
struct Codec<std::map<K, V, Cmp, A>> {
  static constexpr size_t min_size = 1;
  static void write(CodecWriter& w, const std::map<K, V, Cmp, A>& m) {
    w.len(m.size());
    for (const auto& [k, v] : m) {
      Codec<K>::write(w, k);
      Codec<V>::write(w, v);
    }
  }
  static Result<void> read(CodecReader& r, std::map<K, V, Cmp, A>& m);
};

template <class T, size_t N>
struct Codec<std::array<T, N>> {
  static constexpr size_t min_size = N * Codec<T>::min_size;
  static void write(CodecWriter& w, const std::array<T, N>& v) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      w.raw(v.data(), N);
    } else {
      for (const T& item : v) Codec<T>::write(w, item);
    }
  }
  static Result<void> read(CodecReader& r, std::array<T, N>& v) {
    for (T& item : v) {
      QUON_TRY(Codec<T>::read(r, item));
    }
    return {};
  }
};

// Also serves the tuples of references that QUON_CODEC_FIELDS gives.
template <class... Ts>
struct Codec<std::tuple<Ts...>> {
  static constexpr size_t min_size = (size_t{0} + ... + Codec<std::remove_cvref_t<Ts>>::min_size);
  template <class Tuple>
  static void write(CodecWriter& w, const Tuple& t) {
    std::apply([&](const auto&... f) { (Codec<std::remove_cvref_t<decltype(f)>>::write(w, f), ...); }, t);
  }
  template <class Tuple>
  static Result<void> read(CodecReader& r, Tuple&& t) {
    // Stops at the first failing field; a success moves nothing.
    Result<void> res;
    auto field = [&](auto& f) __attribute__((always_inline)) {
      auto e = Codec<std::remove_cvref_t<decltype(f)>>::read(r, f);
      if (e) [[likely]]
        return true;
      res = std::unexpected(std::move(e.error()));
      return false;
    };
    std::apply([&](auto&... f) { (void)(field(f) && ...); }, t);
    return res;
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr size_t min_size = Codec<A>::min_size + Codec<B>::min_size;
  static void write(CodecWriter& w, const std::pair<A, B>& p) {
    Codec<A>::write(w, p.first);
    Codec<B>::write(w, p.second);
  }
  static Result<void> read(CodecReader& r, std::pair<A, B>& p) {
    QUON_TRY(Codec<A>::read(r, p.first));
    return Codec<B>::read(r, p.second);
  }
};

template <class... Ts>
struct Codec<std::variant<Ts...>> {
  static constexpr size_t min_size = 1;
  static void write(CodecWriter& w, const std::variant<Ts...>& v) {
    w.varint(static_cast<uint64_t>(v.index()));
    std::visit([&](const auto& alt) { Codec<std::remove_cvref_t<decltype(alt)>>::write(w, alt); }, v);
  }
  static Result<void> read(CodecReader& r, std::variant<Ts...>& v);
};

template <HasCodecFields T>
struct Codec<T> {
  using Fields = decltype(std::declval<T&>().codec_fields());
  static constexpr size_t min_size = Codec<std::remove_cvref_t<Fields>>::min_size;
  static void write(CodecWriter& w, const T& v) { Codec<Fields>::write(w, v.codec_fields()); }
  static Result<void> read(CodecReader& r, T& v) { return Codec<Fields>::read(r, v.codec_fields()); }
};

// ---------------------------------------------------------------------------

namespace detail {
Error codec_error(ErrorKind kind, std::string message);
std::unexpected<Error> bad_option_tag(uint8_t tag);
std::unexpected<Error> bad_enum_index(uint64_t index, uint64_t count);
inline constexpr uint64_t MAX_EMPTY_ITEMS = CodecReader::MAX_EMPTY_ITEMS;
}  // namespace detail

template <class T>
void CodecWriter::put(const T& value) {
  Codec<T>::write(*this, value);
}

template <class T>
Result<void> CodecReader::get(T& out) {
  return Codec<T>::read(*this, out);
}

template <CodecEnum E>
QUON_CODEC_INLINE Result<void> Codec<E>::read(CodecReader& r, E& v) {
  auto i = QUON_TRY(r.varint<uint64_t>());
  const uint64_t count = codec_enum_count(E{});
  if (i >= count) return detail::bad_enum_index(i, count);
  v = static_cast<E>(i);
  return {};
}

template <class T>
QUON_CODEC_INLINE Result<void> Codec<std::optional<T>>::read(CodecReader& r, std::optional<T>& v) {
  auto tag = QUON_TRY(r.u8());
  if (tag == 0) {
    v.reset();
    return {};
  }
  if (tag != 1) return detail::bad_option_tag(tag);
  v.emplace();
  return Codec<T>::read(r, *v);
}

template <class T>
Result<void> Codec<std::vector<T>>::read(CodecReader& r, std::vector<T>& v) {
  v.clear();
  if constexpr (std::is_same_v<T, uint8_t>) {
    auto b = QUON_TRY(r.bytes());
    v.assign(b.begin(), b.end());
    return {};
  } else {
    auto n = QUON_TRY(r.len(Codec<T>::min_size));
    // Sized once: the count is bounded by the input left (see len), so this
    // never reserves more than a well-formed message of this size needs.
    if constexpr (Codec<T>::min_size != 0) v.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
      QUON_TRY(Codec<T>::read(r, v.emplace_back()));
    }
    return {};
  }
}

template <class K, class V, class Cmp, class A>
Result<void> Codec<std::map<K, V, Cmp, A>>::read(CodecReader& r, std::map<K, V, Cmp, A>& m) {
  m.clear();
  auto n = QUON_TRY(r.len(Codec<K>::min_size + Codec<V>::min_size));
  for (uint64_t i = 0; i < n; ++i) {
    K k{};
    V v{};
    QUON_TRY(Codec<K>::read(r, k));
    QUON_TRY(Codec<V>::read(r, v));
    m.insert_or_assign(std::move(k), std::move(v));
  }
  return {};
}

template <class... Ts>
Result<void> Codec<std::variant<Ts...>>::read(CodecReader& r, std::variant<Ts...>& v) {
  auto i = QUON_TRY(r.varint<uint64_t>());
  if (i >= sizeof...(Ts)) return detail::bad_enum_index(i, sizeof...(Ts));
  using Reader = Result<void> (*)(CodecReader&, std::variant<Ts...>&);
  static constexpr Reader readers[] = {+[](CodecReader& rr, std::variant<Ts...>& vv) -> Result<void> {
    return Codec<Ts>::read(rr, vv.template emplace<Ts>());
  }...};
  return readers[i](r, v);
}

// Appends the encoding of `value` to `out`.
template <class T>
void encode_into(const T& value, std::vector<uint8_t>& out) {
  CodecWriter w(out);
  Codec<T>::write(w, value);
}

template <class T>
std::vector<uint8_t> encode(const T& value) {
  std::vector<uint8_t> out;
  encode_into(value, out);
  return out;
}

// Decodes one value that must span the whole input.
template <class T>
Result<T> decode(std::span<const uint8_t> bytes) {
  CodecReader r(bytes);
  T value{};
  QUON_TRY(Codec<T>::read(r, value));
  if (!r.at_end()) {
    return std::unexpected(
        detail::codec_error(ErrorKind::InvalidData, std::to_string(r.remaining()) + " trailing bytes after message"));
  }
  return value;
}

}  // namespace quon::infra
