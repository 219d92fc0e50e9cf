// Import binding and the deferred work: what each import form binds, import
// cycles as components, the queues of imports in functions, main blocks and
// TYPE_CHECKING blocks, star imports, and the uses and assigns of units after
// resolution.
#include <gtest/gtest.h>

#include <set>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "py/symbol_dump.hpp"
#include "py/testing/py_fixture.hpp"

namespace quon::py {
namespace {

using testing::PyProject;

PySourceModule& source(PyProject& p, std::string_view name) {
  auto m = p.session->find_module(name);
  if (!m || !m->is_source()) {
    ADD_FAILURE() << "no source module " << name;
    static PySourceModule* none = nullptr;
    return *none;
  }
  return *m->as_source();
}

// The uses and assigns of each unit of `module`, in unit order.
std::vector<std::string> units_of(PyProject& p, std::string_view module) {
  std::vector<std::string> out;
  const core::FileModuleCore& m = *source(p, module).file_module->core;
  for (size_t i = 0; i < m.units.len(); ++i) out.push_back(unit_symbols(*p.session, *m.units.at(i)));
  return out;
}

// Loads `top` and checks the binding of each `module.name` against the text.
struct BindingCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;
  std::string top;
  std::vector<std::tuple<std::string, std::string, std::string>> bindings;  // module, name, binding
  std::vector<std::string> errors;  // texts expected among the error-level messages, in order
};

TEST(BindScopeTest, WhatEachImportBinds) {
  const std::vector<BindingCase> cases = {
      {"dotted import binds the top package",
       {{"a/__init__.py", ""},
        {"a/b/__init__.py", ""},
        {"a/b/c.py", "v = 1\n"},
        {"m.py", "import a.b.c\nimport a.b.c as x\n"}},
       "m",
       {{"m", "a", "a"}, {"m", "x", "a.b.c"}},
       {}},
      {"missing module at top level",
       {{"m.py", "import missing\n"}},
       "m",
       {{"m", "missing", "<broken>"}},
       {"Cannot import module missing: Module not found: get_module_by_name:missing"}},
      {"missing module inside a function is quiet", {{"m.py", "def f():\n    import missing\n"}}, "m", {}, {}},
      {"from-import of a symbol, a child module and a missing name",
       {{"pkg/__init__.py", "x = 1\n"}, {"pkg/sub.py", ""}, {"m.py", "from pkg import x, sub, nope\n"}},
       "m",
       {{"m", "x", "pkg.x"}, {"m", "sub", "pkg.sub"}, {"m", "nope", "pkg.<dynamic>"}},
       {"Imported symbol not found: pkg.nope"}},
      {"relative import from a package and from a module",
       {{"pkg/__init__.py", "from . import x\n"},
        {"pkg/x.py", ""},
        {"pkg/mod.py", "from . import x\nfrom .x import *\n"}},
       "pkg.mod",
       {{"pkg", "x", "pkg.x"}, {"pkg.mod", "x", "pkg.x"}},
       {}},
      {"relative import beyond the top-level package",
       {{"pkg/__init__.py", ""}, {"pkg/mod.py", "from .. import x\n"}},
       "pkg.mod",
       {{"pkg.mod", "x", "<broken>"}},
       {"Cannot import from module ..: Module not found: handle_import_from:relative import beyond top-level package"}},
      {"from-import through a re-export names the defining module",
       {{"a.py", "def f(): pass\n"}, {"b.py", "from a import f\n"}, {"m.py", "from b import f\n"}},
       "m",
       {{"b", "f", "a.f"}, {"m", "f", "a.f"}},
       {}},
      {"a name of an extension module whose members are unknown",
       {{"ext.so", ""}, {"m.py", "from ext import f\n"}},
       "m",
       {{"m", "f", "ext.f"}},
       {}},
      {"a module with __getattr__ resolves missing names dynamically",
       {{"dyn.py", "def __getattr__(name): pass\n"}, {"m.py", "from dyn import g\n"}},
       "m",
       {{"m", "g", "dyn.<dynamic>"}},
       {}},
      {"star import with __all__",
       {{"s.py", "__all__ = ['a']\na = 1\nb = 2\n"}, {"m.py", "from s import *\n"}},
       "m",
       {{"m", "a", "s.a"}, {"m", "b", "-"}},
       {}},
      {"star import without __all__ skips private names",
       {{"s.py", "a = 1\n_b = 2\ndef c(): pass\n"}, {"m.py", "from s import *\n"}},
       "m",
       {{"m", "a", "s.a"}, {"m", "_b", "-"}, {"m", "c", "s.c"}},
       {}},
      {"star import of a package whose __all__ names a child module binds the child",
       {{"pkg/__init__.py", "__all__ = ['a', 'sub']\na = 1\n"},
        {"pkg/sub.py", "x = 1\n"},
        {"m.py", "from pkg import *\n"}},
       "m",
       {{"m", "a", "pkg.a"}, {"m", "sub", "pkg.sub"}},
       {}},
      {"an __all__ of child modules only is not refused as non-trivial",
       {{"pkg/__init__.py", "__all__ = ['sub']\n"}, {"pkg/sub.py", ""}, {"m.py", "from pkg import *\n"}},
       "m",
       {{"m", "sub", "pkg.sub"}},
       {}},
      {"star import inside a function is refused",
       {{"s.py", "a = 1\n"}, {"m.py", "def f():\n    from s import *\n"}},
       "m",
       {{"m", "a", "-"}},
       {"Cannot import * from inside a function, illegal"}},
  };
  for (const BindingCase& c : cases) {
    SCOPED_TRACE(c.what);
    PyProject p;
    for (const auto& [path, text] : c.files) p.file(path, text);
    p.open();
    log::Capture logs(log::ERROR);
    ASSERT_OK(p.by_name(c.top));
    for (const auto& [module, name, binding] : c.bindings) {
      EXPECT_EQ(binding_of(source(p, module), name), binding) << module << "." << name;
    }
    std::vector<std::string> errors;
    for (const auto& e : logs.events()) errors.push_back(e.message);
    ASSERT_EQ(errors.size(), c.errors.size()) << fmt::format("{}", fmt::join(errors, "\n"));
    for (size_t i = 0; i < errors.size(); ++i) EXPECT_NE(errors[i].find(c.errors[i]), std::string::npos) << errors[i];
  }
}

// `from pkg import *` binds the children that pkg's `__all__` names, as the
// interpreter does (it imports them for the star import): their uses after
// the import are dependencies on the child's symbols, with no error.
TEST(BindScopeTest, ChildModuleOfAStarImportIsUsedThroughItsName) {
  PyProject p;
  p.file("pkg/__init__.py", "__all__ = ['sub']\n");
  p.file("pkg/sub.py", "x = 1\n");
  p.file("m.py", "from pkg import *\ny = sub.x\n");
  p.open();
  log::Capture logs(log::ERROR);
  ASSERT_OK(p.by_name("m"));
  EXPECT_TRUE(logs.events().empty()) << logs.events()[0].message;
  EXPECT_EQ(units_of(p, "m"), (std::vector<std::string>{"uses=[] assigns=[m.sub]", "uses=[pkg.sub.x] assigns=[m.y]"}));
}

// `from pkg import sub` depends on pkg.sub in every importer, also once
// an earlier one loaded it and pkg binds it.
TEST(BindScopeTest, EveryImporterOfAChildModuleByFromImportDependsOnIt) {
  PyProject p;
  p.file("pkg/__init__.py", "");
  p.file("pkg/sub.py", "x = 1\n");
  p.file("a.py", "from pkg import sub\n");
  p.file("b.py", "from pkg import sub\n");
  p.open();
  for (const char* name : {"a", "b"}) {
    ASSERT_OK(p.by_name(name));
    std::vector<std::string> deps;
    for (const core::ModuleCore* d : source(p, name).core()->imported_mods) deps.emplace_back(d->name);
    EXPECT_NE(std::find(deps.begin(), deps.end(), "pkg.sub"), deps.end()) << name;
  }
}

TEST(BindScopeTest, ImportCyclesCompleteAsComponents) {
  // a -> b -> c -> b: b and c are one component, a one of its own.
  PyProject p;
  p.file("a.py", "import b\n");
  p.file("b.py", "import c\n");
  p.file("c.py", "import b\n");
  p.open();
  log::Capture logs(log::DEBUG);
  ASSERT_OK(p.by_name("a"));
  std::vector<std::string> cycles;
  for (const auto& e : logs.events())
    if (e.message.starts_with("Circular imports")) cycles.push_back(e.message);
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_EQ(cycles[0], "Circular imports resolved (2 nodes):  b\n     c");
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_EQ(source(p, name).file_module->state, live::ModuleState::CodeLoaded) << name;
    EXPECT_FALSE(source(p, name).parsed.borrow()->has_value()) << name << ": tree kept after resolution";
  }
  EXPECT_TRUE(p.session->pending_modules().borrow()->empty());
  EXPECT_TRUE(p.session->load_stack().borrow()->empty());
}

