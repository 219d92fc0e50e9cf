/*
 * Checks the two id types against outside references: fixed blob ids, and what the git and b3sum
 * commands print for files holding the same bytes. Those command tests need the tools installed,
 * and a failed command fails the test instead of skipping it. Other tests pin down what an id
 * depends on, its text form, its bytes in the graph stream and the type description behind its
 * type hash.
 */
#include "graph_serde/identity_hashes.hpp"

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "infra/command.hpp"
#include "infra/hex.hpp"
#include "infra/testing/assert_ok.hpp"
#include "infra/testing/support.hpp"

namespace quon::graph_serde {
namespace {

namespace fs = std::filesystem;

// A scratch directory removed at the end of the test.
class TempDir : public quon::testing::TempDir {
 public:
  TempDir() : quon::testing::TempDir("quon-idhash") {}
  fs::path write(const std::string& name, std::string_view bytes) const {
    fs::path p = path() / name;
    quon::testing::write_file(p, bytes);
    return p;
  }
};

TEST(GitHashTest, KnownBlobIds) {
  EXPECT_EQ(GitHash::blob("").to_string(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  EXPECT_EQ(GitHash::blob("abc").to_string(), "f2ba8f84ab5c1bce84a7b441cb1959cfc7093b7f");
}

TEST(GitHashTest, MatchesGitHashObject) {
  TempDir dir;
  const std::string big(70000, 'x');
  // Covers empty content, plain text, bytes with a zero and invalid UTF-8, and a longer input. The
  // explicit length 11 counts 3 + 1 + 6 + 1 bytes; without it the string would end at the embedded
  // zero.
  const std::string cases[] = {"", "print('hi')\n", std::string("nul\0inside\xff", 11), big};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const fs::path file = dir.write("f" + std::to_string(i), cases[i]);
    // --no-filters makes git hash the file's bytes untouched; attribute or line-ending conversion
    // could otherwise change the id.
    auto out = infra::get_command_output("git", {"hash-object", "--no-filters", file.string()}, dir.path());
    ASSERT_OK(out);
    EXPECT_EQ(GitHash::blob(cases[i]).to_string(), *out) << "case " << i;
  }
}

TEST(ModuleHashTest, MatchesB3sumOverTheSameBytes) {
  TempDir dir;
  struct Case {
    std::string project, path, source;
  } cases[] = {
      {"github.com/acme/app", "pkg/mod.py", "import os\n"},
      {"", "", ""},
      {"u", "a/b.py", std::string(100000, 'y')},
  };
  for (const Case& c : cases) {
    // The same byte layout that create hashes piece by piece; with all three parts empty it is
    // still two bytes, the slash and the zero.
    std::string bytes = c.project + "/" + c.path;
    bytes.push_back('\0');
    bytes += c.source;
    const fs::path file = dir.write("m", bytes);
    auto out = infra::get_command_output("b3sum", {"--no-names", file.string()}, dir.path());
    ASSERT_OK(out);
    // b3sum prints the full 32-byte digest as 64 digits; the first 32 digits are the 16 bytes a
    // ModuleHash keeps.
    EXPECT_EQ(ModuleHash::create(c.project, c.path, c.source).to_string(), out->substr(0, 32));
  }
}

TEST(ModuleHashTest, DependsOnPathAndSourceNotOnLocation) {
  const ModuleHash base = ModuleHash::create("proj", "pkg/a.py", "x = 1\n");
  EXPECT_EQ(base, ModuleHash::create("proj", "pkg/a.py", "x = 1\n"));
  EXPECT_NE(base, ModuleHash::create("proj", "pkg/b.py", "x = 1\n"));
  EXPECT_NE(base, ModuleHash::create("proj", "pkg/a.py", "x = 2\n"));
  EXPECT_NE(base, ModuleHash::create("other", "pkg/a.py", "x = 1\n"));
  // The zero byte keeps path and source apart.
  EXPECT_NE(ModuleHash::create("p", "ab", "c"), ModuleHash::create("p", "a", "bc"));
}

TEST(ModuleHashTest, TextForm) {
  ModuleHash h;
  for (uint8_t i = 0; i < 16; ++i) h.hash[i] = i;
  EXPECT_EQ(h.to_string(), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(fmt::format("{}", h), "000102030405060708090a0b0c0d0e0f");
}

TEST(IdentityHashTest, StreamIsTheRawBytes) {
  const ModuleHash m = ModuleHash::create("p", "a.py", "src");
  const GitHash g = GitHash::blob("src");
  std::vector<uint8_t> bytes;
  {
    VecWriter w(bytes);
    Sink sink(w);
    SerializeSession s;
    ASSERT_OK(serialize(m, s, sink));
    ASSERT_OK(serialize(g, s, sink));
    // Flushed before the vector is examined, so that nothing is still held in the sink.
    ASSERT_OK(sink.flush());
  }
  // 16 + 20 = 36 bytes in writing order, with no mark, length or ordinal between them.
  std::vector<uint8_t> expected(m.hash.begin(), m.hash.end());
  expected.insert(expected.end(), g.hash.begin(), g.hash.end());
  EXPECT_EQ(bytes, expected);

  SpanReader r(bytes);
  Source in(r);
  DeserializeSession d(infra::StableAlloc::create());
  EXPECT_EQ(deserialize<ModuleHash>(d, in).value(), m);
  EXPECT_EQ(deserialize<GitHash>(d, in).value(), g);
  // Cut short: the end of input is reported, not a partial hash.
  SpanReader short_r(std::span<const uint8_t>(bytes.data(), 10));
  Source short_in(short_r);
  // A separate session, so the failed read leaves the one used above untouched.
  DeserializeSession d2(infra::StableAlloc::create());
  auto cut = deserialize<ModuleHash>(d2, short_in);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), infra::ErrorKind::UnexpectedEof);
}

TEST(IdentityHashTest, TypeDescriptions) {
  EXPECT_EQ(type_description<ModuleHash>(), "struct ModuleHash(hash(([u8;#16])),)");
  EXPECT_EQ(type_description<GitHash>(), "struct GitHash(hash(([u8;#20])),)");
  // The array length goes in as 8 little-endian bytes, not as text.
  TypeHasher h;
  h.write_str("struct ModuleHash(hash(([u8;");
  const uint8_t sixteen[8] = {16, 0, 0, 0, 0, 0, 0, 0};
  h.write_bytes(sixteen);
  h.write_str("])),)");
  EXPECT_EQ(calc_type_hash<ModuleHash>(), h.finish());
}

}  // namespace
}  // namespace quon::graph_serde
