/*
 * GoogleTest suite for a binary graph serializer, checked both against hand-built byte streams and
 * by round trips. A writing session turns values into bytes through a buffering sink, and a
 * reading session rebuilds them from a source, with strings and shared records numbered as they
 * first appear. Those numbers live in the sessions, so payloads that refer back to each other must
 * be read in the order they were written, through one session. A session that meets an error
 * refuses further work, which is why the failure cases take fresh ones. Records that own heap
 * memory are destroyed by dropping their table before the reader goes away.
 */
#include "graph_serde/graph_serde.hpp"

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/testing/assert_ok.hpp"

namespace quon::graph_serde {

enum class Color : uint8_t { Red, Green, Blue };
// The position of a name here is the byte in the stream: Green is written as 1, and a byte of 3 is
// past the last alternative and fails to read. The order must therefore match the enumerators.
template <>
struct EnumInfo<Color> {
  static constexpr std::string_view name = "Color";
  static constexpr std::array<std::string_view, 3> alternatives = {"Red", "Green", "Blue"};
};

struct TestUuid {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const TestUuid&) const = default;
};
// Opts the type in to the UUID encoding; the specialization has to be visible before the first use
// that serializes a TestUuid.
template <>
inline constexpr bool is_uuid_v<TestUuid> = true;

namespace {

using infra::ErrorKind;
using infra::StableAlloc;
using namespace std::chrono_literals;

// Bytes of a stream, built by hand.
struct Bytes {
  std::vector<uint8_t> v;
  // The appenders return the object itself so that a stream reads left to right in one expression;
  // the finished bytes are then taken from v.
  Bytes& u8(uint8_t b) {
    v.push_back(b);
    return *this;
  }
  // Shifting puts the low byte first whatever the host's byte order: 3 becomes 03 followed by
  // seven zero bytes. Counts, lengths, string indexes and record ordinals all use this eight-byte
  // form.
  Bytes& u64(uint64_t n) {
    for (int i = 0; i < 8; ++i) v.push_back(static_cast<uint8_t>(n >> (8 * i)));
    return *this;
  }
  Bytes& u32(uint32_t n) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(n >> (8 * i)));
    return *this;
  }
  Bytes& text(std::string_view s) {
    v.insert(v.end(), s.begin(), s.end());
    return *this;
  }
  // A string in full: mark 2, length, bytes.
  Bytes& str(std::string_view s) { return u8(2).u64(s.size()).text(s); }
};

// Writes values through one session and sink into a byte vector.
class Writer {
 public:
  // Each call has its own vector and sink, so the result holds just this payload, while the
  // session carries string indexes and record ordinals over from earlier calls. The flush is
  // needed because the sink holds small writes back; without it most results here would be empty.
  template <class T>
  std::vector<uint8_t> write(const T& v) {
    std::vector<uint8_t> out;
    VecWriter w(out);
    Sink sink(w);
    auto r = serialize(v, session, sink);
    EXPECT_OK(r);
    EXPECT_OK(sink.flush());
    return out;
  }
  // Outlives the single write calls, so a second payload can refer to strings and records of the
  // first. It is public so that tests can look at its counts.
  SerializeSession session;
};

// Reads values through one session over one arena.
class Reader {
 public:
  Reader() : session(StableAlloc::create()) {}
  // Decodes one value from the front of the bytes through a new source, keeping the session's
  // tables between calls. Bytes left over after the value are not checked. Keep the Reader alive
  // while using returned views or record pointers, since they refer to storage behind the session.
  template <class T>
  Result<T> read(std::span<const uint8_t> bytes) {
    SpanReader r(bytes);
    Source in(r);
    return deserialize<T>(session, in);
  }
  DeserializeSession session;
};

// ---------------------------------------------------------------------------
// Sink and source

// A writer that records each write it receives, and can be told to fail.
class RecordingWriter final : public ByteWriter {
 public:
  // The failure check comes first, so a refused write leaves both the recorded sizes and the data
  // untouched.
  Result<void> write_all(std::span<const uint8_t> bytes) override {
    if (fail) return std::unexpected(Error::from_errno(EPIPE, "downstream"));
    writes.push_back(bytes.size());
    data.insert(data.end(), bytes.begin(), bytes.end());
    return {};
  }
  Result<void> flush() override {
    ++flushes;
    return {};
  }
  // Sizes of the single calls, which show where the sink split or joined its writes; the data
  // alone could not tell that.
  std::vector<size_t> writes;
  std::vector<uint8_t> data;
  int flushes = 0;
  bool fail = false;
};

