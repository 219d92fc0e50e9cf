/*
 * Checks the hunk search, the unit diff of one module pair and the build over a whole graph, from
 * the smallest piece up. The sequence tests use letters as hashes and judge a script twice:
 * `apply` replays the hunks to show that they turn one string into the other, and `min_cost` works
 * out the smallest possible cost by a separate method. The unit tests make a `ModulePair` and read
 * its baseline starts after the call, because `diff_module_units` rewrites them in place. The
 * build tests fill a `DiffFixture` first and then move its baseline graph into a `PGraphDiff`, so
 * baseline modules must be added before that move.
 */
#include "live/pgraph_diff.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/testing/test_graph.hpp"
#include "env/testing/fixtures.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "live/testing/live_fixture.hpp"

namespace quon::live {
namespace {

// Each character becomes one element, so equal letters stand for equal unit hashes.
std::vector<uint32_t> tokens(std::string_view s) { return {s.begin(), s.end()}; }

// Applies the hunks to `a` and returns the result, or "" when they are not
// ascending, overlap, or leave unequal elements outside them.
std::string apply(std::string_view a, std::string_view b, const std::vector<Hunk>& hunks) {
  std::string out;
  uint32_t i = 0;
  uint32_t j = 0;
  for (const Hunk& h : hunks) {
    // The gap before a hunk must be equally long on both sides, since elements outside hunks pair
    // up one to one. The two order checks come first so that the unsigned subtractions cannot
    // wrap.
    if (h.old_start < i || h.new_start < j || h.old_start - i != h.new_start - j) return "";
    // A hunk that changes nothing would slip past the cost check, as it adds 0 there, so it is
    // rejected here.
    if (h.removed() == 0 && h.added() == 0) return "";
    for (; i < h.old_start; ++i, ++j) {
      if (a[i] != b[j]) return "";
      out += a[i];
    }
    // For "ABC" to "AXC" with hunk {1, 2, 1, 2}, the gap has copied A, this line adds X, and both
    // positions move to 2. Setting `i` to `old_end` is what drops B; the tail C is added at the
    // end.
    out += b.substr(h.new_start, h.added());
    i = h.old_end;
    j = h.new_end;
  }
  // The lengths are compared as well as the text because the rest after the last hunk must also be
  // an unchanged pairing.
  if (a.size() - i != b.size() - j || a.substr(i) != b.substr(j)) return "";
  return out + std::string(a.substr(i));
}

// A replaced element counts twice, once as removed and once as added, so {1, 2, 1, 2} costs 2.
// This is the same measure as `min_cost`, which has no cheaper substitution.
size_t cost(const std::vector<Hunk>& hunks) {
  size_t c = 0;
  for (const Hunk& h : hunks) c += h.removed() + h.added();
  return c;
}

// The cost of a minimal edit script: n + m - 2 * LCS.
size_t min_cost(std::string_view a, std::string_view b) {
  // `l[i][j]` is the length of the longest common subsequence of the first i elements of `a` and
  // the first j of `b`. Row 0 and column 0 stay 0 for the empty prefix, which is why both loops
  // start at 1.
  std::vector<std::vector<size_t>> l(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j)
      l[i][j] = a[i - 1] == b[j - 1] ? l[i - 1][j - 1] + 1 : std::max(l[i - 1][j], l[i][j - 1]);
  // For "ABCABBA" and "CBABAC" the longest common subsequence has 4 elements, so the cost is 7 + 6
  // - 8 = 5.
  return a.size() + b.size() - 2 * l[a.size()][b.size()];
}

TEST(SequenceDiffTest, KnownMatchings) {
  struct Case {
    std::string a;
    std::string b;
    std::vector<Hunk> hunks;
  };
  const std::vector<Case> cases = {
      {"", "", {}},
      {"ABC", "ABC", {}},
      {"", "AB", {{0, 0, 0, 2}}},
      {"AB", "", {{0, 2, 0, 0}}},
      {"ABC", "AXC", {{1, 2, 1, 2}}},
      {"ABC", "AC", {{1, 2, 1, 1}}},
      {"A", "AD", {{1, 1, 1, 2}}},
      {"ABCD", "XBCY", {{0, 1, 0, 1}, {3, 4, 3, 4}}},
      {"ABCABBA", "CBABAC", {}},  // minimal cost 5; hunks checked by cost below
      {"AAAB", "AAB", {}},
      {"XAB", "AB", {{0, 1, 0, 0}}},
      {"AB", "BA", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " -> " + c.b);
    const auto a = tokens(c.a);
    const auto b = tokens(c.b);
    const auto hunks = diff_sequences(a, b);
    // An empty hunk list means "no hunks" only when both strings are equal. For the other cases it
    // means that several minimal scripts exist: "AB" to "BA" can keep either letter. Those are
    // judged by replay and cost alone, so the search may choose among them.
    if (!c.hunks.empty() || c.a == c.b) {
      EXPECT_EQ(hunks, c.hunks);
    }
    EXPECT_EQ(apply(c.a, c.b, hunks), c.b);
    EXPECT_EQ(cost(hunks), min_cost(c.a, c.b));
  }
}

TEST(SequenceDiffTest, RandomSequencesGetMinimalScripts) {
  // The fixed seed gives the same strings in every run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    std::string a;
    std::string b;
    // Lengths of 0 to 13 over only three letters give empty sides and many repeated elements,
    // where a search has many matchings to choose from.
    const size_t na = rng() % 14;
    const size_t nb = rng() % 14;
    for (size_t i = 0; i < na; ++i) a += static_cast<char>('A' + rng() % 3);
    for (size_t i = 0; i < nb; ++i) b += static_cast<char>('A' + rng() % 3);
    SCOPED_TRACE(a + " -> " + b);
    const auto hunks = diff_sequences(tokens(a), tokens(b));
    ASSERT_EQ(apply(a, b, hunks), b);
    ASSERT_EQ(cost(hunks), min_cost(a, b));
  }
}

TEST(SequenceDiffTest, CostLimitGivesOneHunkBetweenCommonHeadAndTail) {
  // The middle parts share no letter, so a minimal script would cost 8 + 8 = 16, well above the
  // limit of 3. The common head and tail must still be kept out of the hunk, which leaves ordinals
  // 4 to 12 on both sides. The second check sits exactly on the limit: "xAByC" and "AzBC" share
  // "ABC", so the cost is 5 + 4 - 6 = 3.
  const std::string a = "HEAD" + std::string("abcdefgh") + "TAIL";
  const std::string b = "HEAD" + std::string("stuvwxyz") + "TAIL";
  EXPECT_EQ(diff_sequences(tokens(a), tokens(b), 3), (std::vector<Hunk>{{4, 12, 4, 12}}));
  // Within the limit the script stays minimal.
  EXPECT_EQ(cost(diff_sequences(tokens("xAByC"), tokens("AzBC"), 3)), 3u);
}

// A baseline module and a live module whose units carry one-letter hashes.
struct ModulePair {
  core::testing::GraphBuilder base;
  testing::LiveFixture live;
  core::FileModuleCore* old_mod = nullptr;
  FileModule* new_mod = nullptr;

