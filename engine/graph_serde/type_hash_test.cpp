/*
 * Checks the schema description as text and as a digest, using small types that exist only to be
 * described. The text tests pin the grammar and the ordinals, which depend on the order in which
 * types are first met. The digest tests pin one fixed value, compare variants of a record, and
 * rebuild one digest by hand from its raw bytes.
 */
#include "graph_serde/type_hash.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "graph_serde/identity_hashes.hpp"
#include "infra/hex.hpp"

namespace quon::graph_serde {

enum class Shade : uint8_t { Light, Dark };
// This specialization and the one for `HashUuid` stand outside the unnamed namespace, because they
// must be declared in a namespace that encloses their primary template.
template <>
struct EnumInfo<Shade> {
  static constexpr std::string_view name = "Shade";
  static constexpr std::array<std::string_view, 2> alternatives = {"Light", "Dark"};
};

struct HashUuid {
  std::array<uint8_t, 16> bytes{};
};
template <>
inline constexpr bool is_uuid_v<HashUuid> = true;

namespace {

// A small schema shaped like a module with its scope and symbols.
struct TSymbol {
  // The struct needs no data members: the description comes only from the types and names passed
  // to `field`.
  static void hash_type(TypeHasher& h) {
    h.record("Symbol").field<std::string_view>("name").field<Cell<uint16_t>>("flags").end();
  }
};
struct TScope {
  static void hash_type(TypeHasher& h) {
    h.record("Scope")
        .field<infra::StableSet<ByAddress<const TSymbol*>>>("defs")
        .field<infra::StableMap<std::string_view, TScope>>("children")
        .end();
  }
};
struct TModule {
  static void hash_type(TypeHasher& h) {
    h.record("Module")
        .field<std::string_view>("name")
        .field<TScope>("scope")
        .field<Cell<uint32_t>>("size")
        .field<uint32_t>("count")
        .end();
  }
};

// Ordinals run in order of first description, and the root takes none: string_view 0, TScope 1,
// the set 2, ByAddress 3, the pointer 4, TSymbol 5, Cell<uint16_t> 6, uint16_t 7, the map 8,
// Cell<uint32_t> 9, uint32_t 10. Hence `count` is "reused(#10)", and the map's value, TScope
// inside itself, is "reused(#1)". Adding or moving a field shifts the numbers after it.
TEST(TypeHashTest, DescriptionOfANestedSelfReferencingSchema) {
  EXPECT_EQ(type_description<TModule>(),
            "struct Module(name((str)),scope(struct Scope(defs(set(by_address(&(struct Symbol(name(reused(#0)),"
            "flags((u16)),))))),children(map(reused(#0),reused(#1))),)),size((u32)),count(reused(#10)),)");
}

TEST(TypeHashTest, FingerprintIsStableAcrossRunsAndBuilds) {
  // b3sum over the description above, its "#n" numbers as 8 little-endian
  // bytes. Fixed here so that a change of the grammar, its fixed words or the
  // hashing shows up; equal in every process.
  EXPECT_EQ(infra::to_hex(calc_type_hash<TModule>()),
            "057d9b3f8d5f052692ca73779046ffa811a10986b00ca340058a57c89856f0b0");
}

TEST(TypeHashTest, CachedFingerprintIsComputedOnceForAllThreads) {
  std::vector<const infra::Blake3Digest*> seen(4);
  std::vector<std::thread> threads;
  // `i` is captured by value because the loop changes it while threads run; each thread writes its
  // own element, and the joins come before the reads.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &cached_type_hash<TModule>(); });
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(*seen[0], calc_type_hash<TModule>());
}

// Variants of one record: each differs from the first in one way.
template <int V>
struct Sample {
  static void hash_type(TypeHasher& h) {
    auto r = h.record("Sample");
    if constexpr (V == 0) r.field<uint32_t>("a").field<std::vector<std::string_view>>("b");
    if constexpr (V == 1) r.field<uint32_t>("renamed").field<std::vector<std::string_view>>("b");   // field name
    if constexpr (V == 2) r.field<std::vector<std::string_view>>("b").field<uint32_t>("a");         // field order
    if constexpr (V == 3) r.field<uint64_t>("a").field<std::vector<std::string_view>>("b");         // wider field
    if constexpr (V == 4) r.field<uint32_t>("a").field<std::unordered_set<std::string_view>>("b");  // collection kind
    if constexpr (V == 5) r.field<uint32_t>("a").field<std::vector<std::string>>("b");              // owned text
    if constexpr (V == 6) r.field<uint32_t>("a").field<std::vector<std::string_view>>("b").field<Shade>("c");
    r.end();
  }
};

TEST(TypeHashTest, EverySchemaChangeChangesTheFingerprint) {
  const infra::Blake3Digest digests[] = {calc_type_hash<Sample<0>>(), calc_type_hash<Sample<1>>(),
                                         calc_type_hash<Sample<2>>(), calc_type_hash<Sample<3>>(),
                                         calc_type_hash<Sample<4>>(), calc_type_hash<Sample<5>>(),
                                         calc_type_hash<Sample<6>>()};
  // The set drops equal digests, so its size reaches 7 only if no two variants collide.
  std::set<infra::Blake3Digest> distinct(std::begin(digests), std::end(digests));
  EXPECT_EQ(distinct.size(), std::size(digests));
  EXPECT_EQ(type_description<Sample<2>>(), "struct Sample(b(array((str))),a((u32)),)");
  EXPECT_EQ(type_description<Sample<6>>(), "struct Sample(a((u32)),b(array((str))),c(enum Shade(Light=0()Dark=1())),)");
}

TEST(TypeHashTest, HoldersTakeOrdinalsWithoutText) {
  struct Plain {
    static void hash_type(TypeHasher& h) { h.record("R").field<uint32_t>("a").field<uint32_t>("b").end(); }
  };
  struct Held {
    static void hash_type(TypeHasher& h) { h.record("R").field<Cell<uint32_t>>("a").field<uint32_t>("b").end(); }
  };
  // In `Plain`, uint32_t is the first type and gets 0. In `Held`, the Cell takes 0 and its content
  // 1, so the second field points to 1 although the rest of the text is the same.
  EXPECT_EQ(type_description<Plain>(), "struct R(a((u32)),b(reused(#0)),)");
  EXPECT_EQ(type_description<Held>(), "struct R(a((u32)),b(reused(#1)),)");
  EXPECT_NE(calc_type_hash<Plain>(), calc_type_hash<Held>());

  // A reused entry is "reused(", the ordinal as 8 little-endian bytes and ")": 16 bytes.
  TypeHasher manual;
  manual.write_str("struct R(a((u32)),b(reused(");
  const uint8_t zero[8] = {};
  manual.write_bytes(zero);
  // The first ")" closes the reused entry, the second closes field `b`, and the last ends the
  // record. Only the joined bytes matter to the digest, not how the calls split them.
  manual.write_str(")),)");
  EXPECT_EQ(manual.finish(), calc_type_hash<Plain>());
}

TEST(TypeHashTest, PrimitiveAndValueTexts) {
  struct Kinds {
    static void hash_type(TypeHasher& h) {
      h.record("K")
          .field<uint8_t>("u8")
          .field<infra::u128>("u128")
          .field<bool>("flag")
          .field<std::string>("owned")
          .field<std::filesystem::path>("path")
          .field<HashUuid>("id")
          .field<std::chrono::nanoseconds>("elapsed")
          .field<std::chrono::sys_time<std::chrono::nanoseconds>>("at")
          .field<std::array<uint8_t, 16>>("raw")
          .field<const TSymbol*>("sym")
          .field<TSymbol*>("same_sym")
          .field<infra::StableBox<uint16_t>>("boxed")
          .end();
    }
  };
  // "#16" is the array length, the other "#" numbers are ordinals. `sym` enters the pointer as 9,
  // TSymbol as 10, string_view as 11, the Cell as 12 and uint16_t as 13. `same_sym` maps to the
  // same const pointer type, so it reuses 9; the StableBox takes 14 without text, and its content
  // reuses 13.
  EXPECT_EQ(type_description<Kinds>(),
            "struct K(u8((u8)),u128((u128)),flag((bool)),owned((String)),path((path)),id((Uuid)),"
            "elapsed((duration)),at((utc_datetime)),raw(([u8;#16])),"
            "sym(&(struct Symbol(name((str)),flags((u16)),))),same_sym(reused(#9)),boxed(reused(#13)),)");
}

}  // namespace
}  // namespace quon::graph_serde
