// The lookups by name, path and spec over temporary project trees, with a
// loader that counts its calls.
#include <gtest/gtest.h>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "py/testing/py_fixture.hpp"

namespace quon::py {
namespace {

using testing::PyProject;

// One row of the table: a project tree, the import directories to search and the file a name must
// resolve to. The rows pin the precedence rules of get_module_by_name and get_child_module.
struct NameCase {
  // Also becomes the test's name, so it must stay unique after the name generator has replaced its
  // punctuation.
  const char* what;
  std::vector<std::pair<const char*, const char*>> files;  // path, text ("/" at the end: a directory)
  // In search order; an empty string is the project's root.
  std::vector<const char*> import_dirs;
  const char* name;
  const char* expect_path;  // relative to the project
  // False for extension modules, Cython files and directories, which all get binary records.
  bool source;
};

class NameLookupTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameLookupTest, FindsTheFileTheInterpreterWould) {
  const NameCase& c = GetParam();
  PyProject p;
  for (auto [path, text] : c.files) {
    if (std::string_view(path).ends_with('/')) {
      p.mkdir(path);
    } else {
      p.file(path, text);
    }
  }
  std::vector<std::filesystem::path> dirs(c.import_dirs.begin(), c.import_dirs.end());
  // The suffixes are in order of precedence, the most specific first. The case `suffix order`
  // depends on it: `ext.abi3.so` must win over `ext.so`.
  p.open(dirs, {"cpython-312-x86_64-linux-gnu.so", "abi3.so", "so"});
  auto m = p.by_name(c.name);
  ASSERT_OK(m);
  EXPECT_EQ(p.rel(*m), c.expect_path);
  EXPECT_EQ(m->is_source(), c.source);
  // The record carries the full dotted name, also for a child found through its parent.
  EXPECT_EQ(m->name(), c.name);
}

// Each row with competing files lists the forms side by side, so swapping two checks in the lookup
// makes a row fail. The namespace row needs two import directories, because the directory in `a`
// must lose to a file found later in `b`.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameLookupTest,
    ::testing::Values(
        NameCase{"first import dir wins", {{"p1/m.py", ""}, {"p2/m.py", ""}}, {"p1", "p2"}, "m", "p1/m.py", true},
        NameCase{
            "package beats module", {{"pkg/__init__.py", ""}, {"pkg.py", ""}}, {""}, "pkg", "pkg/__init__.py", true},
        NameCase{"module beats an earlier namespace directory",
                 {{"a/ns/", ""}, {"b/ns.py", ""}},
                 {"a", "b"},
                 "ns",
                 "b/ns.py",
                 true},
        NameCase{"namespace package", {{"ns/x.py", ""}}, {""}, "ns", "ns", false},
        NameCase{"extension beats source at top level",
                 {{"fast.py", ""}, {"fast.abi3.so", ""}},
                 {""},
                 "fast",
                 "fast.abi3.so",
                 false},
        NameCase{"src layout",
                 {{"src/app/__init__.py", ""}, {"src/app/core.py", ""}},
                 {"src"},
                 "app.core",
                 "src/app/core.py",
                 true},
        NameCase{"extension beats source in a package",
                 {{"pkg/__init__.py", ""}, {"pkg/ext.py", ""}, {"pkg/ext.cpython-312-x86_64-linux-gnu.so", ""}},
                 {""},
                 "pkg.ext",
                 "pkg/ext.cpython-312-x86_64-linux-gnu.so",
                 false},
        NameCase{"suffix order",
                 {{"pkg/__init__.py", ""}, {"pkg/ext.so", ""}, {"pkg/ext.abi3.so", ""}},
                 {""},
                 "pkg.ext",
                 "pkg/ext.abi3.so",
                 false},
        NameCase{"pxd beats pyx",
                 {{"pkg/__init__.py", ""}, {"pkg/cy.pyx", ""}, {"pkg/cy.pxd", ""}},
                 {""},
                 "pkg.cy",
                 "pkg/cy.pxd",
                 false},
        NameCase{
            "child directory", {{"pkg/__init__.py", ""}, {"pkg/sub/a.py", ""}}, {""}, "pkg.sub", "pkg/sub", false}),
    [](const auto& info) {
      std::string n = info.param.what;
      // Test names may hold only letters, digits and underscores, so `src layout` becomes
      // `src_layout`. The cast is needed because isalnum is undefined for negative char values.
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// The package is still chosen; the module beside it only causes the warning.
TEST(ModuleLookupTest, PackageBesideModuleWarnsWithTheNameTwice) {
  PyProject p;
  p.file("pkg/__init__.py");
  p.file("pkg.py");
  p.open();
  log::Capture logs(log::WARNING);
  ASSERT_OK(p.by_name("pkg"));
  EXPECT_TRUE(logs.contains("Both __init__.py and pkg.py exist for module: pkg"));
}

TEST(ModuleLookupTest, FailedLookupsAreRememberedWithoutAskingTheLoaderAgain) {
  PyProject p;
  p.file("pkg/__init__.py");
  p.open();
  // The first round searches and asks the loader; the second must be answered from the remembered
  // failures with the very same error texts.
  for (int i = 0; i < 2; ++i) {
    auto m = p.by_name("json");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(), "Module not found: get_module_by_name:json");
    auto child = p.by_name("pkg.missing");
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().to_string(), "Module not found: get_child_module:pkg.missing");
    // Through the live interface too.
    auto pkg = p.by_name("pkg");
    auto live_child = p.session->get_child_module(pkg->to_live(), "missing");
    ASSERT_FALSE(live_child);
  }
  // `json` was looked up twice but loaded once.
  EXPECT_EQ(p.loader->loads("json"), 1);
  // `pkg.missing` was looked up four times, twice by name and twice through the parent, yet the
  // origin was asked for once.
  EXPECT_EQ(p.loader->origin_calls["pkg.missing"], 1);
  // The loader receives the absolute directory of the package, not the path of its `__init__.py`.
  EXPECT_EQ(p.loader->last_parent_dir, p.root() / "pkg");
}