TEST(BindScopeTest, SixModuleComponentWarnsFiveDoesNot) {
  for (int n : {5, 6}) {
    PyProject p;
    for (int i = 0; i < n; ++i) p.file(fmt::format("m{}.py", i), fmt::format("import m{}\n", (i + 1) % n));
    p.open();
    log::Capture logs(log::WARNING);
    ASSERT_OK(p.by_name("m0"));
    std::vector<std::string> warnings;
    for (const auto& e : logs.events()) warnings.push_back(e.message);
    if (n == 6) {
      EXPECT_EQ(warnings, (std::vector<std::string>{"Circular imports: 6 modules in SCC"}));
    } else {
      EXPECT_TRUE(warnings.empty()) << fmt::format("{}", fmt::join(warnings, "\n"));
    }
  }
}

TEST(BindScopeTest, DeferredImportsAreBoundAfterTheWalk) {
  PyProject p;
  p.loader->names = {"typing"};
  p.file("lib.py", "x = 1\n");
  p.file("late.py", "y = 2\n");
  p.file("types_only.py", "T = 1\n");
  p.file("m.py",
         "from typing import TYPE_CHECKING\n"
         "if TYPE_CHECKING:\n"
         "    from types_only import T\n"
         "def f():\n"
         "    import lib\n"
         "    from late import y\n"
         "    return lib.x + y\n"
         "if __name__ == '__main__':\n"
         "    import missing\n");
  p.open();
  bool seen_queue = false;
  p.session->on_analyzed = [&](PySourceModule& m) {
    if (m.name() != "m") return;
    // Queued, not bound: nothing of the function's imports is loaded yet.
    seen_queue = true;
    EXPECT_EQ(p.session->deferred_imports().borrow()->size(), 2u);
    EXPECT_EQ(p.session->deferred_import_froms().borrow()->size(), 2u);
    EXPECT_FALSE(p.session->find_module("lib"));
  };
  log::Capture logs(log::ERROR);
  ASSERT_OK(p.by_name("m"));
  EXPECT_TRUE(seen_queue);
  EXPECT_TRUE(logs.events().empty()) << logs.events()[0].message;
  EXPECT_TRUE(p.session->find_module("lib"));
  EXPECT_TRUE(p.session->find_module("late"));
  EXPECT_TRUE(p.session->find_module("types_only"));
  // The function's uses resolve through the deferred bindings.
  PySourceModule& m = source(p, "m");
  const core::CodeUnit* f = nullptr;
  for (size_t i = 0; i < m.file_module->core->units.len(); ++i)
    if (m.file_module->core->units.at(i)->flags & core::CodeUnit::FUNCTION) f = m.file_module->core->units.at(i);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(unit_symbols(*p.session, *f), "uses=[late.y, lib.x] assigns=[m.f]");
  EXPECT_EQ(binding_of(m, "T"), "types_only.T");
  EXPECT_EQ(binding_of(m, "missing"), "<broken>");
}

TEST(BindScopeTest, BlockedAnalysisWaitsForTheClearing) {
  PyProject p;
  p.file("lib.py", "x = 1\n");
  p.file("m.py", "def f():\n    import lib\n");
  p.open();
  p.session->block_deferred_analysis(true);
  ASSERT_OK(p.by_name("m"));
  EXPECT_FALSE(p.session->find_module("lib"));
  EXPECT_EQ(p.session->pending_modules().borrow()->size(), 1u);
  p.session->block_deferred_analysis(false);
  EXPECT_TRUE(p.session->find_module("lib"));
  EXPECT_TRUE(p.session->pending_modules().borrow()->empty());
  // Clearing again with nothing queued changes nothing.
  p.session->block_deferred_analysis(false);
}

