/*
 * Pins down the byte format of the codec by comparing encodings with literal hex, and its failures
 * by comparing error kinds and messages. Most tests go through encode and decode, which handle a
 * whole message at once; the later ones also drive CodecReader and CodecWriter directly, where a
 * position moves from value to value. Envelope nests most of the supported shapes, and its sample
 * serves both the layout test and the truncation test. SeqView is held against the owning vector
 * form, on good input as well as on broken input.
 */
#include "infra/codec.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "infra/codec_view.hpp"
#include "infra/hex.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::infra {
namespace {

// The result of from_hex is dereferenced unchecked, so the text must be well-formed hex.
std::vector<uint8_t> bytes(std::string_view hex) { return *from_hex(hex); }

// Decodes as T, keeping only success or the error.
template <class T>
Result<void> check(std::span<const uint8_t> b) {
  // Dropping the value gives each instantiation the same signature whatever T is, which lets the
  // tables below hold check<bool> and check<Message> in one function pointer type.
  QUON_TRY(decode<T>(b));
  return {};
}

// Success or the error of a read, without its value.
template <class T>
Result<void> status(Result<T> r) {
  // Does for a single CodecReader call what check does for a whole message; the overflow table
  // needs it because varint and zigzag return different value types.
  QUON_TRY(std::move(r));
  return {};
}

template <class T>
std::string hex_of(const T& v) {
  return to_hex(encode(v));
}

// Varints carry seven bits per byte, lowest group first, with the top bit set while more follow.
// So 300 is ac 02: 300 = 2 * 128 + 44, and 44 with the top bit is 0xac. Signed values are first
// folded to 2n for n >= 0 and -2n - 1 below, so -64 becomes 127 and still fits one byte, while 64
// becomes 128 and needs two.
TEST(Codec, VarintsAndZigZag) {
  EXPECT_EQ(hex_of(uint32_t{0}), "00");
  EXPECT_EQ(hex_of(uint32_t{127}), "7f");
  EXPECT_EQ(hex_of(uint32_t{128}), "8001");
  EXPECT_EQ(hex_of(uint16_t{300}), "ac02");
  EXPECT_EQ(hex_of(std::numeric_limits<uint16_t>::max()), "ffff03");
  EXPECT_EQ(hex_of(std::numeric_limits<uint32_t>::max()), "ffffffff0f");
  EXPECT_EQ(hex_of(std::numeric_limits<uint64_t>::max()), "ffffffffffffffffff01");
  // 128 bits are eighteen full groups of seven plus two bits, hence a last byte of 03.
  EXPECT_EQ(hex_of(~u128{0}), "ffffffffffffffffffffffffffffffffffff03");
  EXPECT_EQ(hex_of(int32_t{0}), "00");
  EXPECT_EQ(hex_of(int32_t{-1}), "01");
  EXPECT_EQ(hex_of(int32_t{1}), "02");
  EXPECT_EQ(hex_of(int16_t{-64}), "7f");
  EXPECT_EQ(hex_of(int16_t{64}), "8001");
  EXPECT_EQ(hex_of(std::numeric_limits<int64_t>::min()), "ffffffffffffffffff01");
  EXPECT_EQ(hex_of(std::numeric_limits<int64_t>::max()), "feffffffffffffffff01");
  EXPECT_EQ(hex_of(std::numeric_limits<int16_t>::min()), "ffff03");
  // Single bytes are not varints.
  EXPECT_EQ(hex_of(uint8_t{200}), "c8");
  // Signed single bytes skip the zig-zag step too: -1 is ff here, where int32_t gives 01.
  EXPECT_EQ(hex_of(int8_t{-1}), "ff");
  EXPECT_EQ(hex_of(true), "01");

  // Extremes read back.
  for (int64_t v :
       {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0}, std::numeric_limits<int64_t>::max()}) {
    EXPECT_EQ(*decode<int64_t>(encode(v)), v);
  }
  EXPECT_EQ(*decode<int16_t>(encode(std::numeric_limits<int16_t>::min())), std::numeric_limits<int16_t>::min());
  EXPECT_EQ(*decode<u128>(encode(~u128{0})), ~u128{0});
  // Folds to 2^127 - 1, a value that needs far more than 64 bits, so a 64-bit intermediate on
  // either side would show.
  const i128 small = -(i128{1} << 126);
  EXPECT_EQ(*decode<i128>(encode(small)), small);
}