  // `old_units` / `new_units`: (hash letter, start) per unit.
  ModulePair(std::vector<std::pair<char, uint32_t>> old_units, uint32_t old_size,
             std::vector<std::pair<char, uint32_t>> new_units, std::string new_text) {
    // The baseline size is passed in because the baseline has no source text here, while the live
    // size follows from `new_text`.
    old_mod = base.module("m", "m.py", old_size);
    for (auto [h, start] : old_units) base.unit(old_mod, start)->hash = static_cast<infra::u128>(h);
    new_mod = live.file("m", std::move(new_text));
    for (auto [h, start] : new_units) live.unit(new_mod, start)->hash = static_cast<infra::u128>(h);
  }

  // Called after the diff, this shows the starts already moved onto the live source, not the ones
  // given to the constructor.
  std::vector<uint32_t> old_starts() const {
    std::vector<uint32_t> s;
    for (const core::CodeUnit* u : old_mod->units) s.push_back(u->start.value);
    return s;
  }
};

// In "removed middle", B has no live counterpart and takes the start of A, which is 5 by then. In
// "removed first", Z has no predecessor and gets 0. In "all new", the two old units take the
// starts of the first two live units in the hunk, 0 and 7, and the changes are 2 removed plus 3
// added.
TEST(UnitDiffTest, TablesAndRewrittenStarts) {
  struct Case {
    const char* name;
    std::vector<std::pair<char, uint32_t>> old_units;
    std::vector<std::pair<char, uint32_t>> new_units;
    std::vector<Hunk> hunks;
    std::vector<int32_t> b2l;
    std::vector<int32_t> l2b;
    std::vector<uint32_t> starts;
    uint32_t changes;
  };
  // Live text of 60 bytes; baseline size 50.
  const std::vector<Case> cases = {
      {"unchanged, moved",
       {{'A', 0}, {'B', 10}, {'C', 20}},
       {{'A', 2}, {'B', 14}, {'C', 30}},
       {},
       {0, 1, 2},
       {0, 1, 2},
       {2, 14, 30},
       0},
      {"changed middle",
       {{'A', 0}, {'B', 10}, {'C', 20}},
       {{'A', 0}, {'X', 12}, {'C', 40}},
       {{1, 2, 1, 2}},
       {0, -1, 2},
       {0, -1, 2},
       {0, 12, 40},
       2},
      {"removed middle",
       {{'A', 0}, {'B', 10}, {'C', 20}},
       {{'A', 5}, {'C', 40}},
       {{1, 2, 1, 1}},
       {0, -1, 1},
       {0, 2},
       {5, 5, 40},
       1},
      {"added at end", {{'A', 0}}, {{'A', 0}, {'D', 30}}, {{1, 1, 1, 2}}, {0}, {0, -1}, {0}, 1},
      {"removed first", {{'Z', 0}, {'A', 10}}, {{'A', 3}}, {{0, 1, 0, 0}}, {-1, 0}, {1}, {0, 3}, 1},
      {"all new",
       {{'A', 0}, {'B', 10}},
       {{'X', 0}, {'Y', 7}, {'Z', 9}},
       {{0, 2, 0, 3}},
       {-1, -1},
       {-1, -1, -1},
       {0, 7},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModulePair p(c.old_units, 50, c.new_units, std::string(60, 'x'));
    auto d = diff_module_units(*p.old_mod, *p.new_mod);
    ASSERT_OK(d);
    EXPECT_EQ(d->hunks, c.hunks);
    EXPECT_EQ(d->b2l, c.b2l);
    EXPECT_EQ(d->l2b, c.l2b);
    EXPECT_EQ(p.old_starts(), c.starts);
    EXPECT_EQ(d->changes(), c.changes);
    // The size must move from 50 to the live 60 along with the starts, because the last unit's
    // range ends there.
    EXPECT_EQ(p.old_mod->size.value, 60u);
  }
}

// A unit ends where the next one starts. Once B is moved to A's start of 5, A shrinks to the empty
// range 5 to 5, and B reaches up to C at 40, so the live text that belongs to A is reported under
// B.
TEST(UnitDiffTest, RemovedUnitCoversItsPredecessorsLiveText) {
  ModulePair p({{'A', 0}, {'B', 10}, {'C', 20}}, 30, {{'A', 5}, {'C', 40}}, std::string(60, 'x'));
  ASSERT_OK(diff_module_units(*p.old_mod, *p.new_mod));
  auto a = p.old_mod->unit(0)->range();
  auto b = p.old_mod->unit(1)->range();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->first.value, 5u);
  EXPECT_EQ(a->second.value, 5u);
  EXPECT_EQ(b->first.value, 5u);
  EXPECT_EQ(b->second.value, 40u);
}

TEST(UnitDiffTest, InconsistentLiveUnitsAreRefused) {
  // Live starts that decrease.
  {
    ModulePair p({{'A', 0}, {'B', 10}}, 20, {{'A', 30}, {'B', 10}}, std::string(60, 'x'));
    auto d = diff_module_units(*p.old_mod, *p.new_mod);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "Invalid unit range in m.py");
  }
  // A last unit starting past the live module's end: logged unit by unit.
  {
    // The capture has to exist before the diff runs, and at DEBUG level, to see the lines for the
    // single units. The last unit starts at 70 but ends at the module size of 60, which makes it
    // the BAD one.
    log::Capture cap(log::DEBUG);
    ModulePair p({{'A', 0}, {'B', 10}}, 20, {{'A', 0}, {'B', 70}}, std::string(60, 'x'));
    auto d = diff_module_units(*p.old_mod, *p.new_mod);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "Invalid unit range in m.py");
    EXPECT_TRUE(cap.contains("ok  0: 0:70"));
    EXPECT_TRUE(cap.contains("BAD 1: 70:60"));
  }
}

