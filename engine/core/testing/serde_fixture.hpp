// Test support for the graph stream of the program graph: a small complete
// graph, a field-by-field comparison of two graphs, and helpers that write and
// read through sessions. Included by the tests of this folder only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/pgraph_serde.hpp"
#include "core/testing/test_graph.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::core::testing {

using namespace std::chrono_literals;

// The records of `sample_graph`, for tests that look at one of them.
struct SampleGraph {
  FileModuleCore* models = nullptr;  // app/models.py: four units, a class with children
  FileModuleCore* tests = nullptr;   // tests/test_models.py
  CodeUnit* cls = nullptr;
  CodeUnit* method = nullptr;
  CodeUnit* test_fn = nullptr;
  SymbolCore* model = nullptr;
  SymbolCore* save = nullptr;
  ModuleCore* ext = nullptr;  // a binary module
  CoverageSpan* fixture = nullptr;
  CoverageSpan* test = nullptr;
};

// A complete small graph: one environment shared by every module (two project
// directories and a dependencies directory), two source modules and a binary
// module, units with children, static deps and symbols in nested scopes,
// collectors with every table filled, a covered fixture called by a test span,
// imports, a not-loaded file, line probes and the job.
inline SampleGraph sample_graph(GraphBuilder& b) {
  SampleGraph s;
  PGraph& g = b.graph;
  infra::StableAlloc& arena = *b.arena;
  RecordStore& rec = g.records;
  b.env->import_path.push(rec.make<ImportDir>(ImportDir{b.project, "src"}));
  b.env->import_path.push(rec.make<ImportDir>(ImportDir{env::SourceRootRegistry::deps_dir(), "site-packages"}));
  b.env->import_path.push(rec.make<ImportDir>(ImportDir{b.project, "."}));

  s.models = b.module("app.models", "app/models.py", 300);
  s.tests = b.module("tests.test_models", "tests/test_models.py", 120);
  s.tests->inner->flags |= ModuleCore::TEST_FILE;
  s.models->probe_offsets = {0, 30, 64, 200};
  s.tests->probe_offsets = {0};
  s.models->allow_dyn_attrs = true;
  s.models->inner->load_time = 1234567891ns;
  s.models->inner->imported_mods.insert(s.tests->inner);

  CodeUnit* head = b.unit(s.models, 0);
  s.cls = b.unit(s.models, 30, CodeUnit::CLASS);
  s.method = b.unit(s.models, 64, CodeUnit::FUNCTION);
  CodeUnit* tail = b.unit(s.models, 200, CodeUnit::DICT_DISPLAY);
  head->hash = (infra::u128{0x0123456789abcdefULL} << 64) | 0xfedcba9876543210ULL;
  s.cls->child_units.borrow_mut()->push_back(s.method);
  s.cls->static_deps.borrow_mut()->push_back(tail);
  s.method->class_unit = s.cls;

  ScopeCore& top = s.models->inner->symtable;
  s.model = b.symbol(top, "Model", SymbolCore::EXPORTED);
  auto [cls_scope, _] = top.own_children.insert_check(arena.intern_str("Model"), ScopeCore(arena));
  s.save = b.symbol(*cls_scope, "save");
  auto [inner_scope, _2] = cls_scope->own_children.insert_check(arena.intern_str("save"), ScopeCore(arena));
  b.symbol(*inner_scope, "self");
  s.cls->assigns.insert_check(s.model);
  s.method->assigns.insert_check(s.save);
  s.method->uses.insert_check(s.model);
  s.cls->collector.add_callee(head);

  s.test_fn = b.unit(s.tests, 0, CodeUnit::FUNCTION);
  s.test_fn->uses.insert_check(s.model);

  s.ext = rec.make<ModuleCore>(
      ModuleCore::create(arena, *ModuleInit::create("_speedups", b.env),
                         env::RootedPathBuf{"/usr/lib/_speedups.so", env::SourceRootRegistry::system()}, ModuleHash{}));
  g.bin_modules.push(s.ext);

  s.fixture = b.span("fixture", "db", tracer::SpanFlags(0x10).with_coverage(1));
  s.fixture->collector.add_callee(s.cls);
  s.fixture->collector.units_recursive.insert(s.cls);
  s.fixture->collector.add_probe(s.models, 2);
  s.fixture->elapsed = 2500ms;
  s.fixture->result = tracer::SpanResult::OK;
  s.fixture->collector.covered = true;
  s.test = b.span("test", "tests/test_models.py::test_save", tracer::SpanFlags(tracer::SpanFlags::TXN));
  s.test->collector.add_callee(s.test_fn);
  s.test->collector.add_callee(s.method);
  s.test->collector.add_symbol_read(s.model);
  s.test->collector.add_symbol_write(s.save);
  s.test->collector.add_called_span(s.fixture);
  s.test->collector.add_probe(s.models, 3);
  s.test->collector.add_probe(s.models, 1);
  s.test->collector.add_probe(s.tests, 0);
  s.test->result = tracer::SpanResult::FAILED;
  s.test_fn->collector.add_called_span(s.fixture);

  g.not_loaded.borrow_mut()->push_back(NotLoadedFile{b.project, "app/unused.py", 17});
  g.line_probes.get_or_insert(s.models) = {0, 2, 3};
  g.line_probes.get_or_insert(s.tests) = {0};
  return s;
}