// A varint may neither set a bit above its width nor run past the last byte that width can need:
// three bytes for 16 bits, five for 32, ten for 64.
TEST(Codec, VarintLimitsPerWidth) {
  struct Case {
    const char* hex;
    int bits;  // decode as u16, u32 or u64
    bool ok;
  };
  // In ffff04 the third byte adds 4 << 14 = 65536, one more than fits. In ffff83 the third byte
  // asks for a fourth, which counts as overflow and not as missing input. The tenth byte 81 of the
  // longer 64-bit case fails in the same way, although the byte after it is zero. 8000 is zero
  // written in two bytes, and is accepted.
  for (Case c :
       {Case{"ffff03", 16, true}, Case{"ffff04", 16, false}, Case{"ffff83", 16, false}, Case{"ffffffff0f", 32, true},
        Case{"ffffffff10", 32, false}, Case{"ffffffff8f01", 32, false}, Case{"ffffffffffffffffff01", 64, true},
        Case{"ffffffffffffffffff02", 64, false}, Case{"ffffffffffffffffff8100", 64, false}, Case{"8000", 64, true}}) {
    auto in = bytes(c.hex);
    Result<void> r;
    // The width is a template argument, so a run-time number has to be mapped to an instantiation.
    switch (c.bits) {
      case 16: r = check<uint16_t>(in); break;
      case 32: r = check<uint32_t>(in); break;
      default: r = check<uint64_t>(in); break;
    }
    EXPECT_EQ(r.has_value(), c.ok) << c.hex;
    if (!c.ok) {
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData) << c.hex;
      EXPECT_NE(r.error().message().find("varint overflows"), std::string::npos) << r.error().message();
    }
  }
  // Signed values share the limit of their width.
  EXPECT_FALSE(decode<int32_t>(bytes("ffffffff1f")));
  // The largest 32-bit pattern is the folded form of the int32_t minimum, so it must pass; 1f in
  // the fifth byte above sets bit 32 and must not.
  EXPECT_TRUE(decode<int32_t>(bytes("ffffffff0f")));
}

TEST(Codec, FloatsAreLittleEndianIeee) {
  // 1.5f is 0x3fc00000, written lowest byte first.
  EXPECT_EQ(hex_of(1.5f), "0000c03f");
  EXPECT_EQ(hex_of(-2.0), "00000000000000c0");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN differs from itself and -0.0 equals 0.0, so neither could be tested with EXPECT_EQ alone.
  EXPECT_TRUE(std::isnan(*decode<double>(encode(nan))));
  EXPECT_TRUE(std::signbit(*decode<double>(encode(-0.0))));
  EXPECT_EQ(*decode<float>(encode(std::numeric_limits<float>::infinity())), std::numeric_limits<float>::infinity());
}

enum class CompressType { Zstd, Lz4 };
// Gives the codec the bound for the index it reads: with 2, the indices 0 and 1 are valid and 2 is
// rejected, as MalformedValues expects.
constexpr uint64_t codec_enum_count(CompressType) { return 2; }

struct Ping {
  uint64_t seq = 0;
  // The listed fields are written one after another without names or a count, so Ping{1} is the
  // single byte 01.
  QUON_CODEC_FIELDS(seq)
  bool operator==(const Ping&) const = default;
};
struct Work {
  std::string name;
  std::vector<uint32_t> ids;
  QUON_CODEC_FIELDS(name, ids)
  bool operator==(const Work&) const = default;
};
using Message = std::variant<std::monostate, Ping, Work>;