// Each unit's uses and assigns after resolution, by unit ordinal.
TEST(UsageAnalyzerTest, UsesAndAssignsPerUnit) {
  PyProject p;
  p.file("lib.py",
         "CONST = 3\n"
         "items = []\n"
         "def helper(): pass\n"
         "class Base:\n"
         "    attr = 1\n");
  p.file("m.py",
         "import lib\n"                    // 0
         "from lib import CONST, items\n"  // 1
         "x = CONST + 1\n"                 // 2
         "def f():\n"                      // 3
         "    return x + lib.CONST\n"
         "def g():\n"  // 4
         "    items.append(1)\n"
         "    lib.helper()\n"
         "class C(lib.Base):\n"      // 5
         "    y = x\n"               // 6
         "x = 2\n"                   // 7
         "for i in items: pass\n");  // 8
  p.open();
  ASSERT_OK(p.by_name("m"));
  PySourceModule& m = source(p, "m");
  const std::vector<std::string> expected = {
      "uses=[] assigns=[m.lib]",
      "uses=[] assigns=[m.CONST, m.items]",
      "uses=[lib.CONST] assigns=[m.x]",
      "uses=[m.x, lib.CONST] assigns=[m.f]",
      "uses=[lib.items] assigns=[m.g, lib.items]",  // items.append(1) changes lib's list
      "uses=[lib.Base] assigns=[m.C]",
      "uses=[m.x] assigns=[m.C.y]",
      "uses=[] assigns=[m.x]",
      "uses=[lib.items] assigns=[m.i]",
  };
  EXPECT_EQ(units_of(p, "m"), expected);
  // The class found its base.
  live::Symbol* c = *m.file_module->scope.defs.get("C");
  ASSERT_NE(c->child_scope, nullptr);
  ASSERT_EQ(c->child_scope->bases.size(), 1u);
  EXPECT_EQ(c->child_scope->bases[0]->name, "Base");
}

// A class is known to be no metaclass when each base is a class of the
// project known to be none, or a library class known not to derive from
// `type`; a name imported from a library counts by the member its import
// took, through re-exports too.
TEST(UsageAnalyzerTest, ClassesWhoseBasesAreKnown) {
  PyProject p;
  p.loader->names = {"abc"};
  p.file("compat.py", "from abc import ABCMeta as ABC\n");
  p.file("m.py",
         "from abc import ABC\n"
         "from abc import ABCMeta as Meta\n"
         "import compat\n"
         "from compat import ABC as Shim\n"
         "def make(): pass\n"
         "class Plain: pass\n"
         "class Abstract(ABC): pass\n"
         "class Derived(Abstract, Plain): pass\n"
         "class WithMeta(Plain, metaclass=Meta): pass\n"
         "class FromMeta(Meta): pass\n"
         "class FromShim(Shim): pass\n"
         "class FromShimToo(compat.ABC): pass\n"
         "class AboveFromMeta(FromMeta): pass\n"
         "class FromCall(make()): pass\n"
         "class FromFunction(make): pass\n");
  p.open();
  ASSERT_OK(p.by_name("m"));
  PySourceModule& m = source(p, "m");
  const std::vector<std::pair<std::string_view, bool>> known = {
      {"Plain", true},     {"Abstract", true},     {"Derived", true},   {"WithMeta", true},      {"FromMeta", false},
      {"FromShim", false}, {"FromShimToo", false}, {"FromCall", false}, {"FromFunction", false},
  };
  for (const auto& [name, expected] : known) {
    live::Symbol* c = *m.file_module->scope.defs.get(name);
    ASSERT_NE(c->child_scope, nullptr) << name;
    EXPECT_EQ(c->child_scope->bases_known, expected) << name;
  }
  // AboveFromMeta's own base is a project class: what that one derives
  // from is the walker's to follow.
  live::Symbol* above = *m.file_module->scope.defs.get("AboveFromMeta");
  ASSERT_EQ(above->child_scope->bases.size(), 1u);
  EXPECT_FALSE(above->child_scope->bases[0]->bases_known);
}

// A class taken as a value (passed, stored, put in a tuple) may become a
// base of a class made at run time; one only called, named as a base of a
// class statement, or the owner of an attribute may not.
TEST(UsageAnalyzerTest, ClassesTakenAsValues) {
  PyProject p;
  p.file("lib.py",
         "class Mixin:\n"
         "    def __call__(cls, *args):\n"
         "        return super().__call__(*args)\n"
         "class Called: pass\n"
         "class Base: pass\n"
         "class Owner:\n"
         "    x = 1\n"
         "class Stored: pass\n");
  p.file("m.py",
         "from lib import Mixin, Called, Base, Owner, Stored\n"
         "Meta = type('Meta', (Mixin, type), {})\n"
         "obj = Called()\n"
         "class Sub(Base): pass\n"
         "def f():\n"
         "    return Owner.x + len(Owner.__dict__)\n"
         "def g():\n"
         "    kinds = [Stored]\n"
         "    return kinds\n");
  p.open();
  ASSERT_OK(p.by_name("m"));
  PySourceModule& lib = source(p, "lib");
  const std::vector<std::pair<std::string_view, bool>> taken = {
      {"Mixin", true}, {"Called", false}, {"Base", false}, {"Owner", false}, {"Stored", true}};
  for (const auto& [name, expected] : taken) {
    live::Symbol* c = *lib.file_module->scope.defs.get(name);
    ASSERT_NE(c->child_scope, nullptr) << name;
    EXPECT_EQ(c->child_scope->taken_as_value, expected) << name;
  }
}

// A module-level class taken by name is a use of the class (what its
// statement ran at import time reaches whoever holds it), wherever the name
// comes from, also when an attribute of it is read (`lib.Schema.Meta`); a
// function's name, a class made inside a function and a class name stored to
// are not.
TEST(UsageAnalyzerTest, ClassNamesAreUses) {
  PyProject p;
  p.file("lib.py",
         "def deco(f): return f\n"
         "class Schema:\n"
         "    class Meta: pass\n");
  p.file("base.py",
         "from lib import Schema, deco\n"  // 0
         "class User(Schema):\n"           // 1
         "    @deco\n"                     // 2
         "    def make(self): pass\n"
         "def factory():\n"  // 3
         "    class Local: pass\n"
         "    return Local(), deco\n");
  p.file("test_m.py",
         "import lib\n"                  // 0
         "from base import User as U\n"  // 1
         "def test_a():\n"               // 2
         "    assert isinstance(U(), lib.Schema.Meta)\n"
         "def test_b():\n"  // 3
         "    U = None\n"
         "    return U\n");
  p.open();
  ASSERT_OK(p.by_name("test_m"));
  EXPECT_EQ(units_of(p, "base"), (std::vector<std::string>{
                                     "uses=[] assigns=[base.Schema, base.deco]",
                                     "uses=[lib.Schema] assigns=[base.User]",
                                     "uses=[] assigns=[base.User.make]",
                                     "uses=[] assigns=[base.factory]",
                                 }));
  EXPECT_EQ(units_of(p, "test_m"), (std::vector<std::string>{
                                       "uses=[] assigns=[test_m.lib]",
                                       "uses=[] assigns=[test_m.U]",
                                       "uses=[base.User, lib.Schema, lib.Schema.Meta] assigns=[test_m.test_a]",
                                       "uses=[] assigns=[test_m.test_b]",
                                   }));
}