TEST(ModuleLookupTest, ExternalPackageStandsForItsSubmodules) {
  PyProject p;
  // The loader knows `ext` only, and no file of the project has that name.
  p.loader->names = {"ext"};
  p.open();
  auto top = p.by_name("ext");
  ASSERT_OK(top);
  for (const char* name : {"ext.b", "ext.b.c"}) {
    auto m = p.by_name(name);
    ASSERT_OK(m) << name;
    // For `ext.b.c` the recursion reaches `ext`, and each get_child_module on the way back returns
    // its parent, so all three names give one module.
    EXPECT_EQ(*m, *top) << name;
  }
  EXPECT_EQ(p.loader->loads("ext"), 1);
  // get_child_module returns for an external parent before it would ask for an origin.
  EXPECT_TRUE(p.loader->origin_calls.empty());
}

TEST(ModuleLookupTest, InvalidNamesAreNotFound) {
  PyProject p;
  p.file("pkg/__init__.py");
  p.open();
  // The three names fail at different points: `.x` has an empty parent, `pkg.` an empty leaf, and
  // `pkg..x` fails on its parent `pkg.`.
  for (const char* name : {".x", "pkg.", "pkg..x"}) {
    auto m = p.by_name(name);
    EXPECT_FALSE(m) << name;
  }
  // A rejected name must leave no entry behind.
  EXPECT_EQ(p.session->find_module("pkg."), std::nullopt);
}

TEST(ModuleLookupTest, ChildFoundByTheLoadersOrigin) {
  PyProject p;
  p.file("pkg/__init__.py");
  p.file("gen/made.py", "x = 1\n");
  // The suffix `.bin` is not `.py`, which is all the lookup needs to make a binary record.
  p.file("gen/native.bin");
  // Both files lie outside `pkg`, so the search of the package's directory fails and only the
  // loader can place them.
  p.loader->origins["pkg.made"] = p.root() / "gen/made.py";
  p.loader->origins["pkg.native"] = p.root() / "gen/native.bin";
  p.open();
  log::Capture logs(log::DEBUG);
  auto made = p.by_name("pkg.made");
  ASSERT_OK(made);
  EXPECT_TRUE(made->is_source());
  EXPECT_EQ(p.rel(*made), "gen/made.py");
  auto native = p.by_name("pkg.native");
  ASSERT_OK(native);
  EXPECT_TRUE(native->is_binary());
  EXPECT_TRUE(
      logs.contains(fmt::format("Found child binary module by origin: made: {}", (p.root() / "gen/made.py").native())));
  // Bound into the parent: a second lookup does not ask again.
  ASSERT_OK(p.by_name("pkg.made"));
  EXPECT_EQ(p.loader->origin_calls["pkg.made"], 1);
}