TEST(UnitDiffTest, HunkLocationIsInTheLiveSource) {
  // The live text is three lines of 6 bytes, 18 in all. A matches, and B is replaced by X and Y,
  // so the hunk covers live units 1 and 2, bytes 6 to 18.
  ModulePair p({{'A', 0}, {'B', 2}}, 4, {{'A', 0}, {'X', 6}, {'Y', 12}}, "a = 1\nb = 2\nc = 3\n");
  log::Capture cap(log::TRACE);
  ASSERT_OK(diff_module_units(*p.old_mod, *p.new_mod));
  EXPECT_TRUE(cap.contains("Code Diff: 1->2 units: " + p.new_mod->format_range(6, 18)));
  // Empty ranges: at the unit's start, or at the module size past the last unit.
  EXPECT_EQ(live_units_location(*p.new_mod, 1, 1), p.new_mod->format_range(6, 6));
  EXPECT_EQ(live_units_location(*p.new_mod, 3, 3), p.new_mod->format_range(18, 18));
}

// `lang` is built on the session in `live` and is declared after it, so it is destroyed first.
struct DiffFixture {
  env::testing::TempDir tmp;
  std::optional<env::Workspace> ws;
  testing::LiveFixture live;
  core::testing::GraphBuilder base;
  std::unique_ptr<testing::FakeLang> lang;

