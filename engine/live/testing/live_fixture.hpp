// Test helpers: a live session over an empty graph, source and binary
// modules made from texts, and a language session whose child modules are
// scripted.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/testing/test_graph.hpp"
#include "infra/testing/assert_ok.hpp"
#include "live/live_session.hpp"
#include "live/test_selection.hpp"

namespace quon::live::testing {

// A language session over one live session: `get_child_module` calls
// `child_lookup` (NotFound when unset) and counts the calls.
class FakeLang : public LangSession {
 public:
  // The session is held by reference and must outlive this object.
  explicit FakeLang(Session& s) : s_(s) {}
  Session& inner() override { return s_; }
  TestScope load_test_scope() override { return {}; }
  // Finds only modules already registered by path and loads nothing; the ModuleInit is ignored.
  ModuleResult get_module_by_path(env::RootedPath path, const core::ModuleInit&) override {
    if (auto m = s_.find_by_path(path)) return *m;
    return std::unexpected(ModuleError::not_found("get_module_by_path", std::string(path.rel_path)));
  }
  // Just notes the graph so that a test can look at it; the pointer is not owned and no lookup
  // here uses it.
  void use_baseline(core::PGraph* g) override { baseline = g; }
  ModuleResult get_child_module(ModuleRef parent, std::string_view name) override {
    // Counted before the lookup, so calls that fail count too.
    ++child_calls;
    if (child_lookup) return child_lookup(parent, name);
    return std::unexpected(ModuleError::not_found("get_child_module", std::string(name)));
  }
  std::optional<ModuleRef> get_module_by_core(const core::ModuleCore* core) override {
    auto it = s_.modules_by_name.get(core->name);
    // A matching name is not enough: the registered module must hold this very record, so another
    // record of the same name gives no module.
    if (it != nullptr && it->core() == core) return *it;
    return std::nullopt;
  }

  std::optional<std::string> function_header(std::string_view text) override {
    return header ? header(text) : std::nullopt;
  }
  // Gives one answer per module, in the order asked. The list of asked modules grows across calls
  // and keeps repeats, so a test can check both how often and in what order modules were compiled.
  std::vector<bool> refused_by_compiler(std::span<FileModule* const> modules) override {
    std::vector<bool> out;
    for (FileModule* m : modules) {
      asked_to_compile.push_back(m);
      out.push_back(refused.contains(m));
    }
    return out;
  }
  // Modules are matched by address, so a test must insert the same pointer that the code under
  // test passes.
  bool compiles_with_warnings(const FileModule* module) const override { return warned.contains(module); }

  std::function<ModuleResult(ModuleRef, std::string_view)> child_lookup;
  // What `function_header` answers (absent when unset).
  std::function<std::optional<std::string>(std::string_view)> header;
  core::PGraph* baseline = nullptr;
  int child_calls = 0;
  // The modules `refused_by_compiler` refuses, and those it was asked about.
  std::set<const FileModule*> refused;
  std::set<const FileModule*> warned;  // what `compiles_with_warnings` answers yes for
  std::vector<const FileModule*> asked_to_compile;

 private:
  Session& s_;
};

// A test registry reduced to what the diff and the walker use.
struct FakeSelection : TestSelection {
  struct Test {
    jobs::TaskDef def;
    core::BorrowCell<BaselineHits> baseline_hits;
  };
  // The transparent comparator lets a string_view be looked up without building a string.
  std::map<std::string, std::unique_ptr<Test>, std::less<>> tests;
  std::set<std::string> unmodified_modules;

  // The result points into the entry owned by the map, so what the walker writes through it can be
  // read back from the same Test, and it is valid only while that entry exists.
  std::optional<SelectableTest> find_test(std::string_view name) override {
    auto it = tests.find(name);
    if (it == tests.end()) return std::nullopt;
    return SelectableTest{&it->second->def, &it->second->baseline_hits};
  }
  // The path is copied into a set, so a module reported twice appears once.
  void add_unmodified_module(std::string_view rel_path) override { unmodified_modules.emplace(rel_path); }