TEST(ModuleLookupTest, PathToNameTakesTheUppermostImportDir) {
  // Both orders of the import directories must give the same name: one replaces the first
  // candidate, the other keeps it.
  for (auto dirs : {std::vector<std::filesystem::path>{"src", "src/pkg"}, {"src/pkg", "src"}}) {
    PyProject p;
    p.file("src/pkg/__init__.py");
    p.file("src/pkg/mod.py");
    p.open(dirs);
    log::Capture logs(log::TRACE);
    const std::string abs = (p.root() / "src/pkg/mod.py").native();
    auto init = p.session->module_path_to_init(p.rooted(abs), nullptr);
    ASSERT_OK(init);
    EXPECT_EQ(init->name, "pkg.mod");
    bool traced = false;
    // The trace reads `taking` in one order and `keeping` in the other, so only the common start
    // is compared.
    for (const auto& m : logs.messages()) traced |= m.starts_with("File relative to multiple import dirs");
    EXPECT_TRUE(traced);
  }
}

TEST(ModuleLookupTest, PathToNameWithAndWithoutHint) {
  PyProject p;
  // The suffix is unknown, so no name can be derived from this path and the hint decides the
  // outcome.
  p.file("run.weird");
  p.file("__init__.py");
  p.open();
  const std::string weird = (p.root() / "run.weird").native();
  {
    log::Capture logs(log::DEBUG);
    // The flag must come back in the result, which shows that the hint's flags are carried over
    // with its name.
    const core::ModuleInit hint{"__main__", p.session->inner().root_env, core::ModuleCore::ENTRYPOINT};
    auto init = p.session->module_path_to_init(p.rooted(weird), &hint);
    ASSERT_OK(init);
    EXPECT_EQ(init->name, "__main__");
    EXPECT_EQ(init->flags, core::ModuleCore::ENTRYPOINT);
    EXPECT_TRUE(logs.contains("Loaded entry point module: __main__"));
  }
  {
    log::Capture logs(log::DEBUG);
    auto init = p.session->module_path_to_init(p.rooted(weird), nullptr);
    ASSERT_FALSE(init);
    // The returned error gives the path relative to its root, while the log message below has the
    // absolute one.
    EXPECT_EQ(init.error().to_string(), "Module not found: module_path_to_init:Uri(gh/acme/app):run.weird");
    EXPECT_TRUE(logs.contains("Cannot find module name from path " + weird));
  }
  const std::string init_py = (p.root() / "__init__.py").native();
  auto init = p.session->module_path_to_init(p.rooted(init_py), nullptr);
  ASSERT_OK(init);
  // The file lies directly in the import directory, so only `.py` is cut off and the name is not
  // empty.
  EXPECT_EQ(init->name, "__init__");
}

TEST(ModuleLookupTest, ByPathRegisteredPathAndHints) {
  PyProject p;
  p.file("pkg/__init__.py");
  p.file("pkg/y.py");
  p.open();
  const std::string abs = (p.root() / "pkg/y.py").native();
  auto y = p.session->get_module_by_path(p.rooted(abs), nullptr);
  ASSERT_OK(y);
  EXPECT_EQ(y->name(), "pkg.y");
  // Loading the child by path has loaded its package on the way, although only the file was asked
  // for.
  EXPECT_TRUE(p.session->find_module("pkg"));

  log::Capture logs(log::WARNING);
  // `y` is a tail of `pkg.y` and passes silently; `z` is not and causes a warning. The registered
  // module is returned in both cases.
  const core::ModuleInit hint_y = p.init("y"), hint_z = p.init("z");
  EXPECT_EQ(p.session->get_module_by_path(p.rooted(abs), &hint_y), *y);
  EXPECT_TRUE(logs.events().empty());
  EXPECT_EQ(p.session->get_module_by_path(p.rooted(abs), &hint_z), *y);
  EXPECT_TRUE(logs.contains(
      fmt::format("Module name conflict for path Uri(gh/acme/app):pkg/y.py: requested=z resolved=pkg.y")));
}

TEST(ModuleLookupTest, ByPathFailures) {
  PyProject p;
  p.file("x.weird");
  p.open();
  {
    log::Capture logs(log::WARNING);
    auto m = p.session->get_module_by_path(env::RootedPath{env::SourceRootRegistry::unknowns(), "a.py"}, nullptr);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(), "Module not found: get_module_by_path: unresolvable source root:Unknowns:a.py");
    EXPECT_TRUE(logs.contains("Skipping module with unresolvable source root: Unknowns:a.py (hint=<none>)"));
  }
  // A dotted hint for a file with no parent directory.
  const std::string abs = (p.root() / "x.weird").native();
  // The path gives no name, so the hint `a.b` is used and asks for a parent `a`. The file has no
  // directory above it in the project, and the error names that parent.
  const core::ModuleInit hint = p.init("a.b");
  auto m = p.session->get_module_by_path(p.rooted(abs), &hint);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "Module not found: parent module lookup:a");
  // The name `gone` can be derived without the file; the failure comes from the existence check
  // for top-level modules.
  const std::string gone = (p.root() / "gone.py").native();
  auto missing = p.session->get_module_by_path(p.rooted(gone), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Module not found: get_module_path for top:Uri(gh/acme/app):gone.py");
}

