/*
 * Exercises module records on small graphs: values derived from a module's name and path, creation
 * from an init or a source text, scope lookup, and the hash of an import path. Tests that need
 * records build their own GraphBuilder, and its arena, project root and environment feed the code
 * under test. The source-root registry is the exception: it is global, so the roots the hash test
 * interns outlive that test. Several tests are tables of input and expected result, where the odd
 * rows mark the edges of a rule.
 */
#include "core/module.hpp"

#include <gtest/gtest.h>

#include "core/testing/test_graph.hpp"
#include "infra/blake3.hpp"
#include "infra/hex.hpp"

namespace quon::core {
namespace {

using testing::GraphBuilder;

TEST(ModuleCoreTest, LeafName) {
  GraphBuilder b;
  // The split is at the last dot. In "pkg." that dot is the final character, so nothing follows it
  // and the leaf is empty, while "mod" has no dot and is returned whole.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"pkg.sub.mod", "mod"}, {"mod", "mod"}, {"pkg.", ""}, {".rel", "rel"}};
  for (auto [name, leaf] : cases) {
    FileModuleCore* m = b.module(name, "x.py", 0);
    EXPECT_EQ(m->inner->leaf_name(), leaf) << name;
  }
}

TEST(ModuleCoreTest, PackagePath) {
  GraphBuilder b;
  // The whole last component must match: "not__init__.py" ends in the same characters but stays as
  // it is. A bare "__init__.py" leaves an empty path, which is the root itself. With a trailing
  // slash, std::filesystem's filename() is empty, so "pkg/__init__.py/" covers an input that a
  // plain filename() test would miss.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"pkg/__init__.py", "pkg"},
      {"pkg/mod.py", "pkg/mod.py"},
      {"pkg/not__init__.py", "pkg/not__init__.py"},
      {"__init__.py", ""},
      {"a/b/__init__.py", "a/b"},
      {"pkg/__init__.py/", "pkg"},
      {"pkg", "pkg"},
  };
  for (auto [rel, expected] : cases) {
    FileModuleCore* m = b.module("pkg", rel, 0);
    env::RootedPath p = m->inner->package_path();
    EXPECT_EQ(p.rel_path, expected) << rel;
    EXPECT_EQ(p.root, b.project);
  }
}

TEST(ModuleCoreTest, CreateTakesInitAndLocation) {
  GraphBuilder b;
  EXPECT_EQ(ModuleInit::create("", b.env).error().message(), "ModuleInit requires a non-empty name");
  EXPECT_EQ(ModuleInit::resolved("", b.env).error().message(), "ModuleInit requires a non-empty name");
  // `create` leaves the flags at 0 even for "__main__"; the name is examined only by `resolved`,
  // which sets ENTRYPOINT below.
  EXPECT_EQ(ModuleInit::create("__main__", b.env)->flags, 0);

  std::string name = "__main__";
  ModuleInit init = *ModuleInit::resolved(name, b.env);
  const ModuleHash hash = ModuleHash::create("gh/acme/app", "run.py", "print(1)\n");
  ModuleCore m = ModuleCore::create(*b.arena, init, env::RootedPathBuf{"run.py", b.project}, hash);
  name = "overwritten";  // the record keeps its own interned copy
  EXPECT_EQ(m.name, "__main__");
  // Comparing addresses rather than text proves that the name was interned: an ordinary copy would
  // hold the same characters elsewhere.
  EXPECT_EQ(m.name.data(), b.arena->intern_str("__main__").data());
  EXPECT_EQ(m.flags, ModuleCore::ENTRYPOINT);
  EXPECT_EQ(m.env, b.env);
  EXPECT_EQ(m.root, b.project);
  EXPECT_EQ(m.rel_path, "run.py");
  EXPECT_EQ(m.hash, hash);
  EXPECT_EQ(m.load_time.count(), 0);
  EXPECT_TRUE(m.imported_mods.empty());
  EXPECT_TRUE(m.symtable.defs.empty());
  EXPECT_EQ(m.location().to_string(), "Uri(gh/acme/app):run.py");

  // ENTRYPOINT depends on the full dotted name, so the "__main__" submodule of a package does not
  // get it.
  EXPECT_EQ(ModuleCore::create(*b.arena, *ModuleInit::resolved("pkg.__main__", b.env),
                               env::RootedPathBuf{"pkg/__main__.py", b.project}, hash)
                .flags,
            0);
}

TEST(ModuleCoreTest, TestFileNames) {
  // The underscore is part of both patterns, which rules out "test.py" and "testx.py".
  // "conftest.py" must match in full, so neither a longer suffix nor a prefix is accepted.
  const std::pair<std::string_view, bool> cases[] = {
      {"test_x.py", true}, {"x_test.py", true},   {"conftest.py", true},   {"testx.py", false},
      {"test.py", false},  {"x_tests.py", false}, {"conftest.pyc", false}, {"my_conftest.py", false},
  };
  for (auto [name, expected] : cases) EXPECT_EQ(is_test_file_name(name), expected) << name;
}

TEST(ModuleCoreTest, ScopesAndStarImportSymbols) {
  GraphBuilder b;
  FileModuleCore* m = b.module("pkg.mod", "pkg/mod.py", 10);
  ScopeCore& top = m->inner->symtable;
  SymbolCore* pub = b.symbol(top, "public", SymbolCore::EXPORTED);
  SymbolCore* priv = b.symbol(top, "private");
  // A name is bound once: a second symbol of the same name is not added.
  SymbolCore dup{b.arena->intern_str("public"), 0};
  // The set holds pointers and `dup` is on the stack, so this relies on the insert being refused;
  // an accepted one would leave the table pointing into this frame.
  EXPECT_FALSE(top.defs.insert_check(&dup).second);
  EXPECT_EQ(top.find("public"), pub);
  EXPECT_EQ(top.find("private"), priv);
  EXPECT_EQ(top.find("missing"), nullptr);

  std::vector<std::string_view> star;
  for (SymbolCore* s : top.defs) {
    if (s->exported()) star.push_back(s->name);
  }
  EXPECT_EQ(star, std::vector<std::string_view>{"public"});

  auto [cls, inserted] = top.own_children.insert_check(b.arena->intern_str("Cls"), ScopeCore(*b.arena));
  ASSERT_TRUE(inserted);
  SymbolCore* method = b.symbol(*cls, "method");
  auto [inner, _] = cls->own_children.insert_check(b.arena->intern_str("method"), ScopeCore(*b.arena));
  b.symbol(*inner, "local");
  EXPECT_EQ(top.own_children.get(std::string_view("Cls"))->find("method"), method);
  // `find` looks only at the scope's own names and does not descend, so a method of "Cls" is
  // invisible from the top level.
  EXPECT_EQ(top.find("method"), nullptr);
}

TEST(ModuleCoreTest, SourceOffsetDebugText) {
  EXPECT_EQ(SourceOffset{42}.debug_string(), "SourceOffset(42)");
  EXPECT_EQ(fmt::format("{}", SourceOffset{0}), "SourceOffset(0)");
  EXPECT_LT(SourceOffset{3}, SourceOffset{4});
}

TEST(ModuleEnvTest, HashFollowsProjectDirectoriesOnly) {
  GraphBuilder b;
  auto& reg = env::SourceRootRegistry::global();
  env::SourceRootRef other = reg.intern(env::SourceRoot::uri("gh/acme/lib"));
  auto dir = [&](env::SourceRootRef root, std::string_view rel) {
    return b.graph.records.make<ImportDir>(ImportDir{root, std::string(rel)});
  };
  ImportDir* app_src = dir(b.project, "src");
  ImportDir* lib = dir(other, "");
  ImportDir* site = dir(reg.deps_dir(), "site-packages");
  ImportDir* sys = dir(reg.system(), "/usr/lib/python3.12");
  ImportDir* unknown = dir(reg.unknowns(), "/tmp/x");
  auto env_of = [&](std::initializer_list<ImportDir*> dirs) {
    ModuleEnv* e = b.graph.records.make<ModuleEnv>(*b.arena);
    for (ImportDir* d : dirs) e->import_path.push(d);
    return e->hash();
  };

  // The system, deps and unknown directories add no bytes wherever they stand, so only the
  // sequence app_src, lib counts. Swapping those two, or dropping one, must change the hash, as
  // the next two checks show.
  EXPECT_EQ(env_of({app_src, lib}), env_of({sys, app_src, site, lib, unknown}));
  EXPECT_NE(env_of({app_src, lib}), env_of({lib, app_src}));
  EXPECT_NE(env_of({app_src}), env_of({app_src, lib}));

  // An environment without project directories hashes the empty input.
  const infra::Blake3Digest empty = infra::blake3(std::string_view());
  EnvHash expected;
  // An EnvHash is the first 16 bytes of the longer BLAKE3 digest.
  std::copy_n(empty.begin(), 16, expected.begin());
  EXPECT_EQ(env_of({}), expected);
  EXPECT_EQ(env_of({site, sys}), expected);

  // The fed bytes: URI, zero, path, zero per project directory.
  const std::string fed = std::string("gh/acme/app") + '\0' + "src" + '\0';
  // The view takes its length from the string, so the zero bytes are hashed too: 11 for the URI,
  // 1, 3 for "src" and 1 make 16 bytes.
  const infra::Blake3Digest d = infra::blake3(std::string_view(fed));
  std::copy_n(d.begin(), 16, expected.begin());
  EXPECT_EQ(env_of({app_src}), expected);
}

TEST(FileModuleCoreTest, FromSource) {
  GraphBuilder b;
  FileModuleCore* m = b.module("pkg.mod", "pkg/mod.py", 0);
  FileModuleCore f = *FileModuleCore::from_source(*b.arena, m->inner, "abc");
  EXPECT_EQ(f.inner, m->inner);
  EXPECT_EQ(f.size, SourceOffset{3});
  // A git blob id is the SHA-1 of a header, here "blob 3" and a zero byte, followed by the text,
  // so it differs from the SHA-1 of "abc" alone.
  EXPECT_EQ(f.git_hash.to_string(), "f2ba8f84ab5c1bce84a7b441cb1959cfc7093b7f");
  EXPECT_TRUE(f.units.empty());
  EXPECT_TRUE(f.probe_offsets.empty());
  EXPECT_FALSE(f.allow_dyn_attrs);
}

}  // namespace
}  // namespace quon::core