// A reader that hands out at most `chunk` bytes per call.
class TrickleReader final : public ByteReader {
 public:
  TrickleReader(std::span<const uint8_t> in, size_t chunk) : in_(in), chunk_(chunk) {}
  Result<size_t> read(std::span<uint8_t> out) override {
    // The smallest of the space asked for, the chunk limit and what is left. At the end of the
    // input this gives 0, which is how the reader signals that nothing more will come.
    const size_t n = std::min({out.size(), chunk_, in_.size() - pos_});
    std::memcpy(out.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::span<const uint8_t> in_;
  size_t chunk_;
  size_t pos_ = 0;
};

TEST(SinkTest, BuffersSmallWritesAndPassesLargeOnesThrough) {
  RecordingWriter w;
  Sink sink(w);
  // The sizes pin the buffer's behaviour: one write of 5000 fits, a second would make 10000 and
  // does not, and 9000 bytes bypass the buffer.
  std::vector<uint8_t> small(5000, 1), large(9000, 2);
  ASSERT_OK(sink.write(small));
  EXPECT_TRUE(w.writes.empty());
  ASSERT_OK(sink.write(small));  // does not fit: the buffer goes first
  EXPECT_THAT(w.writes, ::testing::ElementsAre(5000));
  ASSERT_OK(sink.write(large));  // buffer, then the large write directly
  EXPECT_THAT(w.writes, ::testing::ElementsAre(5000, 5000, 9000));
  ASSERT_OK(sink.write_u32(0x04030201));
  ASSERT_OK(sink.flush());
  EXPECT_THAT(w.writes, ::testing::ElementsAre(5000, 5000, 9000, 4));
  // Only the explicit flush reaches the writer's own flush; the earlier emptying of the buffer
  // calls write_all alone.
  EXPECT_EQ(w.flushes, 1);
  // 5000 + 5000 + 9000 + 4 bytes, so nothing was lost or sent twice. The last four show the number
  // 0x04030201 going out low byte first.
  EXPECT_EQ(w.data.size(), 19004u);
  EXPECT_THAT(std::vector<uint8_t>(w.data.end() - 4, w.data.end()), ::testing::ElementsAre(1, 2, 3, 4));
}

TEST(SinkTest, WriterErrorIsPassedUpUnchanged) {
  RecordingWriter w;
  w.fail = true;
  Sink sink(w);
  // Eight bytes stay in the buffer, so this succeeds although the writer is already failing; the
  // error first appears when the flush hands them on.
  ASSERT_OK(sink.write_u64(7));  // still buffered
  auto r = sink.flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::from_errno(EPIPE, "downstream"));
}

TEST(SourceTest, ReadsAcrossShortReadsAndLargeValues) {
  std::vector<uint8_t> data(20000);
  // Multiplying by 7 gives a pattern that repeats only every 256 bytes, so data shifted by a small
  // offset would not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // Chunks of 1 and 3 force many short reads within a single value, while 100000 is more than the
  // whole input and lets every call return all it can.
  for (size_t chunk : {1, 3, 8192, 100000}) {
    TrickleReader r(data, chunk);
    Source in(r);
    auto b = in.read_u8();
    ASSERT_OK(b);
    EXPECT_EQ(*b, data[0]);
    std::vector<uint8_t> big(12000);
    // Starts at offset 1, after the single byte read above, and ends at 12001. The number that
    // follows is therefore compared with the four bytes at that offset.
    ASSERT_OK(in.read_exact(big));
    EXPECT_TRUE(std::equal(big.begin(), big.end(), data.begin() + 1)) << chunk;
    auto n = in.read_u32();
    ASSERT_OK(n);
    uint32_t expect;
    std::memcpy(&expect, data.data() + 12001, 4);
    EXPECT_EQ(*n, expect);
    // 1 + 12000 + 4 = 12005 bytes are used up, which leaves 7995. Asking for 7996 is one too many,
    // so the read must fail rather than return a short result.
    std::vector<uint8_t> rest(data.size() - 12005 + 1);
    auto end = in.read_exact(rest);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), ErrorKind::UnexpectedEof);
  }
}

// ---------------------------------------------------------------------------
// Strings

TEST(StringTableTest, InternedTextIsWrittenOnce) {
  auto arena = StableAlloc::create();
  const std::string_view a = arena->intern_str("mod.func");
  // Built from a separate temporary, yet interning returns the text already in the arena. Strings
  // are matched by identity, so the writer sees one string three times and sends index 0 for the
  // later two.
  const std::string_view same = arena->intern_str(std::string("mod.") + "func");
  Writer w;
  const auto bytes = w.write(std::vector<std::string_view>{a, same, a});
  EXPECT_EQ(bytes, Bytes().u64(3).str("mod.func").u8(1).u64(0).u8(1).u64(0).v);
  EXPECT_EQ(w.session.string_count(), 1u);
}

TEST(StringTableTest, EqualOwnedTextsAreSeparateStrings) {
  // Each std::string holds its own copy, so equal contents do not make them one string. Even the
  // empty text is counted, which gives three indexes for three elements.
  const std::vector<std::string> texts = {"dup", "dup", ""};
  Writer w;
  const auto bytes = w.write(texts);
  // Both copies in full; the empty string is 2 and eight zero bytes, and takes an index.
  EXPECT_EQ(bytes, Bytes().u64(3).str("dup").str("dup").u8(2).u64(0).v);
  EXPECT_EQ(w.session.string_count(), 3u);
  Reader r;
  EXPECT_EQ(r.read<std::vector<std::string>>(bytes).value(), texts);
  EXPECT_EQ(r.session.string_count(), 3u);
}