// Compares two graphs field by field. Records are paired as they are met; a
// record of one graph met again must meet the same record of the other, so
// sharing and self-references are compared too. Unordered tables are compared
// after the walk, through the pairs.
class GraphMatcher {
 public:
  void graph(const PGraph& a, const PGraph& b) {
    ASSERT_EQ(a.module_envs.len(), b.module_envs.len());
    for (uint64_t i = 0; i < a.module_envs.len(); ++i) env(a.module_envs.at(i), b.module_envs.at(i));
    ASSERT_EQ(a.modules.len(), b.modules.len());
    for (uint64_t i = 0; i < a.modules.len(); ++i) file_module(a.modules.at(i), b.modules.at(i));
    ASSERT_EQ(a.spans.len(), b.spans.len());
    for (uint64_t i = 0; i < a.spans.len(); ++i) {
      EXPECT_EQ(a.spans.entry(i).key, b.spans.entry(i).key);
      span(a.spans.entry(i).value.get(), b.spans.entry(i).value.get());
    }
    ASSERT_EQ(a.bin_modules.len(), b.bin_modules.len());
    for (uint64_t i = 0; i < a.bin_modules.len(); ++i) module(a.bin_modules.at(i), b.bin_modules.at(i));
    EXPECT_EQ(*a.not_loaded.borrow(), *b.not_loaded.borrow());
    probes(a.line_probes, b.line_probes);
    EXPECT_EQ(*a.job, *b.job);
    finish();
  }

  // Compares two collectors (run `finish` afterwards).
  void collector(const DepsCollector& a, const DepsCollector& b) {
    deferred_.push_back([this, &a, &b] {
      set(a.units, b.units);
      set(a.units_recursive, b.units_recursive);
      set(a.symbols, b.symbols);
      set(a.assigns, b.assigns);
      set(a.called_spans, b.called_spans);
      probes(a.file_probe_ordinals, b.file_probe_ordinals);
    });
    EXPECT_TRUE(b.name.empty());
    EXPECT_FALSE(b.covered);
  }

  void span(const CoverageSpan* a, const CoverageSpan* b) {
    if (!pair(a, b)) return;
    EXPECT_EQ(a->typ, b->typ);
    EXPECT_EQ(a->name, b->name);
    EXPECT_EQ(a->flags, b->flags);
    EXPECT_EQ(a->elapsed, b->elapsed);
    EXPECT_EQ(a->result, b->result);
    collector(a->collector, b->collector);
  }

  void env(const ModuleEnv* a, const ModuleEnv* b) {
    if (!pair(a, b)) return;
    ASSERT_EQ(a->import_path.len(), b->import_path.len());
    for (uint64_t i = 0; i < a->import_path.len(); ++i) {
      const ImportDir* x = a->import_path.at(i);
      const ImportDir* y = b->import_path.at(i);
      if (!pair(x, y)) continue;
      EXPECT_EQ(x->source_root, y->source_root);
      EXPECT_EQ(x->rel_path, y->rel_path);
    }
  }

  void module(const ModuleCore* a, const ModuleCore* b) {
    if (!pair(a, b)) return;
    EXPECT_EQ(a->name, b->name);
    EXPECT_EQ(a->root, b->root);
    env(a->env, b->env);
    EXPECT_EQ(a->rel_path, b->rel_path);
    EXPECT_EQ(a->hash, b->hash);
    EXPECT_EQ(a->flags, b->flags);
    scope(a->symtable, b->symtable);
    EXPECT_EQ(a->load_time, b->load_time);
    deferred_.push_back([this, a, b] { set(a->imported_mods, b->imported_mods); });
  }

  void file_module(const FileModuleCore* a, const FileModuleCore* b) {
    if (!pair(a, b)) return;
    module(a->inner, b->inner);
    EXPECT_EQ(a->size, b->size);
    EXPECT_EQ(a->git_hash, b->git_hash);
    EXPECT_EQ(a->probe_offsets, b->probe_offsets);
    EXPECT_EQ(a->allow_dyn_attrs, b->allow_dyn_attrs);
    ASSERT_EQ(a->units.len(), b->units.len());
    for (uint64_t i = 0; i < a->units.len(); ++i) unit(a->units.at(i), b->units.at(i));
  }