// A method of one class reading an attribute of another through its name
// (`len(Ledger.entries)`, `Ledger.enter(x)`, a class nested in it) uses
// that class: what a class method of it filled reaches the reader. `self`'s
// attributes and a local class's are no module-level class.
TEST(UsageAnalyzerTest, ClassAttributesReadThroughTheClassNameAreUsesOfTheClass) {
  PyProject p;
  p.file("classes.py",
         "class Ledger:\n"  // 0
         "    entries = []\n"
         "    @classmethod\n"
         "    def enter(cls, e): cls.entries.append(e)\n"  // 1
         "class Outer:\n"                                  // 2
         "    class Inner:\n"
         "        kept = []\n"
         "class Summary:\n"  // 3
         "    count = 0\n"
         "    def size(self): return len(Ledger.entries)\n"  // 4
         "    def add(self, e): Ledger.enter(e)\n"           // 5
         "    def inner(self): return Outer.Inner.kept\n"    // 6
         "    def own(self): return self.count\n"            // 7
         "    def local(self):\n"                            // 8
         "        class L: x = 1\n"
         "        return L.x\n");
  p.open();
  ASSERT_OK(p.by_name("classes"));
  // The uses of the method whose unit assigns `name`.
  auto uses_of = [&](std::string_view name) {
    const std::string suffix = fmt::format(" assigns=[classes.Summary.{}]", name);
    for (const std::string& u : units_of(p, "classes"))
      if (u.ends_with(suffix)) return u.substr(0, u.size() - suffix.size());
    return std::string("no unit");
  };
  EXPECT_EQ(uses_of("size"), "uses=[classes.Ledger, classes.Ledger.entries]");
  EXPECT_EQ(uses_of("add"), "uses=[classes.Ledger]");
  EXPECT_EQ(uses_of("inner"), "uses=[classes.Outer, classes.Outer.Inner.kept]");
  EXPECT_EQ(uses_of("own"), "uses=[]");
  EXPECT_EQ(uses_of("local"), "uses=[]");
}

// A decorated function taken as a value is a use of its name: it holds what
// the decorators returned (`W.color.hooked`). A call of it, and a plain
// function taken as a value, are not (a method reached through its class's
// name uses the class).
TEST(UsageAnalyzerTest, DecoratedFunctionsTakenAsValuesAreUses) {
  PyProject p;
  p.file("lib.py",
         "def hook(f): return f\n"
         "def plain(): pass\n"
         "@hook\n"
         "def hooked(): pass\n"
         "class W:\n"
         "    @hook\n"
         "    def color(self): pass\n"
         "    def area(self): pass\n");
  p.file("test_m.py",
         "from lib import W, hooked, plain\n"  // 0
         "def test_a():\n"                     // 1
         "    assert W.color.hooked and W.area and plain.x\n"
         "def test_b():\n"  // 2
         "    hooked()\n"
         "    W.color(None)\n"
         "def test_c():\n"  // 3
         "    return getattr(hooked, 'x', None)\n");
  p.open();
  ASSERT_OK(p.by_name("test_m"));
  EXPECT_EQ(units_of(p, "test_m"), (std::vector<std::string>{
                                       "uses=[] assigns=[test_m.W, test_m.hooked, test_m.plain]",
                                       "uses=[lib.W.color, lib.W] assigns=[test_m.test_a]",
                                       "uses=[lib.W] assigns=[test_m.test_b]",
                                       "uses=[lib.hooked] assigns=[test_m.test_c]",
                                   }));
}

// A function imported in a function's body, or reached through a module
// imported there, is a use of its name by that function, called or not,
// relative or absolute, from a nested function too (a use by the nested
// body's own unit): it runs only on the path that imports it (where a memo
// is empty), so a later caller that finds the memo filled records no call
// of it. A function imported at
// module level and a local name that shadows it are not such uses; a class
// is a use anyway, and so is any other name the body imports, loaded later
// or not (`locals()` shows it without a load).
TEST(UsageAnalyzerTest, FunctionsImportedInFunctionBodiesAreUses) {
  PyProject p;
  p.file("pkg/__init__.py", "");
  p.file("pkg/deco.py",
         "def make_help(name): return name\n"
         "def other(): pass\n"
         "class Opt: pass\n"
         "LIMIT = object()\n");
  p.file("pkg/core.py",
         "from pkg.deco import other\n"  // 0
         "class Command:\n"              // 1
         "    def help(self):\n"         // 2
         "        if self._h is None:\n"
         "            from .deco import make_help\n"
         "            self._h = make_help('x')\n"
         "        return self._h\n"
         "def lazy():\n"  // 3
         "    from pkg.deco import make_help as mk, Opt\n"
         "    return mk, Opt\n"
         "def eager():\n"  // 4
         "    other()\n"
         "    make_help = len\n"
         "    return make_help('x')\n"
         "def nested():\n"  // 5
         "    from pkg import deco\n"
         "    def inner():\n"
         "        return deco.other()\n"  // 6: inner's body
         "    return inner\n"
         "def limits():\n"  // 7
         "    from pkg.deco import LIMIT\n"
         "    return locals()\n");
  p.open();
  ASSERT_OK(p.by_name("pkg.core"));
  EXPECT_EQ(units_of(p, "pkg.core"), (std::vector<std::string>{
                                         "uses=[] assigns=[pkg.core.other]",
                                         "uses=[] assigns=[pkg.core.Command]",
                                         "uses=[pkg.deco.make_help] assigns=[pkg.core.Command.help]",
                                         "uses=[pkg.deco.make_help, pkg.deco.Opt] assigns=[pkg.core.lazy]",
                                         "uses=[] assigns=[pkg.core.eager]",
                                         "uses=[] assigns=[pkg.core.nested]",
                                         "uses=[pkg.deco.other] assigns=[]",
                                         "uses=[pkg.deco.LIMIT] assigns=[pkg.core.limits]",
                                     }));
}