TEST(StringTableTest, ReadTextLivesInTheArenaAndBackReferencesResolve) {
  Reader r;
  // Mark 1 with index 0 points back to the first string of the stream. The address check below
  // shows that both views share one piece of text instead of two equal copies.
  auto v = r.read<std::vector<std::string_view>>(Bytes().u64(3).str("x.y").u8(1).u64(0).str("").v);
  ASSERT_OK(v);
  EXPECT_THAT(*v, ::testing::ElementsAre("x.y", "x.y", ""));
  EXPECT_EQ((*v)[0].data(), (*v)[1].data());
}

TEST(StringTableTest, PathsAreWrittenAsUtf8) {
  // The byte FF is not valid UTF-8 and is written as the three bytes of the replacement character
  // U+FFFD. The conversion loses information: what reads back is the replaced name, not the
  // original one.
  const std::vector<std::filesystem::path> paths = {"pkg/mod.py", std::string("bad\xff.py"), "pkg/mod.py"};
  Writer w;
  const auto bytes = w.write(paths);
  // Identity, not content: the two equal paths are separate objects.
  EXPECT_EQ(bytes, Bytes().u64(3).str("pkg/mod.py").str("bad\xEF\xBF\xBD.py").str("pkg/mod.py").v);
  Reader r;
  auto back = r.read<std::vector<std::filesystem::path>>(bytes);
  ASSERT_OK(back);
  EXPECT_EQ((*back)[1].native(), "bad\xEF\xBF\xBD.py");
}

// ---------------------------------------------------------------------------
// Every value kind, by value

struct AllKinds {
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  infra::u128 u128 = 0;
  bool flag = false;
  std::array<uint8_t, 4> raw{};
  std::string_view view;
  std::string owned;
  std::filesystem::path path;
  Color color = Color::Red;
  std::vector<uint32_t> list;
  std::unordered_set<std::string> set;
  std::unordered_map<std::string, uint16_t> map;
  infra::StableVec<std::string_view> svec;
  infra::StableSet<std::string_view> sset;
  infra::StableMap<std::string_view, uint64_t> smap;
  Cell<uint32_t> cell;
  TestUuid id;
  std::chrono::nanoseconds elapsed{};
  std::chrono::sys_time<std::chrono::nanoseconds> at{};

  // The stable containers take an arena when constructed, so this type has no default constructor,
  // unlike the record types further down.
  explicit AllKinds(StableAlloc& arena) : svec(arena), sset(arena), smap(arena) {}

  Result<void> serialize(SerializeSession& s, Sink& out) const {
    // The stream holds neither field names nor types, so this list and the one in
    // deserialize_fields must name the same fields in the same order. Swapping two in one list
    // alone would make later bytes be read as the wrong field.
    return write_fields(s, out, u8, u16, u32, u64, u128, flag, raw, view, owned, path, color, list, set, map, svec,
                        sset, smap, cell, id, elapsed, at);
  }
  Result<void> deserialize_fields(DeserializeSession& s, Source& in) {
    return read_fields(s, in, u8, u16, u32, u64, u128, flag, raw, view, owned, path, color, list, set, map, svec, sset,
                       smap, cell, id, elapsed, at);
  }
};

TEST(ValueKindsTest, RoundTripEveryKind) {
  auto arena = StableAlloc::create();
  AllKinds v(*arena);
  v.u8 = 0xAB;
  v.u16 = 0xBEEF;
  v.u32 = 0xDEADBEEF;
  v.u64 = 0x0123456789ABCDEFULL;
  // The two halves differ, so exchanging them on either side would show up in the comparison.
  v.u128 = (infra::u128{0xFEDCBA9876543210ULL} << 64) | 0x1122334455667788ULL;
  v.flag = true;
  v.raw = {9, 8, 7, 6};
  v.view = arena->intern_str("name");
  v.owned = "owned text";
  v.path = "dir/file.py";
  v.color = Color::Blue;
  v.list = {1, 2, 3};
  v.set = {"a", "b"};
  v.map = {{"k1", 1}, {"k2", 2}};
  // Pushed in reverse alphabetical order, so the check after reading can tell kept insertion order
  // from sorting. The set and the map below do the same with q before p and m2 before m1.
  for (auto s : {"z", "y", "x"}) v.svec.push(arena->intern_str(s));
  for (auto s : {"q", "p"}) v.sset.insert_check(arena->intern_str(s));
  v.smap.insert_check(arena->intern_str("m2"), 2);
  v.smap.insert_check(arena->intern_str("m1"), 1);
  v.cell.set(77);
  for (uint8_t i = 0; i < 16; ++i) v.id.bytes[i] = i;
  v.elapsed = 5s + 250ms;
  // A leap day with a single nanosecond on top: rounding to microseconds, or a slip in the
  // calendar, would change the value.
  v.at = std::chrono::sys_days(std::chrono::year{2024} / 2 / 29) + 13h + 1ns;

  Writer w;
  const auto bytes = w.write(v);
  Reader r;
  auto back = r.read<AllKinds>(bytes);
  ASSERT_OK(back);
  EXPECT_EQ(back->u8, v.u8);
  EXPECT_EQ(back->u16, v.u16);
  EXPECT_EQ(back->u32, v.u32);
  EXPECT_EQ(back->u64, v.u64);
  EXPECT_TRUE(back->u128 == v.u128);
  EXPECT_EQ(back->flag, true);
  EXPECT_EQ(back->raw, v.raw);
  EXPECT_EQ(back->view, "name");
  EXPECT_EQ(back->owned, v.owned);
  EXPECT_EQ(back->path, v.path);
  EXPECT_EQ(back->color, Color::Blue);
  EXPECT_EQ(back->list, v.list);
  EXPECT_EQ(back->set, v.set);
  EXPECT_EQ(back->map, v.map);
  EXPECT_THAT(std::vector<std::string_view>(back->svec.begin(), back->svec.end()),
              ::testing::ElementsAre("z", "y", "x"));
  EXPECT_THAT(std::vector<std::string_view>(back->sset.begin(), back->sset.end()), ::testing::ElementsAre("q", "p"));
  // Stops the test here on a wrong length, because the lines below access entries 0 and 1 by
  // position.
  ASSERT_EQ(back->smap.len(), 2u);
  EXPECT_EQ(back->smap.entry(0).key, "m2");
  EXPECT_EQ(back->smap.entry(1).value, 1u);
  EXPECT_EQ(back->cell.get(), 77u);
  EXPECT_EQ(back->id, v.id);
  EXPECT_EQ(back->elapsed, v.elapsed);
  EXPECT_EQ(back->at, v.at);
  // Collections read back keep their elements in one segment.
  EXPECT_EQ(back->svec.segment_count(), 1u);
}

