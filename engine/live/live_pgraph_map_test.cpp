/*
 * Checks the map against a real temporary worktree, a live session fixture and a hand-built
 * baseline graph. MapFixture ties these together, and its language session stands in for the
 * loader, counting the loads and keeping the last init it was given. Most cases call a mapping
 * method twice, because the second call must neither load, log nor create anything again. Log
 * captures are opened after the set-up steps, so that the expected messages can be compared as a
 * complete list.
 */
#include "live/live_pgraph_map.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/testing/test_graph.hpp"
#include "env/testing/fixtures.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "live/testing/live_fixture.hpp"

namespace quon::live {
namespace {

// A language session that loads a module from the worktree file when asked,
// or fails when `fail` is set.
class MapLoadingLang : public testing::FakeLang {
 public:
  MapLoadingLang(testing::LiveFixture& fx, const env::Workspace& ws) : FakeLang(*fx.session), fx_(fx), ws_(ws) {}

  // Reads the text from disk and registers it through the fixture under the requested name. The
  // path is resolved without a check, which holds because try_map_module asks for a load only
  // after it has seen the file.
  ModuleResult get_module_by_path(env::RootedPath path, const core::ModuleInit& init) override {
    // Counted before the failure branch, so failed loads count too.
    ++loads;
    if (fail) return std::unexpected(ModuleError::not_found("get_module_by_path", std::string(path.rel_path)));
    // Kept so that a test can see which flags the map passed to the loader.
    last_init = init;
    std::ifstream in(*env::abs_path(path, ws_));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FileModule* m = fx_.file(init.name, text);
    return ModuleRef::file(m);
  }

  int loads = 0;
  bool fail = false;
  core::ModuleInit last_init;

 private:
  testing::LiveFixture& fx_;
  const env::Workspace& ws_;
};

// The workspace is optional because it can be created only after the constructor has written its
// config file. `lang` is declared last, so it is destroyed before the session and workspace it
// refers to.
struct MapFixture {
  env::testing::TempDir tmp;
  std::optional<env::Workspace> ws;
  testing::LiveFixture live;
  core::testing::GraphBuilder base;
  std::unique_ptr<MapLoadingLang> lang;

  MapFixture() {
    // This makes gh/acme/app the project's root, and a directory under another URI is one that the
    // workspace cannot resolve.
    env::testing::write_file(tmp / ".quon" / "config.yaml", "project:\n  uri: \"gh/acme/app\"\n");
    log::Capture quiet(log::CRITICAL);
    auto w = env::Workspace::create(tmp.path());
    EXPECT_OK(w);
    ws.emplace(std::move(*w));
    lang = std::make_unique<MapLoadingLang>(live, *ws);
  }

  // Each call gives a fresh map over the same session, so a test picks its tracking mode here.
  PGraphMap map(bool track = false) { return PGraphMap(*lang, *ws, track); }