// A registry filled in place is assigned by the unit that fills it, in
// whichever module the registry lives: a method that changes a container
// anywhere, any method of a value at import time, setattr and delattr. A
// class or a module is not a container, and a function body calling some
// other method of a value changes nothing its readers see.
TEST(UsageAnalyzerTest, ContainerChangesAreAssigns) {
  PyProject p;
  p.file("lib.py",
         "REG = {}\n"
         "OBJ = object()\n"
         "NAME = 1\n"
         "class Base:\n"
         "    attr = []\n");
  p.file("m.py",
         "import lib\n"                         // 0
         "from lib import REG, OBJ, Base\n"     // 1
         "REG.update(a=1)\n"                    // 2
         "OBJ.add('x')\n"                       // 3
         "x = OBJ.get('x')\n"                   // 4
         "REG.setdefault('k', []).append(1)\n"  // 5
         "Base.attr.append(1)\n"                // 6
         "lib.Base.register(x)\n"               // 7
         "setattr(lib, 'NAME', 2)\n"            // 8
         "setattr(lib, x, 2)\n"                 // 9
         "@OBJ.register('y')\n"                 // 10
         "def f():\n"
         "    REG['k'].append(1)\n"
         "def g(n):\n"  // 11
         "    OBJ.get(n)\n"
         "    OBJ.info(n)\n"
         "def h(n):\n"  // 12
         "    setattr(OBJ, n, 1)\n"
         "    lib.REG.clear()\n");
  p.open();
  ASSERT_OK(p.by_name("m"));
  const core::FileModuleCore& m = *source(p, "m").file_module->core;
  std::vector<std::string> got;
  for (size_t i = 0; i < m.units.len(); ++i) {
    const std::string text = unit_symbols(*p.session, *m.units.at(i));
    const size_t at = text.find("assigns=[") + 9;
    got.push_back(text.substr(at, text.size() - at - 1));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "m.lib",
                     "m.REG, m.OBJ, m.Base",
                     "lib.REG",
                     "lib.OBJ",
                     "m.x, lib.OBJ",
                     "lib.REG",
                     "lib.Base.attr",
                     "",
                     "lib.NAME",
                     "lib.<dynamic>",  // setattr(lib, x, 2): some name of lib
                     "m.f, lib.OBJ, lib.REG",
                     "m.g",
                     "m.h, lib.OBJ, lib.REG",
                 }));
  // What is changed in place is marked filled; a name only rebound is not.
  auto filled = [&](std::string_view name) {
    return (source(p, "lib").core()->symtable.find(name)->flags & core::SymbolCore::FILLED) != 0;
  };
  EXPECT_TRUE(filled("REG"));
  EXPECT_TRUE(filled("OBJ"));
  EXPECT_FALSE(filled("NAME"));
  EXPECT_FALSE(filled("Base"));
}

// Names bound under computed names (setattr with a computed name on a
// module, the module's own namespace written through globals(), vars() or
// sys.modules[__name__], a module's __dict__) are the module's
// "<dynamic>" symbol, filled by the unit that binds them; what reads a
// module's name that its text binds nowhere, or reads names chosen at run
// time (getattr with a computed name, vars(module), dir(module)), or takes
// the module as a value (passes it to setattr or getattr), reads it.
TEST(UsageAnalyzerTest, NamesBoundUnderComputedNames) {
  PyProject p;
  p.file("lib.py",
         "import sys\n"          // 0
         "NAMES = ['a', 'b']\n"  // 1
         "X = 0\n"               // 2
         "for n in NAMES:\n"     // 3
         "    setattr(sys.modules[__name__], n, n)\n"
         "globals()['c'] = 1\n"       // 4
         "globals()['X'] = 2\n"       // 5
         "globals().update(d=1)\n"    // 6
         "vars()['e'] = 1\n"          // 7
         "def install(mod, name):\n"  // 8
         "    setattr(mod, name, 1)\n"
         "def local():\n"  // 9
         "    vars()['q'] = 1\n"
         "    v = {}\n"
         "    v['x'] = 1\n");
  p.file("m.py",
         "import lib, sys\n"               // 0
         "from lib import a, X\n"          // 1
         "setattr(lib, sys.argv[0], 1)\n"  // 2
         "vars(lib)['z'] = 1\n"            // 3
         "lib.__dict__.update(z=1)\n"      // 4
         "def f():\n"                      // 5
         "    return a\n"
         "def g(n):\n"  // 6
         "    return getattr(lib, n), hasattr(lib, n)\n"
         "def h():\n"  // 7
         "    return getattr(lib, 'X'), lib.X, X\n"
         "def k():\n"  // 8
         "    return sorted(vars(lib)), dir(lib), lib.zz\n");
  p.open();
  ASSERT_OK(p.by_name("m"));
  EXPECT_EQ(
      units_of(p, "lib"),
      (std::vector<std::string>{
          "uses=[] assigns=[lib.sys]", "uses=[] assigns=[lib.NAMES]", "uses=[] assigns=[lib.X]",
          "uses=[lib.NAMES, lib.__name__, lib.n] assigns=[lib.n, lib.<dynamic>]", "uses=[] assigns=[lib.<dynamic>]",
          "uses=[] assigns=[lib.X, lib.<dynamic>]",  // also the name the text binds
          "uses=[] assigns=[lib.<dynamic>]", "uses=[] assigns=[lib.<dynamic>]",
          "uses=[] assigns=[lib.install]",  // some object given to it
          "uses=[] assigns=[lib.local]",    // its own locals and dict
      }));
  EXPECT_EQ(units_of(p, "m"), (std::vector<std::string>{
                                  "uses=[] assigns=[m.lib, m.sys]",
                                  "uses=[] assigns=[m.a, m.X]",
                                  "uses=[lib.<dynamic>] assigns=[lib.<dynamic>]",  // lib passed on
                                  "uses=[lib.<dynamic>] assigns=[lib.<dynamic>]",
                                  "uses=[lib.__dict__] assigns=[lib.<dynamic>]",
                                  "uses=[lib.<dynamic>] assigns=[m.f]",
                                  "uses=[lib.<dynamic>] assigns=[m.g]",
                                  "uses=[lib.<dynamic>, lib.X] assigns=[m.h]",
                                  "uses=[lib.<dynamic>] assigns=[m.k]",
                              }));
  const core::SymbolCore* dyn = source(p, "lib").core()->symtable.find("<dynamic>");
  ASSERT_NE(dyn, nullptr);
  EXPECT_TRUE(dyn->flags & core::SymbolCore::FILLED);
}