// Exact bytes of single values, and how odd input reads.
TEST(ValueKindsTest, FixedEncodings) {
  Writer w;
  EXPECT_EQ(w.write(uint16_t{0x0102}), Bytes().u8(2).u8(1).v);
  const infra::u128 big = (infra::u128{2} << 64) | 1;
  // The value is 2 * 2^64 + 1, and the low half goes first: 1, then 2, each in eight bytes.
  EXPECT_EQ(w.write(big), Bytes().u64(1).u64(2).v);
  EXPECT_EQ(w.write(true), Bytes().u8(1).v);
  EXPECT_EQ(w.write(Color::Green), Bytes().u8(1).v);
  // A duration is split into whole seconds in eight bytes and the remaining nanoseconds in four:
  // 7,000,000,123 ns is 7 s and 123 ns. A time point, as below, is a single signed count of
  // nanoseconds since the epoch.
  EXPECT_EQ(w.write(std::chrono::nanoseconds(7'000'000'123)), Bytes().u64(7).u32(123).v);
  // 1969-12-31T23:59:59.5 UTC.
  const auto before_epoch = std::chrono::sys_time<std::chrono::nanoseconds>(-500ms);
  const auto dt = w.write(before_epoch);
  // The negative count is stored as its 64-bit two's complement pattern, so times before 1970 need
  // no separate sign.
  EXPECT_EQ(dt, Bytes().u64(static_cast<uint64_t>(int64_t{-500'000'000})).v);

  Reader r;
  // A byte other than 0 or 1 does not fail here: 2 reads as false.
  EXPECT_EQ(r.read<bool>(Bytes().u8(2).v).value(), false);
  EXPECT_EQ(r.read<bool>(Bytes().u8(1).v).value(), true);
  EXPECT_EQ(r.read<std::chrono::sys_time<std::chrono::nanoseconds>>(dt).value(), before_epoch);
  // Nanoseconds beyond a second carry into the seconds: 5 s + 2.5e9 ns is 7.5 s.
  EXPECT_EQ(r.read<std::chrono::nanoseconds>(Bytes().u64(5).u32(2'500'000'000u).v).value(), 7500ms);
  // A coarser time point rounds down, also before the epoch.
  EXPECT_EQ(r.read<std::chrono::sys_time<std::chrono::seconds>>(dt).value(),
            std::chrono::sys_time<std::chrono::seconds>(-1s));
}

// ---------------------------------------------------------------------------
// Shared records

int destroyed_nodes = 0;

struct Node {
  // The name appears in error texts and in the cache summary, such as "Node=2". Tables themselves
  // are found by type, not by this name.
  static constexpr std::string_view record_name = "Node";
  std::string_view name;
  std::string note;  // owns heap memory: drop_cached must destroy it
  // Each link is written as mark 2 and the whole record on its first occurrence, or as mark 1 and
  // an ordinal after that. Since a link can lead to further nodes, writing and reading recurse
  // through this field.
  std::vector<const Node*> links;

  // Counts every destruction, including that of nodes local to a test, so a test sets the counter
  // to 0 just before the drop it wants to measure.
  ~Node() { ++destroyed_nodes; }
  Result<void> serialize(SerializeSession& s, Sink& out) const { return write_fields(s, out, name, note, links); }
  Result<void> deserialize_fields(DeserializeSession& s, Source& in) { return read_fields(s, in, name, note, links); }
};

struct Leaf {
  static constexpr std::string_view record_name = "Leaf";
  uint32_t value = 0;
  Result<void> serialize(SerializeSession& s, Sink& out) const { return write_fields(s, out, value); }
  Result<void> deserialize_fields(DeserializeSession& s, Source& in) { return read_fields(s, in, value); }
};

// Drops the Node table of a reader at the end of a test, as an owner would.
struct DropNodes {
  DeserializeSession& s;
  // Declare it after the Reader it refers to: locals are destroyed in reverse order, so the drop
  // runs while the session still exists, also when an assertion leaves the test early.
  ~DropNodes() { s.drop_cached(type_id<Node>()); }
};

TEST(SharedRecordTest, SharedRecordIsWrittenOnceAndReadAsOneAddress) {
  Node shared{"shared", "x", {}};
  Node a{"a", "", {&shared}};
  const std::vector<const Node*> roots = {&a, &shared};
  Writer w;
  const auto bytes = w.write(roots);
  // a in full (ordinal 0) with shared in full inside it (ordinal 1); then shared by ordinal.
  const auto expected = Bytes().u64(2).u8(2).str("a").str("").u64(1).u8(2).str("shared").str("x").u64(0).u8(1).u64(1).v;
  EXPECT_EQ(bytes, expected);

  Reader r;
  DropNodes drop{r.session};
  auto back = r.read<std::vector<const Node*>>(bytes);
  ASSERT_OK(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0]->links.at(0), (*back)[1]);
  EXPECT_EQ((*back)[1]->name, "shared");
  // The four strings are "a" and its empty note, then "shared" and "x". The second root adds none,
  // as it is only a reference.
  EXPECT_EQ(r.session.cache_summary(), "Node=2, strings=4");
}

TEST(SharedRecordTest, SelfReferenceReadsBackToItself) {
  Node loop{"loop", "", {}};
  // Set after construction because the links need the node's own address. The node takes ordinal 0
  // before its fields are handled, so both links can already refer to it; numbering it afterwards
  // would recurse without end.
  loop.links = {&loop, &loop};
  Writer w;
  const auto bytes = w.write(static_cast<const Node*>(&loop));
  EXPECT_EQ(bytes, Bytes().u8(2).str("loop").str("").u64(2).u8(1).u64(0).u8(1).u64(0).v);
  Reader r;
  DropNodes drop{r.session};
  auto back = r.read<const Node*>(bytes);
  ASSERT_OK(back);
  EXPECT_THAT((*back)->links, ::testing::ElementsAre(*back, *back));
}

TEST(SharedRecordTest, OrdinalsCountPerRecordType) {
  Leaf l0{10}, l1{11};
  Node n{"n", "", {}};
  Writer w;
  struct Mixed {
    const Leaf* a;
    const Node* b;
    const Leaf* c;
    const Leaf* d;
    Result<void> serialize(SerializeSession& s, Sink& out) const { return write_fields(s, out, a, b, c, d); }
    Result<void> deserialize_fields(DeserializeSession& s, Source& in) { return read_fields(s, in, a, b, c, d); }
  };
  // Each type counts from 0: l0 is Leaf 0, n is Node 0 and l1 is Leaf 1. The last field is l1
  // again and becomes mark 1 with ordinal 1, unaffected by the Node in between.
  const auto bytes = w.write(Mixed{&l0, &n, &l1, &l1});
  EXPECT_EQ(bytes, Bytes().u8(2).u32(10).u8(2).str("n").str("").u64(0).u8(2).u32(11).u8(1).u64(1).v);
  Reader r;
  DropNodes drop{r.session};
  auto back = r.read<Mixed>(bytes);
  ASSERT_OK(back);
  EXPECT_EQ(back->c, back->d);
  EXPECT_EQ(back->c->value, 11u);
  EXPECT_EQ(r.session.cache_summary(), "Leaf=2, Node=1, strings=2");
}

TEST(SharedRecordTest, SessionsSpanSeveralPayloads) {
  auto arena = StableAlloc::create();
  Node base{arena->intern_str("base"), "", {}};
  Node delta{arena->intern_str("delta"), "", {&base}};
  Writer w;
  const auto first = w.write(static_cast<const Node*>(&base));
  const auto second = w.write(std::vector<const Node*>{&base, &delta});
  // Passes the very view that base holds, so the text is recognised as string 0 of the first
  // payload.
  const auto third = w.write(std::vector<std::string_view>{base.name});
  // The later payloads refer back by ordinal and by string index.
  EXPECT_EQ(second, Bytes().u64(2).u8(1).u64(0).u8(2).str("delta").str("").u64(1).u8(1).u64(0).v);
  EXPECT_EQ(third, Bytes().u64(1).u8(1).u64(0).v);

  Reader r;
  DropNodes drop{r.session};
  auto b = r.read<const Node*>(first);
  auto d = r.read<std::vector<const Node*>>(second);
  ASSERT_TRUE(b && d);
  EXPECT_EQ(d->at(0), *b);
  EXPECT_EQ(d->at(1)->links.at(0), *b);
  EXPECT_THAT(r.read<std::vector<std::string_view>>(third).value(), ::testing::ElementsAre("base"));
  // The strings are "base", its empty note, "delta" and another empty note. The two notes are
  // separate objects and take an index each.
  EXPECT_EQ(r.session.cache_summary(), "Node=2, strings=4");

  // A fresh reader has no record 0.
  Reader fresh;
  // The first element of this payload is a reference to record 0, which was sent in the first
  // payload, so a session that skipped that one cannot resolve it.
  auto miss = fresh.read<std::vector<const Node*>>(second);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message(), "Cache Node id=0 not found, len=0 ");
  EXPECT_EQ(miss.error().kind(), ErrorKind::Other);
}

TEST(SharedRecordTest, DropCachedDestroysRecordsAndKeepsTheName) {
  // A text of 100 characters does not fit in the usual small-string buffer, so each record read
  // back owns heap memory that only its destructor releases.
  Node a{"a", std::string(100, 'n'), {}};
  Node b{"b", std::string(100, 'm'), {&a}};
  Writer w;
  const auto bytes = w.write(static_cast<const Node*>(&b));
  Reader r;
  EXPECT_EQ(r.session.cache_summary(), "strings=0");
  ASSERT_TRUE(r.read<const Node*>(bytes));
  destroyed_nodes = 0;
  r.session.drop_cached(type_id<Node>());
  EXPECT_EQ(destroyed_nodes, 2);
  // The type stays listed with a count of zero, and the strings stay too, because they do not
  // belong to the record table.
  EXPECT_EQ(r.session.cache_summary(), "Node=0, strings=4");
  // Dropping again, or a type never read, does nothing.
  r.session.drop_cached(type_id<Node>());
  r.session.drop_cached(type_id<Leaf>());
  EXPECT_EQ(destroyed_nodes, 2);
}

// Record types of their own, many at once: a session finds each type's table
// through a small memo, and types share its slots.
template <int N>
struct Kind {
  // All instances share this name, so only the type itself can keep their tables apart.
  static constexpr std::string_view record_name = "Kind";
  uint32_t value = 0;
  Result<void> serialize(SerializeSession& s, Sink& out) const { return write_fields(s, out, value); }
  Result<void> deserialize_fields(DeserializeSession& s, Source& in) { return read_fields(s, in, value); }
};

TEST(SharedRecordTest, ManyRecordTypesKeepTheirOwnTables) {
  constexpr int TYPES = 40;  // more types than the memo has slots
  // Calls f once for each N in increasing order. The number arrives as an integral_constant, so
  // the callee can recover it at compile time through decltype and name Kind<N>.
  const auto each = []<int... N>(std::integer_sequence<int, N...>, auto&& f) {
    (f(std::integral_constant<int, N>{}), ...);
  };
  const auto types = std::make_integer_sequence<int, TYPES>{};

  // Every type's two records: in full in the first payload, by ordinal in the
  // later ones; the types interleave, so lookups keep moving between tables.
  std::vector<std::array<const void*, 2>> records(TYPES);
  each(types, [&](auto n) {
    constexpr int N = decltype(n)::value;
    // The lambda body is instantiated once per N, so each type has its own static pair. Static
    // storage keeps the addresses valid for all three payloads, and the session recognises records
    // by address.
    static const Kind<N> kept[2] = {{N * 10}, {N * 10 + 1}};
    records[N] = {&kept[0], &kept[1]};
  });
  std::array<std::vector<uint8_t>, 3> payloads;
  Writer w;
  for (auto& p : payloads) {
    each(types, [&](auto n) {
      constexpr int N = decltype(n)::value;
      using K = Kind<N>;
      // The records go out in reverse, so ordinal 0 belongs to the second one. For N = 5, ordinal
      // 0 holds the value 51 and ordinal 1 holds 50.
      const auto bytes =
          w.write(std::vector<const K*>{static_cast<const K*>(records[N][1]), static_cast<const K*>(records[N][0])});
      p.insert(p.end(), bytes.begin(), bytes.end());
    });
  }
  // From the second round on there are only references: a count of 8 bytes and two references of 9
  // make 26 bytes per type, the same in each round. The first payload carries the values instead.
  EXPECT_EQ(payloads[1], payloads[2]);

  Reader r;
  std::vector<std::array<const void*, 2>> first(TYPES);  // ordinals 0 and 1 of each type as read
  for (size_t round = 0; round < payloads.size(); ++round) {
    SpanReader bytes(payloads[round]);
    // One source serves the whole round, because the vectors of all 40 types lie one after another
    // in the payload and must be read in the order they were written.
    Source in(bytes);
    each(types, [&](auto n) {
      constexpr int N = decltype(n)::value;
      auto back = deserialize<std::vector<const Kind<N>*>>(r.session, in);
      // An assertion inside the lambda ends only this call, so the loop goes on with the next type
      // after a failure.
      ASSERT_OK(back);
      ASSERT_EQ(back->size(), 2u);
      EXPECT_EQ((*back)[0]->value, static_cast<uint32_t>(N * 10 + 1)) << N;
      EXPECT_EQ((*back)[1]->value, static_cast<uint32_t>(N * 10)) << N;
      // The first round stores the addresses; the later rounds hold only references and must lead
      // back to the same objects.
      if (round == 0) first[N] = {(*back)[0], (*back)[1]};
      EXPECT_EQ(first[N][0], (*back)[0]) << "type " << N << " round " << round;
      EXPECT_EQ(first[N][1], (*back)[1]) << "type " << N << " round " << round;
    });
  }

  // A session that moves takes its tables along; the one left behind has none.
  DeserializeSession moved = std::move(r.session);
  EXPECT_EQ(r.session.cache_summary(), "strings=0");
  // The pointer argument serves only to deduce K and is never dereferenced, which is why the
  // callers pass null.
  auto read_ref_of = [&]<class K>(K*, uint64_t ordinal) {
    const auto bytes = Bytes().u8(1).u64(ordinal).v;
    SpanReader reader(bytes);
    Source in(reader);
    return deserialize<const K*>(moved, in);
  };
  auto again = read_ref_of(static_cast<Kind<5>*>(nullptr), 1);
  ASSERT_OK(again);
  EXPECT_EQ(*again, first[5][1]);

  // A dropped table starts again empty, however recently it was used.
  ASSERT_TRUE(read_ref_of(static_cast<Kind<3>*>(nullptr), 0));
  moved.drop_cached(type_id<Kind<3>>());
  auto gone = read_ref_of(static_cast<Kind<3>*>(nullptr), 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Cache Kind id=0 not found, len=0 ");
}

// A record whose read fails stays registered in a valid state; dropping the
// session's table destroys it (the sanitizer build checks nothing leaks).
TEST(SharedRecordTest, FailedReadLeavesValidRecords) {
  Reader r;
  // The outer node claims three links, and the stream stops inside the first, right after its name
  // "inner" and before its note. That leaves two registered nodes and three strings.
  const auto cut = Bytes().u8(2).str("half").str(std::string(64, 'z')).u64(3).u8(2).str("inner").v;
  auto res = r.read<const Node*>(cut);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::UnexpectedEof);
  EXPECT_EQ(r.session.cache_summary(), "Node=2, strings=3");
  // The session is spent: further payloads are refused.
  auto again = r.read<uint8_t>(Bytes().u8(1).v);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Graph stream session cannot be used after an earlier error");
  destroyed_nodes = 0;
  r.session.drop_cached(type_id<Node>());
  // Both the outer node and the half-read inner one are destroyed, so a record must be fit for its
  // destructor from the moment it is registered.
  EXPECT_EQ(destroyed_nodes, 2);
}

// ---------------------------------------------------------------------------
// Corrupt input: one crafted stream per failure.

TEST(CorruptStreamTest, EachFailureHasItsText) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::function<Result<void>(Reader&, std::span<const uint8_t>)> read;
    ErrorKind kind;
    std::string message;  // empty: any message
  };
  // Turns a type into a function that reads that type and returns only success or the error, so
  // that cases with different value types fit in one table.
  auto as = []<class T>(std::type_identity<T>) {
    return [](Reader& r, std::span<const uint8_t> b) -> Result<void> {
      QUON_TRY(r.read<T>(b));
      return {};
    };
  };
  using Strs = std::vector<std::string_view>;
  // The limits are worth tracing. With three strings, the valid indexes are 0 to 2, so 3 fails.
  // Seconds of 2^64 - 1 plus a carry of 1,000,000,000 ns, one more second, overflow 64 bits. And
  // 2^40 s is about 1.1e21 ns, while signed 64-bit nanoseconds end near 9.2e18.
  const Case cases[] = {
      {"input ends inside a number", Bytes().u8(1).u8(2).v, as(std::type_identity<uint32_t>{}),
       ErrorKind::UnexpectedEof, ""},
      {"input ends inside a string", Bytes().u8(2).u64(5).text("ab").v, as(std::type_identity<std::string>{}),
       ErrorKind::UnexpectedEof, ""},
      {"string index at the table's length", Bytes().u64(4).str("a").str("b").str("c").u8(1).u64(3).v,
       as(std::type_identity<Strs>{}), ErrorKind::Other, "Cannot deserialize str from cache, id=3 len=3"},
      {"string mark 0x0a", Bytes().u8(0x0a).u64(0).v, as(std::type_identity<std::string>{}), ErrorKind::Other,
       "Unexpected string mark: a"},
      {"reference ordinal beyond the table", Bytes().u8(1).u64(5).v, as(std::type_identity<const Leaf*>{}),
       ErrorKind::Other, "Cache Leaf id=5 not found, len=0 "},
      {"reference mark 7", Bytes().u8(7).v, as(std::type_identity<const Leaf*>{}), ErrorKind::Other,
       "Deserialize struct ref: unexpected mark: 7"},
      {"enumeration byte naming no alternative", Bytes().u8(3).v, as(std::type_identity<Color>{}), ErrorKind::Other,
       "Deserialize enum: unexpected mark: 3"},
      {"absurd array count", Bytes().u64(uint64_t{1} << 60).v, as(std::type_identity<std::vector<uint64_t>>{}),
       ErrorKind::Other, "Stream count too large: 1152921504606846976"},
      {"absurd string length", Bytes().u8(2).u64(~uint64_t{0}).v, as(std::type_identity<std::string>{}),
       ErrorKind::Other, "Stream count too large: 18446744073709551615"},
      // Large but below the bound: nothing near the claimed size is reserved, and the end of input is reported.
      {"huge stable map count", Bytes().u64(uint64_t{1} << 40).u8(2).v,
       as(std::type_identity<infra::StableMap<std::string_view, uint64_t>>{}), ErrorKind::UnexpectedEof, ""},
      {"huge string length", Bytes().u8(2).u64(uint64_t{1} << 40).text("abc").v, as(std::type_identity<std::string>{}),
       ErrorKind::UnexpectedEof, ""},
      {"duration seconds overflow", Bytes().u64(~uint64_t{0}).u32(1'000'000'000).v,
       as(std::type_identity<std::chrono::duration<uint64_t>>{}), ErrorKind::Other, "Duration out of range"},
      {"duration too long for nanoseconds", Bytes().u64(uint64_t{1} << 40).u32(0).v,
       as(std::type_identity<std::chrono::nanoseconds>{}), ErrorKind::Other, "Duration out of range"},
  };
  for (const Case& c : cases) {
    // A new reader for each case, since a failed read spends its session and the next case would
    // report that instead of its own error.
    Reader r;
    auto res = c.read(r, c.bytes);
    ASSERT_FALSE(res) << c.what;
    EXPECT_EQ(res.error().kind(), c.kind) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(res.error().message(), c.message) << c.what;
    }
  }
}

// Endless nesting of first occurrences: an error before the stack runs out.
TEST(CorruptStreamTest, DeepNestingFailsWithoutExhaustingTheStack) {
  Bytes b;
  b.u8(2).str("n").str("");
  b.u64(1);
  // Each round is one more node in full, nested in the link of the one before: mark 2, name by
  // string index 0, note by index 1, and a count of one link. That is 27 bytes per level, so a
  // small stream can ask for very deep recursion.
  for (int i = 0; i < 200000; ++i) b.u8(2).u8(1).u64(0).u8(1).u64(1).u64(1);
  Reader r;
  auto res = r.read<const Node*>(b.v);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Graph stream records nest too deeply");
  // The nodes read before the limit was reached are still registered and own memory, so they are
  // dropped here although the read failed.
  r.session.drop_cached(type_id<Node>());
}

TEST(CorruptStreamTest, InvalidUtf8IsReportedAndNotEntered) {
  Reader r;
  ::testing::internal::CaptureStdout();
  // The byte C3 starts a two-byte sequence, but the bracket after it cannot continue one. The
  // fault is therefore one byte long and begins after the two valid letters, at index 2.
  auto res = r.read<std::string_view>(Bytes().str("ok\xC3(").v);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::Other);
  EXPECT_EQ(res.error().message(), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(printed, "Failed to deserialize str: invalid utf-8 sequence of 1 bytes from index 2\n");
  EXPECT_EQ(r.session.string_count(), 0u);

  // Further faults: a sequence cut by the end of the text, a surrogate, an overlong form.
  const std::pair<std::string, std::string> more[] = {
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xF0\x9F\x98z", "invalid utf-8 sequence of 3 bytes from index 1"},
  };
  // The length in the message counts the bytes that were still a plausible start: F0 9F 98 is
  // three quarters of a four-byte sequence before z breaks it, hence 3. Text that simply ends in
  // the middle is called incomplete and has no length.
  for (const auto& [text, message] : more) {
    Reader rr;
    ::testing::internal::CaptureStdout();
    auto bad = rr.read<std::string>(Bytes().str(text).v);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), message);
  }
}