struct Envelope {
  uint8_t version = 0;
  bool urgent = false;
  int32_t delta = 0;
  CompressType compress = CompressType::Zstd;
  std::optional<std::string> note;
  std::vector<uint8_t> payload;
  std::array<uint8_t, 4> tag{};
  std::pair<uint16_t, double> weight;
  std::map<std::string, int64_t> counters;
  std::vector<Message> messages;
  std::tuple<int8_t, std::optional<uint32_t>> extra;
  // The order in this list is the order on the wire. Moving a name changes the layout and breaks
  // the exact bytes expected below.
  QUON_CODEC_FIELDS(version, urgent, delta, compress, note, payload, tag, weight, counters, messages, extra)
  bool operator==(const Envelope&) const = default;
};

// The values are chosen so that each encoding rule leaves a visible trace: a negative delta, a
// text with a two-byte character, a full uint16_t, each alternative of Message, and an option both
// set and unset.
Envelope sample() {
  Envelope e;
  e.version = 3;
  e.urgent = true;
  e.delta = -300;
  e.compress = CompressType::Lz4;
  e.note = "héllo";
  e.payload = {0, 1, 255};
  e.tag = {9, 8, 7, 6};
  e.weight = {65535, 0.25};
  e.counters = {{"a", -1}, {"b", 1LL << 40}};
  e.messages = {std::monostate{}, Ping{7}, Work{"t", {1, 1000}}};
  e.extra = {-5, std::nullopt};
  return e;
}

TEST(Codec, StructsRoundTripWithExactLayout) {
  const Envelope e = sample();
  const std::vector<uint8_t> enc = encode(e);
  // Some bytes worked out: delta -300 folds to 599 = 4 * 128 + 87, giving d7 04; 1 << 40 folds to
  // 2^41, five empty groups and then 40; 1000 = 7 * 128 + 104 gives e8 07. Alternatives of a
  // variant are preceded by their index, so monostate is just 00.
  EXPECT_EQ(to_hex(enc),
            "03"    // version
            "01"    // urgent
            "d704"  // delta -300, zig-zag
            "01"    // compress: variant 1
            "01"
            "06"
            "68c3a96c6c6f"  // note: Some, 6 bytes
            "03"
            "0001ff"    // payload
            "09080706"  // tag: fixed, no count
            "ffff03"
            "000000000000d03f"  // weight
            "02"
            "0161"
            "01"
            "0162"
            "808080808040"  // counters, in key order
            "03"
            "00"
            "01"
            "07"
            "02"
            "0174"
            "02"
            "01"
            "e807"  // messages
            "fb"
            "00");  // extra: int8 as a raw byte, None
  auto back = decode<Envelope>(enc);
  ASSERT_OK(back);
  EXPECT_EQ(*back, e);

  // Appending to a buffer in use keeps what is there.
  std::vector<uint8_t> buf = {0xAA};
  encode_into(Ping{1}, buf);
  EXPECT_EQ(to_hex(buf), "aa01");
}

TEST(Codec, TruncatedInputFailsAtEveryCut) {
  const std::vector<uint8_t> enc = encode(sample());
  // No proper prefix may decode, not even one that ends exactly between two fields, and the
  // failure must be reported as missing input rather than as bad data.
  for (size_t cut = 0; cut < enc.size(); ++cut) {
    auto r = decode<Envelope>(std::span(enc).first(cut));
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().kind(), ErrorKind::UnexpectedEof) << cut << ": " << r.error().to_string();
  }
  auto extra = enc;
  // decode must use up its input, so one surplus byte is an error even after a complete message.
  extra.push_back(0);
  auto r = decode<Envelope>(extra);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "1 trailing bytes after message");
}