  // A baseline module "<name>" at "<name>.py" with symbols a and b, and a
  // child scope C holding c.
  core::FileModuleCore* module(std::string_view name) {
    core::FileModuleCore* m = base.module(name, std::string(name) + ".py", 10);
    // With c in the child scope below this makes three symbols per module, the count that the
    // tracked deletion cases expect.
    base.symbol(m->inner->symtable, "a");
    base.symbol(m->inner->symtable, "b");
    core::ScopeCore* c = m->inner->symtable.own_children.get_or_insert_with(
        std::string_view("C"), [&] { return core::ScopeCore(*base.arena); });
    base.symbol(*c, "c");
    return m;
  }
};

TEST(PGraphMapTest, MapsAModuleOnceAndLoadsItOnlyWhenNotLive) {
  MapFixture f;
  PGraphMap map = f.map();
  // Already live at the same rooted path: no load.
  core::FileModuleCore* m = f.module("m");
  FileModule* live_m = f.live.file("m", "x = 1\n");
  EXPECT_EQ(map.try_map_module(m), live_m);
  // Null here means "mapped before", not a failure: the entry from the first call is still in
  // place.
  EXPECT_EQ(map.try_map_module(m), nullptr);
  EXPECT_EQ(f.lang->loads, 0);

  // Not live but present in the worktree: loaded once, with the baseline's
  // name and flags.
  core::FileModuleCore* n = f.module("n");
  n->inner->flags = core::ModuleCore::DYNAMIC_IMPORT;
  // Without this file the map would record n as deleted and never ask for a load.
  env::testing::write_file(f.tmp / "n.py", "y = 2\n");
  FileModule* live_n = map.try_map_module(n);
  ASSERT_NE(live_n, nullptr);
  EXPECT_EQ(live_n->name(), "n");
  EXPECT_EQ(f.lang->last_init.flags, core::ModuleCore::DYNAMIC_IMPORT);
  EXPECT_EQ(map.try_map_module(n), nullptr);
  // Still one load after two calls, as the second stops at the existing entry.
  EXPECT_EQ(f.lang->loads, 1);
  ASSERT_TRUE(map.find_source_module(n));
  EXPECT_EQ(map.find_source_module(n)->live, live_n->core);
  // Two of the calls above returned null, yet none of them marked a module as deleted.
  EXPECT_TRUE(map.deleted_modules.empty());
}

TEST(PGraphMapTest, EntrypointFlagMovesOntoTheLiveModule) {
  MapFixture f;
  PGraphMap map = f.map();
  core::FileModuleCore* m = f.module("m");
  m->inner->flags = core::ModuleCore::ENTRYPOINT;
  // Registered without the entrypoint flag, so the map has to add it to a module that is already
  // live.
  FileModule* live_m = f.live.file("m", "x = 1\n");
  log::Capture cap(log::WARNING);
  ASSERT_EQ(map.try_map_module(m), live_m);
  EXPECT_NE(live_m->core->inner->flags & core::ModuleCore::ENTRYPOINT, 0);
  // Comparing the whole list also proves that no second warning was written.
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"Entrypoint module already loaded as non-entrypoint " +
                                                     live_m->core->inner->location().to_string()});
}