  DiffFixture() {
    // The project config is written before the workspace is created on the same directory.
    env::testing::write_file(tmp / ".quon" / "config.yaml", "project:\n  uri: \"gh/acme/app\"\n");
    log::Capture quiet(log::CRITICAL);
    auto w = env::Workspace::create(tmp.path());
    EXPECT_OK(w);
    ws.emplace(std::move(*w));
    lang = std::make_unique<testing::FakeLang>(*live.session);
  }

  // Units with one-letter hashes at starts 0, 10, 20, ...
  core::FileModuleCore* old_module(std::string_view name, std::string_view hashes) {
    core::FileModuleCore* m = base.module(name, std::string(name) + ".py", 100);
    uint32_t start = 0;
    // The increment comes before the use, so the units start at 10, 20, 30 and so on.
    for (char h : hashes) base.unit(m, start += 10)->hash = static_cast<infra::u128>(h);
    return m;
  }
  // `hash_byte` sets the file's hash apart from the unit hashes, so a test can change a module's
  // bytes while its units stay equal.
  FileModule* new_module(std::string_view name, std::string_view hashes, uint8_t hash_byte) {
    FileModule* m = live.file(name, std::string(100, 'x'), hash_byte);
    uint32_t start = 0;
    for (char h : hashes) live.unit(m, start += 10)->hash = static_cast<infra::u128>(h);
    return m;
  }
  core::ModuleCore* old_binary(std::string_view name, uint8_t hash_byte) {
    core::ModuleCore* b =
        base.graph.records.make<core::ModuleCore>(live.record(name, std::string(name) + ".so", hash_byte));
    base.graph.bin_modules.push(b);
    return b;
  }
  // A failed ASSERT_OK returns from this helper only, and the calling test goes on.
  void new_binary(std::string_view name, uint8_t hash_byte) {
    BinaryModule* b = live.session->add_binary_module(
        live.session->add_ext_module(live.record(name, std::string(name) + ".so", hash_byte)));
    live.session->add_module(ModuleRef::binary(b));
    ASSERT_OK(live.session->add_by_path(ModuleRef::binary(b)));
  }
};