  // If the name is already present, emplace keeps the old entry, and this returns it with its
  // state unchanged.
  Test& add(std::string_view name) { return *tests.emplace(std::string(name), std::make_unique<Test>()).first->second; }
  // Gives a test the whole entry, or null when the name is unknown; unlike find_test it goes
  // around the interface.
  Test* find(std::string_view name) const {
    auto it = tests.find(name);
    return it != tests.end() ? it->second.get() : nullptr;
  }
};

// Members are destroyed in reverse order, so the session goes before the arena it was built over.
// Keep the arena declared first.
struct LiveFixture {
  infra::StableAllocHandle arena = infra::StableAlloc::create();
  env::SourceRootRef project;
  std::unique_ptr<Session> session;
  core::ModuleCore* builtins = nullptr;

  LiveFixture() {
    // Must come before the interning below, which goes through the global registry.
    env::SourceRootRegistry::init();
    project = env::SourceRootRegistry::global().intern(env::SourceRoot::uri("gh/acme/app"));
    SessionContext ctx;
    ctx.job = core::testing::sample_job();
    session = std::make_unique<Session>(arena, std::move(ctx), std::vector<core::ImportDir>{});
    // A stand-alone builtins record with `len` as the one symbol added here; file() passes it to
    // each source module it creates.
    builtins = session->graph.records.make<core::ModuleCore>(*arena);
    builtins->name = arena->intern_str("builtins");
    builtins->symtable.defs.insert_check(
        session->graph.records.make<core::SymbolCore>(core::SymbolCore{arena->intern_str("len"), 0}));
  }

  // Builds a module record without registering it. The name must be one that ModuleInit::create
  // accepts, because the result is dereferenced at once. The hash varies only in byte 15, so tests
  // that need two versions of a module to differ pass different values of hash_byte.
  core::ModuleCore record(std::string_view name, std::string_view rel_path, uint8_t hash_byte = 0) {
    auto init = core::ModuleInit::create(name, session->root_env);
    core::ModuleHash h;
    h.hash[15] = hash_byte;
    return core::ModuleCore::create(*arena, *init, env::RootedPathBuf{rel_path, project}, h);
  }

  // A registered source module of `text`.
  FileModule* file(std::string_view name, std::string text, uint8_t hash_byte = 0) {
    // The name is not split at dots: "m" gives "m.py" and "a.b" gives "a.b.py", not "a/b.py".
    // Nothing is written to disk; the /w/ path only labels the text.
    std::string rel = std::string(name) + ".py";
    auto m = FileModule::create(*session, SourceFile::from_text("/w/" + rel, std::move(text)),
                                record(name, rel, hash_byte), builtins);
    EXPECT_OK(m);
    session->add_module(ModuleRef::file(*m));
    EXPECT_OK(session->add_by_path(ModuleRef::file(*m)));
    return *m;
  }

  // A registered binary module.
  BinaryModule* binary(std::string_view name, uint8_t flags = 0) {
    core::ModuleCore rec = record(name, std::string(name) + ".so");
    // The flags are set while the record is still local, since the next statement moves it into
    // the session.
    rec.flags = flags;
    BinaryModule* b = session->add_binary_module(session->add_ext_module(std::move(rec)));
    session->add_module(ModuleRef::binary(b));
    EXPECT_OK(session->add_by_path(ModuleRef::binary(b)));
    return b;
  }

  // Adds a code unit to the module's own record, in the session's graph, starting at the given
  // byte offset.
  core::CodeUnit* unit(FileModule* m, uint32_t start) {
    return core::append_unit(session->graph.records, m->core, core::SourceOffset{start}, 0);
  }
};

// The end follows from the name's length: "foo" at 4 spans 4 to 7.
inline Expr name_expr(std::string_view n, uint32_t start = 0) {
  Expr e;
  e.kind = Expr::Kind::Name;
  e.name = n;
  e.start = start;
  e.end = start + static_cast<uint32_t>(n.size());
  return e;
}

inline Expr attr_expr(Expr base, std::string_view attr) {
  Expr e;
  e.kind = Expr::Kind::Attribute;
  e.name = attr;
  e.start = base.start;
  // The 1 stands for the dot, with no spaces around it: a base spanning 0 to 1 with the attribute
  // "foo" ends at 1 + 1 + 3 = 5.
  e.end = base.end + 1 + static_cast<uint32_t>(attr.size());
  // Moved last, because the span above is computed from base.
  e.operands.push_back(std::move(base));
  return e;
}

// Sets no name and no span, for tests where only the kind and the operands matter.
inline Expr expr(Expr::Kind kind, std::vector<Expr> operands = {}) {
  Expr e;
  e.kind = kind;
  e.operands = std::move(operands);
  return e;
}

}  // namespace quon::live::testing