TEST(PGraphMapTest, UnmappableModulesAreDeletedAndLoggedOnce) {
  // One way for a module to be unmappable, with the level and text of its single message.
  // `deleted_symbols` is 3 (a, b and C.c) when tracking is on and 0 when it is off.
  struct Case {
    const char* name;
    bool track;
    std::function<void(MapFixture&)> setup;
    int level;
    std::string message;
    size_t deleted_symbols;
  };
  const std::vector<Case> cases = {
      {"file gone, symbols kept", false, [](MapFixture&) {}, log::INFO, "Module file not found in worktree: m.py", 0},
      {"file gone, symbols tracked", true, [](MapFixture&) {}, log::INFO, "Module file not found in worktree: m.py", 3},
      {"binary now", true, [](MapFixture&) {}, log::ERROR,
       "Module not found when trying to access binary module as source: m.py", 3},
      {"load fails", false,
       [](MapFixture& f) {
         // The file has to exist for the map to reach the loader; otherwise this would be the
         // "file gone" case again.
         env::testing::write_file(f.tmp / "m.py", "x = 1\n");
         f.lang->fail = true;
       },
       log::ERROR, "Module not found when loading module by path: m.py", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapFixture f;
    PGraphMap map = f.map(c.track);
    core::FileModuleCore* m = f.module("m");
    // Handled apart from `setup`, which does nothing for this case: the binary module has to be in
    // the session's path table, where the map looks before it looks on disk.
    if (std::string_view(c.name) == "binary now") {
      // A binary module registered at the baseline's source path.
      core::ModuleCore rec = f.live.record("m", "m.py");
      BinaryModule* b = f.live.session->add_binary_module(f.live.session->add_ext_module(std::move(rec)));
      ASSERT_OK(f.live.session->add_by_path(ModuleRef::binary(b)));
    } else {
      c.setup(f);
    }
    // Opened at info level, since the message for a missing file is no higher than that.
    log::Capture cap(log::INFO);
    EXPECT_EQ(map.try_map_module(m), nullptr);
    // The failed module is tried again from the start, but its message must not appear a second
    // time.
    EXPECT_EQ(map.try_map_module(m), nullptr);
    EXPECT_TRUE(map.deleted_modules.contains(m));
    EXPECT_EQ(map.deleted_symbols.size(), c.deleted_symbols);
    // An assertion that stops the test, because the first event is read right after it.
    ASSERT_EQ(cap.events().size(), 1u);
    EXPECT_EQ(cap.events()[0].level, c.level);
    EXPECT_EQ(cap.events()[0].message, c.message);
    EXPECT_FALSE(map.find_source_module(m));
  }
}

TEST(PGraphMapTest, UnitsMapThroughTheOrdinalTable) {
  MapFixture f;
  PGraphMap map = f.map();
  core::FileModuleCore* m = f.module("m");
  // Three baseline units against six live ones, so the table below can point past the baseline's
  // own range.
  for (uint32_t i = 0; i < 3; ++i) f.base.unit(m, i);
  FileModule* live_m = f.live.file("m", std::string(20, 'x'));
  for (uint32_t i = 0; i < 6; ++i) f.live.unit(live_m, i);
  ASSERT_EQ(map.try_map_module(m), live_m);

  // Without a table ordinals carry over.
  EXPECT_EQ(map.map_unit(m->unit(2)), live_m->core->unit(2));

  // Baseline unit 0 goes to live unit 5, unit 1 has no counterpart and unit 2 goes to live unit 0.
  map.set_ordinals(m, {5, -1, 0});
  EXPECT_EQ(map.map_unit(m->unit(0)), live_m->core->unit(5));
  EXPECT_EQ(map.map_unit(m->unit(2)), live_m->core->unit(0));
  log::Capture cap(log::ERROR);
  // The -1 is stored as 0xFFFFFFFF, far past the six live units, so the lookup gives null.
  EXPECT_EQ(map.map_unit(m->unit(1)), nullptr);
  EXPECT_EQ(map.map_unit(m->unit(1)), nullptr);
  EXPECT_EQ(cap.events().size(), 2u);  // every failed call is logged

  // A unit of a module never mapped.
  core::FileModuleCore* other = f.module("other");
  core::CodeUnit* u = f.base.unit(other, 0);
  EXPECT_EQ(map.map_unit(u), nullptr);
  EXPECT_TRUE(cap.contains("cannot map unit, module not found: other.py"));
}

TEST(PGraphMapTest, EnvironmentsMatchByHashOrKeepOnlyKnownRoots) {
  MapFixture f;
  PGraphMap map = f.map();
  // The root environment of the live session: found by hash.
  core::ModuleEnv* same = f.base.graph.records.make<core::ModuleEnv>(*f.base.arena);
  for (const core::ImportDir* d : f.live.session->root_env->import_path) {
    same->import_path.push(f.base.graph.records.make<core::ImportDir>(*d));
  }
  EXPECT_EQ(map.map_module_env(same), f.live.session->root_env);
  EXPECT_EQ(map.envs.get(same) != nullptr ? *map.envs.get(same) : nullptr, f.live.session->root_env);

  // Only directories of unknown roots: a new, empty environment, entered
  // under the baseline's hash.
  auto unknown = env::SourceRootRegistry::global().intern(env::SourceRoot::uri("gh/acme/elsewhere"));
  core::ModuleEnv* e = f.base.graph.records.make<core::ModuleEnv>(*f.base.arena);
  e->import_path.push(f.base.graph.records.make<core::ImportDir>(core::ImportDir{unknown, "src"}));
  log::Capture cap(log::WARNING);
  // The only directory is dropped, so the result is an empty environment and not the root
  // environment.
  core::ModuleEnv* mapped = map.map_module_env(e);
  ASSERT_NE(mapped, nullptr);
  EXPECT_NE(mapped, f.live.session->root_env);
  EXPECT_EQ(mapped->import_path.len(), 0u);
  EXPECT_TRUE(
      cap.contains("Dropping ImportDir from baseline with unresolvable source root: " + unknown.to_string() + ":src"));
  // Found by hash this time, although the live environment has fewer directories than the baseline
  // one.
  EXPECT_EQ(map.map_module_env(e), mapped);
  // The root environment and the one made above; the repeated call added none.
  EXPECT_EQ(f.live.session->graph.module_envs.len(), 2u);
}

TEST(PGraphMapTest, SymbolsMatchByNameScopeByScope) {
  MapFixture f;
  PGraphMap map = f.map();
  core::FileModuleCore* m = f.module("m");
  // The live tree has a and C.c but no b, so exactly one symbol is left without a match.
  core::ScopeCore live(*f.live.arena);
  core::SymbolCore* a = f.base.symbol(live, "a");
  core::ScopeCore* c =
      live.own_children.get_or_insert_with(std::string_view("C"), [&] { return core::ScopeCore(*f.live.arena); });
  core::SymbolCore* lc = f.base.symbol(*c, "c");

  log::Capture cap(log::ERROR);
  map.sync_sym_map(m->inner->symtable, live, "m");
  // Repeating the sync makes the same matches, and b is not reported again because it is already
  // in deleted_symbols.
  map.sync_sym_map(m->inner->symtable, live, "m");
  EXPECT_EQ(map.find_symbol(m->inner->symtable.find("a")), a);
  EXPECT_EQ(map.find_symbol(m->inner->symtable.own_children.get(std::string_view("C"))->find("c")), lc);
  EXPECT_EQ(map.find_symbol(m->inner->symtable.find("b")), nullptr);
  EXPECT_TRUE(map.deleted_symbols.contains(m->inner->symtable.find("b")));
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"Cannot map symbol m.b to dest symbol"});
}

