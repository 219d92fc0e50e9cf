// Test support: a program graph built in code, with a few helpers to add
// environments, modules and units. Included by the tests of this folder only.
#pragma once

#include <string>
#include <string_view>

#include "core/pgraph.hpp"
#include "env/roots/source_root.hpp"

namespace quon::core::testing {

inline jobs::JobRef sample_job() {
  jobs::JobRef job;
  for (size_t i = 0; i < 16; ++i) job.id.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  job.pretty_id = "j1203.14";
  job.branch = "main";
  job.project_uri = "gh/acme/app";
  job.git_hash = "0123456789abcdef0123456789abcdef01234567";
  job.user_id = "dev@example.com";
  job.start_time = jobs::UtcTime(std::chrono::seconds(1'700'000'000));
  job.version = "1";
  return job;
}

// A graph with helpers; the project root is Uri("gh/acme/app").
struct GraphBuilder {
  infra::StableAllocHandle arena = infra::StableAlloc::create();
  PGraph graph{arena, sample_job()};
  env::SourceRootRef project;
  ModuleEnv* env = nullptr;

  GraphBuilder() {
    env::SourceRootRegistry::init();
    project = env::SourceRootRegistry::global().intern(env::SourceRoot::uri("gh/acme/app"));
    env = graph.records.make<ModuleEnv>(*arena);
    graph.module_envs.push(env);
  }

  // A source module `name` at `rel_path` of `size` bytes, added to the graph.
  FileModuleCore* module(std::string_view name, std::string_view rel_path, uint32_t size) {
    ModuleInit init = *ModuleInit::resolved(name, env);
    ModuleCore* core = graph.records.make<ModuleCore>(
        ModuleCore::create(*arena, init, env::RootedPathBuf{std::string(rel_path), project},
                           ModuleHash::create("gh/acme/app", rel_path, "")));
    FileModuleCore* m = graph.records.make<FileModuleCore>(*arena, core, SourceOffset{size}, GitHash{});
    graph.modules.push(m);
    return m;
  }

  CodeUnit* unit(FileModuleCore* m, uint32_t start, uint8_t flags = 0) {
    return append_unit(graph.records, m, SourceOffset{start}, flags);
  }

  // A symbol bound in `scope`.
  SymbolCore* symbol(ScopeCore& scope, std::string_view name, uint16_t flags = 0) {
    SymbolCore* s = graph.records.make<SymbolCore>(SymbolCore{arena->intern_str(name), flags});
    scope.defs.insert_check(s);
    return s;
  }

  CoverageSpan* span(std::string_view typ, std::string_view name, tracer::SpanFlags flags = {}) {
    return graph.insert_span(CoverageSpan::create(*arena, typ, name, flags, name));
  }
};

}  // namespace quon::core::testing