  void unit(const CodeUnit* a, const CodeUnit* b) {
    if (!pair(a, b)) return;
    file_module(a->module, b->module);
    EXPECT_EQ(a->ordinal, b->ordinal);
    EXPECT_EQ(a->hash, b->hash);
    EXPECT_EQ(a->start, b->start);
    EXPECT_EQ(a->flags, b->flags);
    ordered(a->uses, b->uses);
    ordered(a->assigns, b->assigns);
    collector(a->collector, b->collector);
    EXPECT_EQ(b->class_unit, nullptr);
    deferred_.push_back([this, a, b] {
      units(*a->static_deps.borrow(), *b->static_deps.borrow());
      units(*a->child_units.borrow(), *b->child_units.borrow());
    });
  }

  void scope(const ScopeCore& a, const ScopeCore& b) {
    ASSERT_EQ(a.defs.len(), b.defs.len());
    for (uint64_t i = 0; i < a.defs.len(); ++i) symbol(a.defs.entry(i), b.defs.entry(i));
    ASSERT_EQ(a.own_children.len(), b.own_children.len());
    for (uint64_t i = 0; i < a.own_children.len(); ++i) {
      EXPECT_EQ(a.own_children.entry(i).key, b.own_children.entry(i).key);
      scope(a.own_children.entry(i).value, b.own_children.entry(i).value);
    }
  }

  void symbol(const SymbolCore* a, const SymbolCore* b) {
    if (!pair(a, b)) return;
    EXPECT_EQ(a->name, b->name);
    EXPECT_EQ(a->flags, b->flags);
  }

  // Runs the deferred comparisons of unordered tables.
  void finish() {
    while (!deferred_.empty()) {
      auto next = std::move(deferred_.back());
      deferred_.pop_back();
      next();
    }
  }

  // The record paired with `a`, or null.
  template <class T>
  const T* partner(const T* a) const {
    const void* const* p = pairs_.get(a);
    return p != nullptr ? static_cast<const T*>(*p) : nullptr;
  }

 private:
  // Pairs a with b; true when a is met for the first time.
  bool pair(const void* a, const void* b) {
    if (const void* const* p = pairs_.get(a)) {
      EXPECT_EQ(*p, b) << "a shared record reads back as two records";
      return false;
    }
    pairs_.insert_or_assign(a, b);
    return true;
  }

  template <class S>
  void set(const S& a, const S& b) {
    ASSERT_EQ(a.size(), b.size());
    for (const auto* x : a) {
      const auto* y = partner(x);
      ASSERT_NE(y, nullptr) << "a record of an unordered table was never paired";
      EXPECT_TRUE(b.contains(y));
    }
  }
  template <class S>
  void ordered(const S& a, const S& b) {
    ASSERT_EQ(a.len(), b.len());
    for (uint64_t i = 0; i < a.len(); ++i) symbol(a.entry(i), b.entry(i));
  }
  void units(const UnitList& a, const UnitList& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(partner<CodeUnit>(a[i]), b[i]);
  }
  void probes(const AddrMap<FileModuleCore, std::vector<uint32_t>>& a,
              const AddrMap<FileModuleCore, std::vector<uint32_t>>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (const auto& slot : a) {
      const FileModuleCore* y = partner<FileModuleCore>(slot.key);
      ASSERT_NE(y, nullptr);
      const std::vector<uint32_t>* v = b.get(y);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(*v, slot.value);
    }
  }

  AddrMap<const void, const void*> pairs_;
  std::vector<std::function<void()>> deferred_;
};

// A deserialize session over a fresh arena that drops the records it read when
// it goes.
struct ReadSession {
  graph_serde::DeserializeSession s{infra::StableAlloc::create()};
  ~ReadSession() { drop_pgraph_records(s); }
};

// The uncompressed stream of `v` written through `s`.
template <class T>
std::vector<uint8_t> stream_bytes(const T& v, graph_serde::SerializeSession& s) {
  std::vector<uint8_t> out;
  graph_serde::VecWriter w(out);
  graph_serde::Sink sink(w);
  auto r = graph_serde::serialize(v, s, sink);
  EXPECT_OK(r);
  EXPECT_OK(sink.flush());
  return out;
}

template <class T>
infra::Result<T> read_stream(graph_serde::DeserializeSession& s, std::span<const uint8_t> bytes) {
  graph_serde::SpanReader r(bytes);
  graph_serde::Source in(r);
  return graph_serde::deserialize<T>(s, in);
}

}  // namespace quon::core::testing