// Reads of a module's names that the analysis cannot know read the
// module's "<dynamic>" symbol, which stands for all of its names: getattr
// with a computed name (also of sys.modules[__name__]), vars() and
// module.__dict__, globals() and vars() at module level read as a whole, and a source module taken as
// a value (passed on, returned, stored). A chain on a module, a store
// through globals() or __dict__ and a library module passed on are not.
TEST(UsageAnalyzerTest, ReadsOfNamesTheAnalysisCannotKnowReadTheWholeModule) {
  PyProject p;
  p.file("lib.py", "X = 1\n");
  p.file("m.py",
         "import operator, os, sys\n"  // 0
         "from pkg import lib\n"       // 1
         "OWN = 2\n"                   // 2
         "def a(n):\n"                 // 3
         "    return operator.attrgetter(n)(lib)\n"
         "def b():\n"  // 4
         "    return lib\n"
         "def c(n):\n"  // 5
         "    return globals()[n]\n"
         "def d(n):\n"  // 6
         "    return getattr(sys.modules[__name__], n)\n"
         "def e():\n"  // 7
         "    return lib.X, getattr(lib, 'X'), os.path.join(os.sep)\n"
         "def f(n, v):\n"  // 8
         "    globals()[n] = v\n"
         "VIEW = vars()\n"  // 9
         "def g(n):\n"      // 10
         "    return lib.__dict__[n]\n"
         "lib.__dict__.update(Y=2)\n"  // 11
         "globals().update(Z=3)\n");   // 12
  p.file("pkg/__init__.py", "");
  p.file("pkg/lib.py", "X = 1\n");
  p.open();
  ASSERT_OK(p.by_name("m"));
  EXPECT_EQ(units_of(p, "m"), (std::vector<std::string>{
                                  "uses=[] assigns=[m.operator, m.os, m.sys]",
                                  "uses=[] assigns=[m.lib]",
                                  "uses=[] assigns=[m.OWN]",
                                  "uses=[pkg.lib.<dynamic>] assigns=[m.a]",
                                  "uses=[pkg.lib.<dynamic>] assigns=[m.b]",
                                  "uses=[m.<dynamic>] assigns=[m.c]",
                                  "uses=[m.__name__, m.<dynamic>] assigns=[m.d]",
                                  // getattr with a literal name takes the module as a value too
                                  "uses=[pkg.lib.X, pkg.lib.<dynamic>] assigns=[m.e]",
                                  "uses=[] assigns=[m.f, m.<dynamic>]",
                                  "uses=[m.<dynamic>] assigns=[m.VIEW]",
                                  "uses=[pkg.lib.__dict__, pkg.lib.<dynamic>] assigns=[m.g]",
                                  "uses=[pkg.lib.__dict__] assigns=[pkg.lib.<dynamic>]",
                                  "uses=[] assigns=[m.<dynamic>]",
                              }));
}

// A unit that calls a function at import time (a decorator, a module-level
// call) assigns what the function's unit assigns: a new `@register`ed
// function fills the registry before the sensor ever saw it run. Calls from
// function bodies and the function's own name are not passed on.
TEST(UsageAnalyzerTest, ImportTimeCallsAssignWhatTheFunctionAssigns) {
  PyProject p;
  p.file("lib.py",
         "REG = {}\n"
         "def register(f):\n"
         "    REG[f.__name__] = f\n"
         "    return f\n"
         "def make(name):\n"
         "    def deco(f):\n"
         "        REG[name] = f\n"
         "        return f\n"
         "    return deco\n"
         "def lookup(n):\n"
         "    return REG[n]\n");
  p.file("m.py",
         "from lib import register, make, lookup\n"  // 0
         "@register\n"                               // 1
         "def a(): pass\n"
         "@make('b')\n"  // 2
         "def b(): pass\n"
         "x = lookup('a')\n"  // 3
         "def c():\n"         // 4
         "    register(c)\n"
         "a()\n");  // 5
  p.open();
  ASSERT_OK(p.by_name("m"));
  EXPECT_EQ(units_of(p, "m"), (std::vector<std::string>{
                                  "uses=[] assigns=[m.register, m.make, m.lookup]", "uses=[] assigns=[m.a, lib.REG]",
                                  "uses=[] assigns=[m.b, lib.REG]", "uses=[] assigns=[m.x]", "uses=[] assigns=[m.c]",
                                  "uses=[] assigns=[lib.REG]",  // a's decorator made calling a fill REG too
                              }));
}

// A function run at import time (a decorator, a call at module level, and
// the project functions these call in turn) that calls some method of an
// object made by project code (`BUS.subscribe(fn)`) fills it for the unit
// that ran it. An object a library made (a logger), a function body run
// later, and the function's own unit are not counted.
TEST(UsageAnalyzerTest, MethodsOfProjectObjectsRunAtImportFillThem) {
  PyProject p;
  p.file("logs.so", "");
  p.file("bus.py",
         "import logs\n"
         "class Bus:\n"
         "    def subscribe(self, fn): pass\n"
         "def make_bus():\n"
         "    return Bus()\n"
         "BUS = Bus()\n"
         "OTHER = make_bus()\n"
         "log = logs.getLogger(__name__)\n"
         "def on_event(fn):\n"
         "    BUS.subscribe(fn)\n"
         "    log.info(fn)\n"
         "    return fn\n"
         "def stock(x):\n"
         "    OTHER.add_entry(x)\n"
         "def fill():\n"
         "    stock(1)\n"
         "def quiet(fn):\n"
         "    log.debug(fn)\n"
         "    return fn\n");
  p.file("m.py",
         "from bus import on_event, fill, quiet, BUS\n"  // 0
         "@on_event\n"                                   // 1
         "def a(): pass\n"
         "fill()\n"  // 2
         "@quiet\n"  // 3
         "def b(): pass\n"
         "def c():\n"  // 4
         "    fill()\n"
         "    BUS.subscribe(c)\n");
  p.open();
  ASSERT_OK(p.by_name("m"));
  EXPECT_EQ(units_of(p, "m"), (std::vector<std::string>{
                                  "uses=[] assigns=[m.on_event, m.fill, m.quiet, m.BUS]",
                                  "uses=[] assigns=[m.a, bus.BUS]",
                                  "uses=[] assigns=[bus.OTHER]",
                                  "uses=[] assigns=[m.b]",
                                  "uses=[bus.BUS] assigns=[m.c]",
                              }));
  // The functions themselves assign nothing more.
  EXPECT_EQ(units_of(p, "bus"), (std::vector<std::string>{
                                    "uses=[] assigns=[bus.logs]",
                                    "uses=[] assigns=[bus.Bus]",
                                    "uses=[] assigns=[bus.Bus.subscribe]",
                                    "uses=[bus.Bus] assigns=[bus.make_bus]",
                                    "uses=[bus.Bus] assigns=[bus.BUS]",
                                    "uses=[] assigns=[bus.OTHER]",
                                    "uses=[bus.__name__] assigns=[bus.log]",
                                    "uses=[bus.BUS, bus.log] assigns=[bus.on_event]",
                                    "uses=[bus.OTHER] assigns=[bus.stock]",
                                    "uses=[] assigns=[bus.fill]",
                                    "uses=[bus.log] assigns=[bus.quiet]",
                                }));
  auto filled = [&](std::string_view name) {
    return (source(p, "bus").core()->symtable.find(name)->flags & core::SymbolCore::FILLED) != 0;
  };
  EXPECT_TRUE(filled("BUS"));
  EXPECT_TRUE(filled("OTHER"));
  EXPECT_FALSE(filled("log"));
}