TEST(CorruptStreamTest, WriteFailures) {
  Writer w;
  std::vector<uint8_t> out;
  VecWriter vw(out);
  Sink sink(vw);
  // A date-time beyond what signed 64-bit nanoseconds hold.
  const auto far = std::chrono::sys_time<std::chrono::seconds>(std::chrono::seconds(int64_t{1} << 40));
  // Calls serialize directly because Writer::write expects success and would report the wanted
  // error as a test failure.
  auto r = serialize(far, w.session, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  // A failed write spends the session, so each case below starts its own. The sink can be shared,
  // as its output is not examined.
  SerializeSession s2;
  auto neg = serialize(std::chrono::nanoseconds(-1), s2, sink);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "Cannot serialize a negative duration");
  SerializeSession s3;
  auto null = serialize(static_cast<const Leaf*>(nullptr), s3, sink);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message(), "Cannot serialize a null Leaf reference");
  // The writer's own failure comes up unchanged, and the session is spent after it.
  RecordingWriter failing;
  failing.fail = true;
  Sink big(failing);
  SerializeSession s4;
  // 10000 bytes are too many for the sink to hold back, so the writer is reached during serialize.
  // A short string would stay buffered and the error would appear only at the flush, outside the
  // session.
  auto down = serialize(std::string(10000, 'q'), s4, big);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), Error::from_errno(EPIPE, "downstream"));
  EXPECT_TRUE(s4.spent());
}

}  // namespace
}  // namespace quon::graph_serde
