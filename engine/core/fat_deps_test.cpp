/*
 * Checks which modules and environments a fat collector gathers, and that a compressed one reads
 * back with equal contents. The first test fills plain collectors case by case and compares module
 * lists, environment counts and the log line. The second sends a sample collector through compress
 * and decompress, matches the result against the original graph, and then drops the cached records
 * from the reading session.
 */
#include "core/fat_deps.hpp"

#include <gtest/gtest.h>

#include "core/compress.hpp"
#include "core/testing/serde_fixture.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::core {
namespace {

using graph_serde::SerializeSession;
using testing::GraphBuilder;
using testing::ReadSession;

TEST(FatDepsCollectorTest, CollectsTheModulesAndEnvironmentsACollectorReaches) {
  GraphBuilder b;
  testing::SampleGraph s = testing::sample_graph(b);
  // A third module in an environment of its own, reached through a symbol.
  ModuleEnv* other_env = b.graph.records.make<ModuleEnv>(*b.arena);
  FileModuleCore* other = b.module("lib.util", "lib/util.py", 10);
  // Replaces the environment the builder gave the module, so reaching both `other` and a sample
  // module must yield two environments.
  other->inner->env = other_env;
  SymbolCore* helper = b.symbol(other->inner->symtable, "helper");
  // Made as a record but bound in no scope, so the symbol index cannot find a module for it.
  SymbolCore* unbound = b.graph.records.make<SymbolCore>(SymbolCore{b.arena->intern_str("ghost"), 0});
  // The index is filled from the graph as it stands now, so the symbols must be bound before this
  // line.
  const GraphSymbolModules symbols(b.graph);

  struct Case {
    const char* name;
    std::function<void(DepsCollector&)> fill;
    std::vector<FileModuleCore*> modules;
    size_t envs;
  };
  // Expected modules are listed in order: those of units, of recursive units, then of symbols read
  // and assigned. In the third case the callee test_fn therefore puts its module ahead of that of
  // the recursive unit.
  const Case cases[] = {
      {"empty", [](DepsCollector&) {}, {}, 0},
      {"units of one module",
       [&](DepsCollector& c) {
         c.add_callee(s.cls);
         c.add_callee(s.method);
         c.units_recursive.insert(s.cls);
       },
       {s.models},
       1},
      {"modules sharing an environment",
       [&](DepsCollector& c) {
         c.add_callee(s.test_fn);
         c.units_recursive.insert(s.method);
       },
       {s.tests, s.models},
       1},
      {"symbols, nested ones too",
       [&](DepsCollector& c) {
         c.add_symbol_read(s.save);
         c.add_symbol_write(helper);
       },
       {s.models, other},
       2},
      {"unknown symbols, probes and called spans add nothing",
       [&](DepsCollector& c) {
         c.add_symbol_read(unbound);
         c.add_probe(s.tests, 0);
         c.called_spans.insert(s.fixture);
       },
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DepsCollector collector;
    c.fill(collector);
    log::Capture capture;
    FatDepsCollector fat = FatDepsCollector::create(symbols, collector);
    EXPECT_EQ(fat.modules, c.modules);
    EXPECT_EQ(fat.module_envs.size(), c.envs);
    EXPECT_EQ(fat.collector, &collector);
    EXPECT_TRUE(
        capture.contains(fmt::format("FatDepsCollector collected {} modules, {} envs", c.modules.size(), c.envs)));
  }
}

TEST(FatDepsCollectorTest, PayloadReadsBackWithItsModules) {
  for (CompressType type : {CompressType::Zstd, CompressType::Lz4}) {
    GraphBuilder b;
    testing::SampleGraph s = testing::sample_graph(b);
    const GraphSymbolModules symbols(b.graph);
    FatDepsCollector fat = FatDepsCollector::create(symbols, s.test->collector);
    SerializeSession ws;  // a fresh session per payload
    auto bytes = compress(fat, ws, type);
    ASSERT_OK(bytes);

    ReadSession rs;
    auto back = decompress<FatDepsCollector>(rs.s, *bytes, type);
    ASSERT_OK(back);
    ASSERT_EQ(back->module_envs.size(), 1u);
    ASSERT_EQ(back->modules.size(), fat.modules.size());
    testing::GraphMatcher m;
    m.env(b.env, back->module_envs[0]);
    for (size_t i = 0; i < fat.modules.size(); ++i) m.file_module(fat.modules[i], back->modules[i]);
    m.collector(s.test->collector, *back->collector);
    ASSERT_EQ(back->collector->called_spans.size(), 1u);
    m.span(s.fixture, *back->collector->called_spans.begin());
    m.finish();
    // After reading, the collector pointer refers to the one the value owns, not to the sender's.
    EXPECT_EQ(back->collector, back->owned->get());
    const std::string summary = rs.s.cache_summary();
    // rfind with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(summary.rfind("ModuleEnv=1, ImportDir=3, ", 0), 0u) << summary;
    EXPECT_NE(summary.find("FileModuleCore=2"), std::string::npos) << summary;

    // This destroys the modules and environments that `back` points at, so every comparison that
    // uses them has to come before it.
    FatDepsCollector::drop_from_session(rs.s);
    EXPECT_NE(rs.s.cache_summary().find("FileModuleCore=0"), std::string::npos);
    EXPECT_EQ(rs.s.cache_summary().rfind("ModuleEnv=0", 0), 0u);
  }
}

}  // namespace
}  // namespace quon::core
