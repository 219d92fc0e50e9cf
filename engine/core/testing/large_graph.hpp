// Test and benchmark support: a program graph of a given number of code units
// shaped like a project's: modules of 20 units each with module-level symbols
// used across modules, static dependencies between neighbours, and one test
// span per 10 units whose collector covers 30 units, reads 5 symbols and
// carries line probes of 3 modules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/testing/test_graph.hpp"

namespace quon::core::testing {

inline void add_project(GraphBuilder& b, uint32_t unit_count) {
  constexpr uint32_t PER_MODULE = 20;
  const uint32_t module_count = (unit_count + PER_MODULE - 1) / PER_MODULE;
  std::vector<CodeUnit*> units;
  std::vector<SymbolCore*> symbols;
  std::vector<FileModuleCore*> modules;
  units.reserve(unit_count);
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (uint32_t m = 0; m < module_count && units.size() < unit_count; ++m) {
    std::string name = "pkg" + std::to_string(m / 50) + ".mod" + std::to_string(m);
    std::string path = "pkg" + std::to_string(m / 50) + "/mod" + std::to_string(m) + ".py";
    FileModuleCore* mod = b.module(name, path, PER_MODULE * 400);
    modules.push_back(mod);
    for (uint32_t u = 0; u < PER_MODULE && units.size() < unit_count; ++u) {
      CodeUnit* unit = b.unit(mod, u * 400, u % 3 == 0 ? CodeUnit::FUNCTION : 0);
      unit->hash = (infra::u128{next()} << 64) | next();
      mod->probe_offsets.push_back(u * 400);
      mod->probe_offsets.push_back(u * 400 + 120);
      SymbolCore* s = b.symbol(mod->inner->symtable, "name_" + std::to_string(u));
      unit->assigns.insert_check(s);
      if (!symbols.empty()) unit->uses.insert_check(symbols[next() % symbols.size()]);
      if (u > 0) unit->static_deps.borrow_mut()->push_back(units.back());
      symbols.push_back(s);
      units.push_back(unit);
    }
  }
  for (uint32_t t = 0; t < unit_count / 10; ++t) {
    CoverageSpan* span = b.span("test", "tests/test_" + std::to_string(t / 20) + ".py::test_" + std::to_string(t));
    span->result = tracer::SpanResult::OK;
    span->elapsed = std::chrono::microseconds(next() % 2'000'000);
    for (int i = 0; i < 30; ++i) span->collector.add_callee(units[next() % units.size()]);
    for (int i = 0; i < 5; ++i) span->collector.add_symbol_read(symbols[next() % symbols.size()]);
    for (int i = 0; i < 3; ++i) {
      FileModuleCore* mod = modules[next() % modules.size()];
      // Ordinals stay below the module's probe count (the last module may be partly filled).
      const auto n_probes = static_cast<uint32_t>(mod->probe_offsets.size());
      for (uint32_t p = 0; p < 8; ++p) span->collector.add_probe(mod, static_cast<uint32_t>(next() % n_probes));
    }
  }
  for (FileModuleCore* mod : modules) {
    std::vector<uint32_t>& probes = b.graph.line_probes.get_or_insert(mod);
    const auto n_probes = static_cast<uint32_t>(mod->probe_offsets.size());
    for (uint32_t p = 0; p < 40 && p < n_probes; p += 2) probes.push_back(p);
  }
}

}  // namespace quon::core::testing