TEST(PGraphMapTest, BinaryModulesMapByPathAndBrokenOnesLogOnlyInTheProject) {
  MapFixture f;
  PGraphMap map = f.map();
  BinaryModule* live_ext = f.live.binary("ext");
  // A record of its own in the baseline graph that shares only the rooted path with the live
  // module.
  core::ModuleCore* ext = f.base.graph.records.make<core::ModuleCore>(f.live.record("ext", "ext.so"));
  core::ModuleCore* gone = f.base.graph.records.make<core::ModuleCore>(f.live.record("gone", "gone.so"));
  EXPECT_EQ(map.map_binary_module(ext), live_ext->core);
  EXPECT_EQ(map.map_binary_module(gone), nullptr);
  // The failed lookup left no entry behind, so a later call would search the session again.
  EXPECT_EQ(map.bin_modules.get(gone), nullptr);

  // Its root is the system root and not a URI, so it must be recorded without a message.
  core::ModuleCore* sys = f.base.graph.records.make<core::ModuleCore>(*f.base.arena);
  sys->name = "zlib";
  sys->root = env::SourceRootRegistry::global().intern(env::SourceRoot::system());
  log::Capture cap(log::ERROR);
  map.add_broken_mod(gone, "syncing");
  map.add_broken_mod(gone, "syncing");
  map.add_broken_mod(sys, "syncing");
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"Module not found when syncing: gone"});
  // Both modules are in the set, though only the one from the project was logged, and only once.
  EXPECT_EQ(map.broken_modules.size(), 2u);
}

TEST(PGraphMapTest, SpansMapByNameOrByFingerprint) {
  MapFixture f;
  PGraphMap map = f.map();
  // Coverage mode 1 is matched by type and name, unlike the mode 3 spans further down.
  core::CoverageSpan* plain = f.base.span("fixture", "db", tracer::SpanFlags{}.with_coverage(1));
  core::CoverageSpan* live = map.map_span(plain);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->key(), "fixture:db");
  EXPECT_EQ(map.map_span(plain), live);

  core::FileModuleCore* m = f.module("m");
  core::CodeUnit* u = f.base.unit(m, 0);
  core::CoverageSpan* s1 = f.base.span("test", "t1", tracer::SpanFlags{}.with_coverage(3));
  core::CoverageSpan* s2 = f.base.span("test", "t2", tracer::SpanFlags{}.with_coverage(3));
  core::CoverageSpan* s3 = f.base.span("test", "t3", tracer::SpanFlags{}.with_coverage(3));
  // s1 and s2 record the same single unit and s3 records nothing, so the first two share a
  // fingerprint and the third has another.
  s1->collector.units.insert(u);
  s2->collector.units.insert(u);
  core::CoverageSpan* l1 = map.map_span(s1);
  // The first span with a fingerprint gives the live span its name; t2 then resolves to that same
  // span.
  EXPECT_EQ(l1->name, "t1");
  EXPECT_EQ(map.map_span(s2), l1);  // same recorded dependencies
  EXPECT_NE(map.map_span(s3), l1);
}

}  // namespace
}  // namespace quon::live