TEST(Codec, OverlongCountsFailBeforeAllocating) {
  struct Case {
    const char* hex;
    const char* what;
  };
  // Counts far beyond the input: each would ask for terabytes if trusted.
  auto check = [](auto r, const char* hex) {
    // ASSERT_FALSE returns from the lambda only, so one wrong case does not keep the later ones
    // from running.
    ASSERT_FALSE(r) << hex;
    EXPECT_EQ(r.error().kind(), ErrorKind::UnexpectedEof) << hex;
    EXPECT_NE(r.error().message().find("exceeds"), std::string::npos) << r.error().message();
  };
  // The first six bytes are the count 0x20 << 35 = 2^40, with two bytes left behind it.
  check(decode<std::string>(bytes("8080808080200061")), "string");
  check(decode<std::vector<uint8_t>>(bytes("ffffffffffffffffff01")), "bytes");
  check(decode<std::vector<uint64_t>>(bytes("04010203")), "u64 items");  // 4 items, 3 bytes
  check(decode<std::vector<double>>(bytes("02"
                                          "0000000000000000")),
        "doubles");  // 2 x 8 bytes needed
  check(decode<std::map<std::string, uint8_t>>(bytes("0200")), "map");
  // A count whose bytes (count x item size) overflow 64 bits.
  check(decode<std::vector<std::array<uint8_t, 16>>>(encode(uint64_t{(uint64_t{1} << 60) + 1})), "16-byte items");
  check(decode<SeqView<std::pair<std::string_view, std::string_view>>>(bytes("030000")), "pairs in place");
  // Items of no size are capped instead.
  auto empties = decode<std::vector<std::monostate>>(bytes("ffffffffffffffffff01"));
  // A monostate takes no bytes, so the remaining input puts no bound on the count and a separate
  // limit has to refuse it. That is why the kind is InvalidData here, while a modest count of 5
  // succeeds with nothing after it.
  ASSERT_FALSE(empties);
  EXPECT_EQ(empties.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(decode<std::vector<std::monostate>>(bytes("05"))->size(), 5u);
}

TEST(Codec, MalformedValues) {
  struct Case {
    const char* hex;
    Result<void> (*decode)(std::span<const uint8_t>);
    const char* message;
  };
  // The offset in the UTF-8 messages counts from the start of the text, not of the message: in
  // 02c328 the bad byte c3 follows the length byte, yet is reported at offset 0.
  const Case cases[] = {
      {"02", check<bool>, "invalid boolean byte 2"},
      {"0201", check<std::optional<uint8_t>>, "invalid option tag 2"},
      {"02", check<CompressType>, "invalid variant index 2 of 2 variants"},
      {"03", check<Message>, "invalid variant index 3 of 3 variants"},
      {"02c328", check<std::string>, "invalid UTF-8 in string at offset 0"},
      {"03eda080", check<std::string>, "invalid UTF-8 in string at offset 0"},  // a surrogate
      {"02c0af", check<std::string>, "invalid UTF-8 in string at offset 0"},    // an overlong form
  };
  for (const Case& c : cases) {
    auto r = c.decode(bytes(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData) << c.hex;
    EXPECT_EQ(r.error().to_string(), c.message) << c.hex;
  }
  // A valid four-byte character still passes, so the rejections above are not a refusal of
  // everything outside ASCII.
  EXPECT_EQ(*decode<std::string>(bytes("04f09f9880")), "\xF0\x9F\x98\x80");
}

// Strings are checked eight ASCII bytes at a time: a bad byte, or a character
// cut by the end, must be caught at every position around those words.
TEST(Codec, Utf8CheckedAtEveryPosition) {
  // Lengths up to 20 cover texts shorter than one word, exactly one or two words, and two words
  // with a rest of up to four bytes.
  for (size_t n = 1; n <= 20; ++n) {
    for (size_t at = 0; at < n; ++at) {
      std::string text(n, 'a');
      text[at] = '\xFF';
      EXPECT_FALSE(decode<std::string>(encode(text))) << n << " " << at;
      text[at] = '\xC3';  // the first byte of a two-byte character, alone
      EXPECT_FALSE(decode<std::string>(encode(text))) << n << " " << at;
      // Completes the character, so the text is valid again and one byte longer; with at = 7 its
      // two bytes lie on either side of a word boundary.
      text.insert(at + 1, 1, '\xA9');
      EXPECT_EQ(*decode<std::string>(encode(text)), text) << n << " " << at;
    }
  }
}

// Varints of one and two bytes take the inline path, longer ones the general
// loop: values, truncations and overflows on both sides of the switch.
TEST(Codec, VarintsAcrossTheInlinePath) {
  // 127 and 16383 are the largest values of one and two bytes, 128 and 16384 the first that need
  // one more.
  for (uint64_t v : {uint64_t{0}, uint64_t{127}, uint64_t{128}, uint64_t{16383}, uint64_t{16384}, uint64_t{1} << 21,
                     uint64_t{1} << 63}) {
    EXPECT_EQ(*decode<uint64_t>(encode(v)), v) << v;
    const std::vector<uint8_t> enc = encode(v);
    for (size_t cut = 0; cut < enc.size(); ++cut) {
      auto r = decode<uint64_t>(std::span(enc).first(cut));
      ASSERT_FALSE(r) << v << " cut " << cut;
      EXPECT_EQ(r.error().kind(), ErrorKind::UnexpectedEof) << v << " cut " << cut;
    }
  }
  // The same inside a longer input, where the inline path reads them: the
  // value, the bytes taken, and overflows of each width.
  const std::string pad = "00000000000000000000";
  for (uint64_t v : {uint64_t{0}, uint64_t{300}, uint64_t{1} << 35, ~uint64_t{0}}) {
    std::vector<uint8_t> in = encode(v);
    const size_t n = in.size();
    // The filler has no continuation bit and is not zero, so a reader that took a byte too many
    // would show a wrong position or value.
    in.resize(n + 10, 0x7F);
    CodecReader r(in);
    EXPECT_EQ(*r.varint<uint64_t>(), v);
    EXPECT_EQ(r.position(), n) << v;
  }
  struct Over {
    std::string hex;
    Result<void> (*read)(CodecReader&);
  };
  const Over overflows[] = {
      {"ffffffffffffffffff02", [](CodecReader& r) -> Result<void> { return status(r.varint<uint64_t>()); }},
      {"ffffffffffffffffff80", [](CodecReader& r) -> Result<void> { return status(r.varint<uint64_t>()); }},
      {"ffffffff10", [](CodecReader& r) -> Result<void> { return status(r.varint<uint32_t>()); }},
      {"ffff04", [](CodecReader& r) -> Result<void> { return status(r.varint<uint16_t>()); }},
      {"ffff03", [](CodecReader& r) -> Result<void> { return status(r.zigzag<int16_t>()); }},
      {"ffff04", [](CodecReader& r) -> Result<void> { return status(r.zigzag<int16_t>()); }},
  };
  for (size_t i = 0; i < std::size(overflows); ++i) {
    // The ten zero bytes of padding give the reader something after the last listed byte, so a
    // failure has to come from the overflow and cannot be the end of input.
    const std::vector<uint8_t> in = bytes(overflows[i].hex + pad);
    CodecReader r(in);
    auto res = overflows[i].read(r);
    // The index refers to the row order of the table above, so a row inserted before the fifth has
    // to move this number too.
    if (i == 4) {
      EXPECT_OK(res) << overflows[i].hex;  // int16 min: the largest form that fits
      continue;
    }
    ASSERT_FALSE(res) << overflows[i].hex;
    EXPECT_EQ(res.error().kind(), ErrorKind::InvalidData) << overflows[i].hex;
  }
  EXPECT_EQ(*decode<uint16_t>(bytes("ffff03")), 0xFFFF);
  EXPECT_FALSE(decode<uint16_t>(bytes("ffff04")));
  // ff 7f is 16383, and an odd folded value n stands for -(n + 1) / 2.
  EXPECT_EQ(*decode<int32_t>(bytes("ff7f")), -8192);
  EXPECT_EQ(*decode<int32_t>(bytes("8000")), 0) << "a two-byte form of 0 is read as before";
}

// Sequences, texts and byte strings read in place: the same bytes and the
// same failures as their owning forms, pointing into the input.
TEST(Codec, ViewsReadInPlace) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  using PairsView = SeqView<std::pair<std::string_view, std::string_view>>;
  // Includes an empty key, an empty value and a repeated key: a sequence of pairs keeps its order
  // and its duplicates, unlike a map. The last value is empty on purpose, since the bad input
  // further down is built from its length byte.
  const Pairs pairs = {{"a", "héllo"}, {"", "x"}, {"a", ""}};
  const std::vector<uint8_t> enc = encode(pairs);
  // The view points into enc, which must stay alive and unchanged for as long as the view is used.
  auto view = decode<PairsView>(enc);
  ASSERT_OK(view);
  EXPECT_EQ(view->size(), 3u);
  EXPECT_EQ(encode(*view), enc);
  EXPECT_EQ(view->to_vector<Pairs::value_type>(), pairs);
  size_t n = 0;
  for (const auto& [k, v] : *view) {
    EXPECT_EQ(k, pairs[n].first);
    EXPECT_EQ(v, pairs[n].second);
    // Empty values are held to the same bounds: the last one points just past its length byte,
    // which is the end of enc, so the upper check has to allow equality.
    EXPECT_GE(reinterpret_cast<const uint8_t*>(v.data()), enc.data());
    EXPECT_LE(reinterpret_cast<const uint8_t*>(v.data() + v.size()), enc.data() + enc.size());
    ++n;
  }
  EXPECT_EQ(n, 3u);

  auto empty = decode<SeqView<uint64_t>>(bytes("00"));
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
  // Iterators compare by the items left alone, so an empty sequence starts out equal to its end.
  EXPECT_EQ(empty->begin(), empty->end());
  EXPECT_EQ(encode(*empty), bytes("00"));
  // The input is a temporary, so the items must be copied out within this same expression.
  EXPECT_EQ((decode<SeqView<uint64_t>>(bytes("03"
                                             "01"
                                             "ac02"
                                             "7f"))
                 ->to_vector<uint64_t>()),
            (std::vector<uint64_t>{1, 300, 127}));

  const std::vector<uint8_t> raw = bytes(
      "03"
      "0001ff");
  auto span = decode<std::span<const uint8_t>>(raw);
  ASSERT_OK(span);
  // The span starts after the one-byte count.
  EXPECT_EQ(span->data(), raw.data() + 1);
  EXPECT_EQ(span->size(), 3u);

  // Every cut and a bad character in the last item fail as in the owning form.
  for (size_t cut = 0; cut < enc.size(); ++cut) {
    auto owned = decode<Pairs>(std::span(enc).first(cut));
    auto in_place = decode<PairsView>(std::span(enc).first(cut));
    ASSERT_FALSE(in_place) << cut;
    // Compares the whole error and not just its kind, so a caller can switch between the two forms
    // without seeing other failures.
    EXPECT_EQ(in_place.error(), owned.error()) << cut;
  }
  std::vector<uint8_t> bad = enc;
  bad.back() = 0x01;  // the last value, empty before, becomes the one byte 0xFF
  bad.push_back(0xFF);
  auto owned = decode<Pairs>(bad);
  auto in_place = decode<PairsView>(bad);
  ASSERT_FALSE(in_place);
  EXPECT_EQ(in_place.error().to_string(), owned.error().to_string());
}

TEST(Codec, ReaderReadsAStreamOfValues) {
  std::vector<uint8_t> buf;
  CodecWriter w(buf);
  w.put(uint32_t{5});
  w.str("abc");
  // Becomes the tag 01 and then 03, the folded form of -2. The buffer is thus 05, 03 61 62 63, 01
  // 03: seven bytes, which is the offset named in the last error below.
  w.put(std::optional<int16_t>(-2));
  CodecReader r(buf);
  EXPECT_EQ(*r.varint<uint32_t>(), 5u);
  std::string_view s = *r.str();
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(s.data(), reinterpret_cast<const char*>(buf.data() + 2));  // no copy
  std::optional<int16_t> o;
  ASSERT_OK(r.get(o));
  EXPECT_EQ(o, -2);
  EXPECT_TRUE(r.at_end());
  // Reading at the end must give an error and not touch memory behind the buffer.
  auto past = r.u8();
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().to_string(), "unexpected end of message: 1 bytes needed at offset 7, 0 left");
}

}  // namespace
}  // namespace quon::infra