// A function run at import time whose body changes state outside the
// project (a library's member stored to or changed, through the module or a
// name imported from it; a library function called that may keep state; a
// method called on, or an attribute set of, an object a library made), the
// project functions calling it, and the code that runs them at import time
// are flagged OUTSIDE_WRITES.
// Writes to the project's own registries, calls of library functions known
// to keep no state, and functions no import-time code calls are not.
TEST(UsageAnalyzerTest, ImportTimeWritesOutsideTheProjectAreFlagged) {
  PyProject p;
  p.loader->names = {"linecache", "logging", "functools"};
  p.file("names.py",
         "import linecache, logging, functools\n"  // 0
         "from linecache import cache\n"           // 1
         "KINDS = {}\n"                            // 2
         "log = logging.getLogger(__name__)\n"     // 3
         "def unique(base):\n"                     // 4
         "    linecache.cache[base] = 1\n"
         "    return base\n"
         "def make(kind):\n"  // 5
         "    return unique(kind)\n"
         "def level():\n"  // 6
         "    logging.addLevelName(25, 'NOTICE')\n"
         "def talk(fn):\n"  // 7
         "    log.info(fn)\n"
         "    return fn\n"
         "def alias_write(k):\n"  // 8
         "    cache[k] = 2\n"
         "def inside(cls):\n"  // 9
         "    KINDS[cls.__name__] = functools.partial(len, cls)\n"
         "    return cls\n"
         "def later():\n"  // 10
         "    linecache.cache['x'] = 3\n"
         "def quiet():\n"  // 11
         "    log.level = 40\n"
         "def factory(k):\n"  // 12
         "    def deco(fn):\n"
         "        linecache.cache[k] = fn\n"  // 13: deco's body
         "        return fn\n"
         "    return deco\n");
  p.file("m.py",
         "import names, linecache\n"  // 0
         "A = names.make(1)\n"        // 1
         "names.level()\n"            // 2
         "@names.talk\n"              // 3
         "def f(): pass\n"
         "names.alias_write('k')\n"  // 4
         "@names.inside\n"           // 5
         "class K:\n"
         "    pass\n"                  // 6
         "linecache.cache['m'] = 4\n"  // 7
         "B = names.later\n"           // 8
         "names.quiet()\n"             // 9
         "@names.factory('z')\n"       // 10
         "def g(): pass\n");
  p.open();
  ASSERT_OK(p.by_name("m"));
  auto flagged = [&](std::string_view name) {
    const core::FileModuleCore& m = *source(p, name).file_module->core;
    std::vector<int> out;
    for (size_t i = 0; i < m.units.len(); ++i)
      out.push_back((m.units.at(i)->flags & core::CodeUnit::OUTSIDE_WRITES) != 0);
    return out;
  };
  // A nested function's body is flagged with the function around it: an
  // edit of that body alone changes what the import-time call does.
  EXPECT_EQ(flagged("names"), (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1}));
  EXPECT_EQ(flagged("m"), (std::vector<int>{0, 1, 1, 1, 1, 0, 0, 1, 0, 1, 1}));
}