TEST(PGraphDiffTest, BuildDiffsSourceAndBinaryModules) {
  DiffFixture f;
  core::FileModuleCore* same = f.old_module("same", "AB");
  FileModule* live_same = f.new_module("same", "AB", 7);
  // Copying the live hash makes this the one module that counts as having the same bytes. "moved"
  // has equal units but another hash, hence 1 in `modules_same_hash` and 2 in `modules_unchanged`.
  same->inner->hash = live_same->core->inner->hash;
  same->inner->load_time = std::chrono::milliseconds(3);
  core::SymbolCore* old_sym = f.base.symbol(same->inner->symtable, "LIMIT");
  core::SymbolCore* new_sym = f.base.symbol(live_same->core->inner->symtable, "LIMIT");
  core::FileModuleCore* moved = f.old_module("moved", "AB");  // equal units, other bytes
  f.new_module("moved", "AB", 8);
  core::FileModuleCore* chg = f.old_module("chg", "ABC");
  FileModule* live_chg = f.new_module("chg", "AXC", 9);
  f.old_module("gone", "A");

  f.old_binary("ext", 1);
  f.new_binary("ext", 1);
  core::ModuleCore* ext_chg = f.old_binary("extchg", 1);
  f.new_binary("extchg", 2);
  core::ModuleCore* ext_gone = f.old_binary("extgone", 1);
  // Like "extgone" this has no live counterpart, yet it is expected in neither
  // `changed_bin_modules` nor the changed units, as its hash byte is 0.
  f.old_binary("nohash", 0);

  // The job is copied because the graph is moved away on the next line.
  const jobs::JobRef job = *f.base.graph.job;
  PGraphDiff diff(*f.lang, *f.ws, std::move(f.base.graph));
  EXPECT_NE(diff.baseline_job, nullptr);
  EXPECT_EQ(diff.baseline_job->pretty_id, job.pretty_id);
  testing::FakeSelection registry;
  log::Capture quiet(log::CRITICAL);
  auto stats = diff.build(registry);
  ASSERT_OK(stats);

  EXPECT_EQ(stats->job, diff.baseline_job);
  EXPECT_EQ(stats->modules_same_hash, 1u);
  EXPECT_EQ(stats->modules_unchanged, 2u);
  EXPECT_EQ(stats->changed_units, 2u + 2u);  // X for B, and two binary modules
  EXPECT_EQ(registry.unmodified_modules, (std::set<std::string>{"moved.py", "same.py"}));
  EXPECT_EQ(diff.changed_bin_modules, (std::vector<core::ModuleCore*>{ext_chg, ext_gone}));

  // Unchanged modules get an entry too, in baseline order. "gone" gets none, as it has no live
  // module to compare with, and shows up in `deleted_modules` instead.
  ASSERT_EQ(diff.module_diffs.size(), 3u);
  EXPECT_EQ(diff.module_diffs[0].first, same);
  EXPECT_EQ(diff.module_diffs[1].first, moved);
  EXPECT_EQ(diff.module_diffs[2].first, chg);
  EXPECT_EQ(diff.module_diffs[2].second.hunks, (std::vector<Hunk>{{1, 2, 1, 2}}));
  EXPECT_EQ(diff.live_ordinals[2].first, live_chg);
  EXPECT_EQ(diff.live_ordinals[2].second, (std::vector<int32_t>{0, -1, 2}));
  // The load time set on the baseline module must be carried over to its live counterpart.
  EXPECT_EQ(live_same->core->inner->load_time, std::chrono::milliseconds(3));

  // Symbols both ways; the ordinal table is in the map.
  EXPECT_EQ(diff.map.find_symbol(old_sym), new_sym);
  ASSERT_NE(diff.live_to_baseline_symbols.get(new_sym), nullptr);
  EXPECT_EQ(*diff.live_to_baseline_symbols.get(new_sym), old_sym);
  EXPECT_EQ(diff.map.map_unit(chg->unit(2)), live_chg->core->unit(2));
  EXPECT_EQ(diff.map.map_unit(chg->unit(1)), nullptr);
  EXPECT_EQ(diff.map.deleted_modules.size(), 1u);
}