TEST(ModuleLookupTest, BySpecFallsBackToTheName) {
  PyProject p;
  p.file("m.py");
  p.open();
  const core::ModuleInit init = p.init("m");
  // The origin does not exist on disk, so it is ignored and the name finds the module.
  auto m = p.session->get_module_by_spec(p.root() / "nowhere.py", init);
  ASSERT_OK(m);
  EXPECT_EQ(p.rel(*m), "m.py");
  EXPECT_EQ(p.session->get_module_by_spec(std::nullopt, init), *m);
  // Here the origin exists and is already registered, so the path lookup returns the same record.
  EXPECT_EQ(p.session->get_module_by_spec(p.root() / "m.py", init), *m);
}

TEST(ModuleLookupTest, RegisterPackage) {
  PyProject p;
  p.file("a/__init__.py");
  p.open();
  {
    log::Capture logs(log::ERROR);
    // Both invalid names are refused before anything is registered, so the first valid call below
    // still creates the record.
    auto r = p.session->register_package("a.b", p.root() / "a/b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              fmt::format("Cannot register child package: a.b at {}", (p.root() / "a/b").native()));
    EXPECT_FALSE(p.session->register_package("", p.root() / "a"));
  }
  ASSERT_OK(p.session->register_package("a", p.root() / "a"));
  log::Capture logs(log::INFO);
  // The second call finds the same record by path and by name and changes nothing.
  ASSERT_OK(p.session->register_package("a", p.root() / "a"));
  EXPECT_TRUE(logs.contains("Package registered by path: already ok"));
  // The path is known under `a`, so `alias` becomes another name for that record.
  ASSERT_OK(p.session->register_package("alias", p.root() / "a"));
  EXPECT_EQ(p.session->find_module("alias"), p.session->find_module("a"));
}

TEST(ModuleLookupTest, OneFileUnderTwoNamesIsOneRecord) {
  PyProject p;
  p.file("pkg/__init__.py");
  p.file("pkg/mod.py");
  // The file `pkg/mod.py` can be reached from both directories, as `pkg.mod` from the first and as
  // `mod` from the second.
  p.open({"", "pkg"});
  log::Capture logs(log::DEBUG);
  // The order of these two lookups matters: the first creates the record and so fixes its name as
  // `mod`.
  auto top = p.by_name("mod");
  auto nested = p.by_name("pkg.mod");
  ASSERT_TRUE(top && nested);
  EXPECT_EQ(*top, *nested);
  EXPECT_EQ(top->name(), "mod");
  EXPECT_TRUE(logs.contains("binding existing module Uri(gh/acme/app):pkg/mod.py as child: pkg.mod"));
  // Bound in the parent package: the child lookup finds it there.
  auto pkg = p.by_name("pkg");
  // The second lookup entered the record under `pkg.mod`, which is the name the child lookup
  // builds from its parent.
  EXPECT_EQ(p.session->get_child_module(*pkg, "mod"), *top);
}

// `from pkg.a import *` binds pkg.a's submodule `conn` in pkg; the
// subpackage pkg.conn is still the one `import pkg.conn` finds, as in the
// interpreter, and its own `from .conn import *` reaches pkg.conn.conn.
TEST(ModuleLookupTest, ChildIsNotTheParentsAttributeOfThatName) {
  PyProject p;
  p.file("pkg/__init__.py", "from pkg.a import *\nfrom pkg.conn import g\n");
  p.file("pkg/a/__init__.py", "from . import conn\n");
  p.file("pkg/a/conn.py", "def name(): pass\n");
  p.file("pkg/conn/__init__.py", "from .conn import *\n");
  p.file("pkg/conn/conn.py", "def g(): pass\n");
  p.open();
  auto pkg = p.by_name("pkg");
  ASSERT_OK(pkg);
  // Loading `pkg` has run both of its imports, so a wrong lookup through the attribute would
  // return pkg.a.conn here.
  auto conn = p.session->get_child_module(*pkg, "conn");
  ASSERT_OK(conn);
  EXPECT_EQ(conn->name(), "pkg.conn");
  auto inner = p.by_name("pkg.conn.conn");
  ASSERT_OK(inner);
  // The paths are compared, as three modules have `conn` as the last part of their name.
  EXPECT_EQ(inner->core()->rel_path.native(), "pkg/conn/conn.py");
  EXPECT_EQ(p.by_name("pkg.a.conn")->core()->rel_path.native(), "pkg/a/conn.py");
}

}  // namespace
}  // namespace quon::py