// A function whose body, run by a test, changes what the whole process
// shares (a library's state, an attribute of a class through a reference to
// it, a logger's level) is flagged PROCESS_WRITES, with the project
// functions calling it and the bodies nested in it; reads of the same
// state, calls of library functions that keep nothing, an instance's
// attributes and writes to the project's own tables are not.
TEST(UsageAnalyzerTest, TestTimeWritesOfProcessStateAreFlagged) {
  PyProject p;
  p.loader->names = {"os", "sys", "logging", "random", "json"};
  p.file("env.py",
         "import os, sys, logging, random, json\n"  // 0
         "from os import environ\n"                 // 1
         "KINDS = {}\n"                             // 2
         "log = logging.getLogger(__name__)\n"      // 3
         "def set_env(v):\n"                        // 4
         "    os.environ['MODE'] = v\n"
         "def get_env():\n"  // 5
         "    return os.environ.get('MODE')\n"
         "def alias_env():\n"  // 6
         "    environ.pop('MODE', None)\n"
         "def add_path(d):\n"  // 7
         "    sys.path.insert(0, d)\n"
         "def redirect(f):\n"  // 8
         "    sys.stdout = f\n"
         "def configure():\n"  // 9
         "    logging.basicConfig(level=10)\n"
         "def seeded():\n"  // 10
         "    random.seed(1)\n"
         "def dump(x):\n"  // 11
         "    return json.dumps(x)\n"
         "def register(k):\n"  // 12
         "    KINDS[k] = 1\n"
         "def quiet():\n"  // 13
         "    log.level = 40\n"
         "def main(v):\n"  // 14
         "    configure()\n"
         "    return v\n"
         "def outer():\n"  // 15
         "    def inner():\n"
         "        os.chdir('/')\n"  // 16: inner's body
         "    return inner\n"
         "def cd(d):\n"  // 17
         "    return os.chdir(d)\n"
         "class Counter:\n"
         "    count = 0\n"
         "    def bump(self):\n"
         "        type(self).count += 1\n"
         "    @classmethod\n"
         "    def reset(cls):\n"
         "        setattr(cls, 'count', 0)\n"
         "    def note(self, v):\n"
         "        self.value = v\n"
         "        self.__class__.seen = True\n"
         "    def keep(self, v):\n"
         "        self.value = v\n"
         "def verbose():\n"
         "    logging.getLogger('env').setLevel(10)\n");
  p.file("cli.py",
         "import env\n"  // 0
         "def run():\n"  // 1
         "    return env.main(1)\n"
         "def later():\n"  // 2
         "    return env.dump(1)\n");
  // A test class's attributes are its own tests' state.
  p.file("test_env.py",
         "class TestEnv:\n"
         "    @classmethod\n"
         "    def setup_class(cls):\n"
         "        cls.graph = {}\n");
  p.open();
  ASSERT_OK(p.by_name("cli"));
  ASSERT_OK(p.by_name("test_env"));
  // 1: PROCESS_WRITES, 2: CLASS_WRITES.
  auto flagged = [&](std::string_view name) {
    const core::FileModuleCore& m = *source(p, name).file_module->core;
    std::vector<int> out;
    for (size_t i = 0; i < m.units.len(); ++i) {
      const uint8_t f = m.units.at(i)->flags;
      out.push_back(((f & core::CodeUnit::PROCESS_WRITES) != 0) + 2 * ((f & core::CodeUnit::CLASS_WRITES) != 0));
    }
    return out;
  };
  // The class's statement and its attribute are not flagged; of its
  // methods, those binding an attribute of the class through a reference to
  // it are.
  EXPECT_EQ(flagged("env"),
            (std::vector<int>{0, 0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 0, 0, 2, 2, 2, 0, 1}));
  EXPECT_EQ(flagged("cli"), (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(flagged("test_env"), (std::vector<int>{0, 0}));
}

TEST(UsageAnalyzerTest, MutableGlobalUses) {
  PyProject p;
  p.file("m.py",
         "state = []\n"
         "frozen = (1, 2)\n"
         "def f():\n"
         "    return state, frozen\n"
         "state.clear()\n"
         "print(state)\n");
  p.file("test_m.py",
         "state = []\n"
         "def test_f():\n"
         "    return state\n");
  p.open();
  ASSERT_OK(p.by_name("m"));
  ASSERT_OK(p.by_name("test_m"));
  auto pending = [&](std::string_view name) {
    std::vector<std::string> out;
    PySourceModule& m = source(p, name);
    for (auto& [sym, unit] : *m.file_module->pending_globals.borrow())
      out.push_back(fmt::format("{}@{}", sym->name(), unit->ordinal));
    return out;
  };
  // state read at module level as a call statement's callee chain (resolved
  // first, with the module scope), and in a function as a value; a value
  // argument at module level is not a mutable-global use.
  EXPECT_EQ(pending("m"), (std::vector<std::string>{"state@3", "state@2"}));
  EXPECT_TRUE((*source(p, "m").file_module->scope.defs.get("frozen"))->immutable);
  EXPECT_FALSE((*source(p, "m").file_module->scope.defs.get("state"))->immutable);
  EXPECT_TRUE(pending("test_m").empty());
}

TEST(UsageAnalyzerTest, GlobalAndClassScopesInLookups) {
  PyProject p;
  p.file("m.py",
         "n = 0\n"
         "class K:\n"
         "    n = 1\n"
         "    def read(self):\n"
         "        return n\n"
         "def bump():\n"
         "    global n\n"
         "    n = n + 1\n");
  p.open();
  ASSERT_OK(p.by_name("m"));
  PySourceModule& m = source(p, "m");
  auto units = [&](uint32_t i) { return unit_symbols(*p.session, *m.file_module->core->unit(i)); };
  // The method reads the module's n, not the class attribute.
  EXPECT_EQ(units(3), "uses=[m.n] assigns=[m.K.read]");
  EXPECT_EQ(units(4), "uses=[m.n] assigns=[m.bump, m.n]");
}

// Operator, attribute and call chains as long as a generated file makes them
// analyse without exhausting the stack; the uses inside are still recorded
// and any edit of the chain changes its unit's hash.
TEST(UsageAnalyzerTest, LongChainsInGeneratedSources) {
  // The walk's own first thousand levels take most of the main thread's stack
  // under the sanitizers; the rest of the chain would overflow it were the
  // deep part walked by recursion too.
  constexpr int N = 30000;
  auto chain = [](std::string_view first, std::string_view link, std::string_view last) {
    std::string out(first);
    for (int i = 0; i < N; ++i) out += link;
    out += last;
    return out;
  };
  // Each chain with the position of a name deep inside it, which the edit
  // replaces.
  const std::string head = "a = 1\nx = ";
  const size_t first = head.size();
  const std::vector<std::pair<std::string, bool>> sources = {
      {head + chain("a", " + a", "") + "\n", true},  // left-deep: the first name is deepest
      {head + chain("", "-", "a") + "\n", false},   {head + chain("a", ".b", "") + "\n", false},
      {head + chain("a", "()", "") + "\n", true},   {head + chain("a", " or a", "") + "\n", false},
  };
  for (const auto& [src, edit_first] : sources) {
    SCOPED_TRACE(src.substr(0, 40));
    std::string edited = src;
    edited[edit_first ? first : src.size() - 2] = 'c';
    std::vector<infra::u128> hashes;
    for (const std::string& text : {src, edited}) {
      PyProject p;
      p.file("m.py", text);
      p.open();
      ASSERT_OK(p.by_name("m"));
      const core::CodeUnit* x = source(p, "m").file_module->core->unit(1);
      ASSERT_NE(x, nullptr);
      if (hashes.empty()) {
        EXPECT_EQ(unit_symbols(*p.session, *x), "uses=[m.a] assigns=[m.x]");
      }
      hashes.push_back(x->hash);
    }
    EXPECT_NE(hashes[0], hashes[1]);
  }
}

// Past the walk's depth every kind of expression still records the names it
// reads: inside dict and set displays, f-strings (their format specs too),
// slices, named expressions, lambdas and comprehensions; the names a lambda's
// parameters or a comprehension's targets bind are not uses of the module's.
TEST(UsageAnalyzerTest, DeepExpressionsRecordEveryUse) {
  const std::string names = "cc cit cm1 d1 d2 dq f1 f2 gi k kit kv l1 lm1 o p s1 st1 u1 v1";
  std::string defs;
  for (size_t i = 0, j; i < names.size(); i = j + 1) {
    j = std::min(names.find(' ', i), names.size());
    defs += names.substr(i, j - i) + " = ";
  }
  const std::string constructs =
      "({d1: d2, **o}, {s1}, f'{f1:{f2}}', o[l1:u1:st1], (w := v1), lambda p, q=dq: p + q + lm1,"
      " [c + cm1 for c in cit if c if cc], {k: kv for k in kit}, (g for g in gi))";
  for (const int depth : {10, 1100}) {
    SCOPED_TRACE(depth);
    PyProject p;
    p.file("m.py", defs + "1\nx = " + std::string(static_cast<size_t>(depth), '-') + constructs + "\n");
    p.open();
    ASSERT_OK(p.by_name("m"));
    const core::CodeUnit* x = source(p, "m").file_module->core->unit(1);
    ASSERT_NE(x, nullptr);
    const std::string got = unit_symbols(*p.session, *x);
    const size_t open = got.find("uses=[") + 6;
    std::set<std::string> uses;
    for (size_t i = open, j; i < got.size() && got[i] != ']'; i = j + 2) {
      j = got.find_first_of(",]", i);
      uses.insert(got.substr(i, j - i));
      if (got[j] == ']') break;
    }
    // Every module name but `p` and `k`, which the lambda and the
    // comprehension bind for themselves.
    std::set<std::string> want;
    for (const std::string_view n : {"cc", "cit", "cm1", "d1", "d2", "dq", "f1", "f2", "gi", "kit", "kv", "l1", "lm1",
                                     "o", "s1", "st1", "u1", "v1"})
      want.insert(fmt::format("m.{}", n));
    EXPECT_EQ(uses, want) << got;
  }
}

}  // namespace
}  // namespace quon::py