TEST(PGraphDiffTest, BuildStopsOnAnInvalidUnitLayout) {
  DiffFixture f;
  f.old_module("m", "AB");
  // The live text has 10 bytes while its second unit starts at 50, so that unit would end before
  // it starts. One such module makes the whole build fail.
  FileModule* live = f.live.file("m", std::string(10, 'x'));
  f.live.unit(live, 0)->hash = 'A';
  f.live.unit(live, 50)->hash = 'B';  // past the live text
  PGraphDiff diff(*f.lang, *f.ws, std::move(f.base.graph));
  testing::FakeSelection registry;
  log::Capture quiet(log::CRITICAL);
  auto stats = diff.build(registry);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().message(), "Invalid unit range in m.py");
}

// A module the compiler refuses changed as a whole, even where its units'
// hashes did not change, and the compiler is asked only about modules whose
// bytes changed.
TEST(PGraphDiffTest, AModuleTheCompilerRefusesIsReplacedAsAWhole) {
  DiffFixture f;
  core::FileModuleCore* same = f.old_module("same", "AB");
  FileModule* live_same = f.new_module("same", "AB", 7);
  same->inner->hash = live_same->core->inner->hash;
  f.old_module("moved", "AB");
  FileModule* live_moved = f.new_module("moved", "AB", 8);
  f.old_module("chg", "ABC");
  FileModule* live_chg = f.new_module("chg", "AXC", 9);
  f.old_module("one", "F");
  FileModule* live_one = f.new_module("one", "G", 10);
  f.old_module("ok", "AB");
  FileModule* live_ok = f.new_module("ok", "AX", 11);
  // "ok" is left out, so it is compiled, accepted and diffed unit by unit. "same" never reaches
  // the compiler.
  f.lang->refused = {live_moved, live_chg, live_one};

  PGraphDiff diff(*f.lang, *f.ws, std::move(f.base.graph));
  testing::FakeSelection registry;
  log::Capture quiet(log::CRITICAL);
  auto stats = diff.build(registry);
  ASSERT_OK(stats);
  EXPECT_EQ(f.lang->asked_to_compile, (std::vector<const FileModule*>{live_moved, live_chg, live_one, live_ok}));
  EXPECT_EQ(registry.unmodified_modules, (std::set<std::string>{"same.py"}));
  ASSERT_EQ(diff.module_diffs.size(), 5u);
  const std::vector<std::pair<std::vector<Hunk>, bool>> expected = {
      {{}, false}, {{{0, 2, 0, 2}}, true}, {{{0, 3, 0, 3}}, true}, {{{0, 1, 0, 1}}, true}, {{{1, 2, 1, 2}}, false}};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(diff.module_diffs[i].second.hunks, expected[i].first);
    EXPECT_EQ(diff.module_diffs[i].second.refused, expected[i].second);
  }
  // A and C have equal hashes on both sides, but a refused module keeps no pairing at all.
  EXPECT_EQ(diff.live_ordinals[2].second, (std::vector<int32_t>{-1, -1, -1}));
  // The terms are "moved" 2 + 2, "chg" 3 + 3, "one" 1 + 1 and "ok" 1 + 1.
  EXPECT_EQ(stats->changed_units, 4u + 6u + 2u + 2u);
}

}  // namespace
}  // namespace quon::live
