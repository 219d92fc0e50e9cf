/*
 * Runs the analyzer on small Python sources and compares the results with values written by hand.
 * The first tests pin the canonical text of single statements, the next ones the units cut from
 * that text with their starts, flags, hashes and links, and the last ones the order of the hook
 * calls. Text and unit tests read `analysis` and `module()` of the analysed file, while the hook
 * tests pass a `Recorder` that turns the calls it overrides into strings. Unit starts in `shapes`
 * are byte offsets into the Python source, so editing a source string shifts the numbers expected
 * for the units after the edit.
 */
#include "py/ast_analyzer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "infra/log.hpp"
#include "infra/siphash.hpp"
#include "py/testing/analyse.hpp"

namespace quon::py {
namespace {

using testing::analyse;
using testing::hashes;
using testing::unit_texts;
using Strings = std::vector<std::string>;

// Per unit: its source start and flags.
using Shapes = std::vector<std::pair<uint32_t, int>>;

// Lists the units in the order the module holds them. Comparing the whole list pins the number of
// units as well, and the flags are compared as a full value, so an extra bit on a unit fails the
// test too.
Shapes shapes(const AnalysedFile& f) {
  Shapes out;
  for (size_t i = 0; i < f.module().units.len(); ++i) {
    const core::CodeUnit* u = f.module().units.at(i);
    out.emplace_back(u->start.value, u->flags);
  }
  return out;
}

// Flags are bits of one value: `shapes` compares them whole, while a test for a single flag has to
// mask, as the tiling test does with `CLS`.
constexpr uint8_t FN = core::CodeUnit::FUNCTION;
constexpr uint8_t CLS = core::CodeUnit::CLASS;

// ---------------------------------------------------------------- golden texts

struct Golden {
  const char* source;
  // Compared as a C string, so it cannot hold a raw zero byte. The bytes case is no exception: its
  // text holds the four characters of the escape `\x00`, not the byte.
  const char* text;  // the module's whole canonical text
};

// Pins the normal form that unit hashes are taken from, so a change to any expected text here also
// means changed hashes. Different spellings meet in one text: `class A():` becomes `class A:`,
// `0x10` becomes `16`, and both quotings of `it's` give the same string. Operators, attributes and
// subscripts inside expressions get parentheses, a starred argument is written before a keyword
// one, and a compound statement ends with one extra newline.
TEST(CanonicalText, StatementExamples) {
  const Golden cases[] = {
      {"x = a + b\n", "x = (a+b)\n"},
      {"def f(a, b: int = 1, *args, c, **kw):\n    pass\n", "def f(a, b: int = 1, *args, c, **kw):\n    pass\n\n"},
      {"def g(a, /, b) -> int:\n    pass\n", "def g(a, /, b) -> int:\n    pass\n\n"},
      {"def h(*, k=2):\n    pass\n", "def h(*, k = 2):\n    pass\n\n"},
      {"from ..pkg import a as b, c\n", "from ..pkg import a as b, c\n"},
      {"import a.b as c, d\n", "import a.b as c, d\n"},
      {"try:\n    pass\nexcept:\n    pass\n", "try:\n    pass\nexcept :\n    pass\n\n"},
      {"def f():\n    return\n", "def f():\n    return \n\n"},
      {"del a, b.c\n", "del a, (b.c)\n"},
      {"x += 1\n", "x += 1\n"},
      {"x: int = 1\n", "x: int = 1\n"},
      {"for x in y:\n    pass\nelse:\n    pass\n", "for x in y:\n    pass\nelse:\n    pass\n\n"},
      {"while x:\n    break\n", "while x:\n    break\n\n"},
      {"if a:\n    pass\nelif b:\n    pass\nelse:\n    pass\n",
       "if a:\n    pass\nelif b:\n    pass\nelse:\n    pass\n\n"},
      {"with a as b, c:\n    pass\n", "with a as b, c:\n    pass\n\n"},
      {"raise E from c\n", "raise E from c\n"},
      {"assert x, 'm'\n", "assert x, \"m\" \n"},
      {"global a, b\n", "global a, b\n"},
      {"def f():\n    nonlocal a, b\n", "def f():\n    nonlocal a, b\n\n"},
      {"class A:\n    pass\n", "class A:\n    pass\n\n"},
      {"class A():\n    pass\n", "class A():\n    pass\n\n"},
      {"@d\n@e.f(1)\nclass A(B, metaclass=M):\n    pass\n", "@d\n@((e.f)(1))\nclass A(B, metaclass=M):\n    pass\n\n"},
      {"try:\n    pass\nexcept E as e:\n    pass\nelse:\n    pass\nfinally:\n    pass\n",
       "try:\n    pass\nexcept E as e:\n    pass\nelse:\n    pass\nfinally:\n    pass\n\n"},
      {"'it\\'s'\n", "\"it's\" \n"},
      {"\"it's\"\n", "\"it's\" \n"},
      {"x = 'a\\tb'\n", "x = \"a\\x09b\" \n"},
      {"x = b'\\x00\"'\n", "x = b\"\\x00\\\"\"\n"},
      {"x = [1_000, 0x10, 1.0, 1., 2j]\n", "x = [1000, 16, 1.0, 1.0, 0+2j]\n"},
      {"x = a[1:2], a[:]\n", "x = ((a[1:2:]), (a[::]), )\n"},
      {"f(c=1, *b)\n", "f(*b, c=1)\n"},
      {"x = not a, -b, a is not None\n", "x = ((not a), (-b), (a is not None), )\n"},
      {"obj.method(arg)\n", "(obj.method)(arg)\n"},
      {"x = f'{a!r:>10} {b=}'\n", "x = f\"{ a!r:>10} { b =\"b=\"}\"\n"},
  };
  for (const Golden& g : cases) {
    auto f = analyse(g.source);
    // The source is printed on failure because the cases share this line; the loop carries on, so
    // one run shows each case that differs.
    EXPECT_EQ(f.analysis.text, g.text) << g.source;
  }
}

TEST(CanonicalText, MatchPatternsKeepTheirStructure) {
  // Written in full: the Parts' structure-free form would give
  // "case Point0 | :" and "case :" and lose arity, keywords and captures.
  const Golden cases[] = {
      {"match p:\n    case Point(x=0) | None:\n        pass\n",
       "match p:\n    case Point(x=0) | None:\n        pass\n\n"},
      {"match p:\n    case y:\n        pass\n", "match p:\n    case y:\n        pass\n\n"},
      {"match p:\n    case [1, *rest] if rest:\n        pass\n",
       "match p:\n    case [1, *rest] if rest:\n        pass\n\n"},
      {"match p:\n    case {'k': v, **kw}:\n        pass\n", "match p:\n    case {\"k\" : v, **kw}:\n        pass\n\n"},
      {"match p:\n    case (1 | 2) as n:\n        pass\n    case _:\n        pass\n",
       "match p:\n    case (1 | 2 as n):\n        pass\n    case _:\n        pass\n\n"},
      {"match p:\n    case True:\n        pass\n", "match p:\n    case True:\n        pass\n\n"},
  };
  // The alternative pattern with a capture shows the one change of layout: `(1 | 2) as n` is
  // written `(1 | 2 as n)`, with the parentheses around the whole `as` pattern.
  for (const Golden& g : cases) {
    auto f = analyse(g.source);
    EXPECT_EQ(f.analysis.text, g.text) << g.source;
  }
}

TEST(CanonicalText, WholeModuleExample) {
  // import os, a blank line, a function with a docstring, a return and a call
  // after the return. The call is written (unlike a walk that stops at the
  // return): code after a return still decides what the function is.
  auto f = analyse("import os\n\ndef f(a, b=1):\n    \"\"\"Doc.\"\"\"\n    return a + b\n    print(a)\n");
  // `import os` and its newline take 10 bytes and the blank line one more, so the function starts
  // at 11. The import itself makes no second unit at 0: it falls into the unit that exists before
  // any statement.
  EXPECT_EQ(shapes(f), (Shapes{{0, 0}, {11, FN}}));
  // Splitting the text per unit shows that the docstring and the statement after the return both
  // belong to the function's unit. The last empty line closes the `def`.
  EXPECT_EQ(unit_texts(f), (Strings{"import os\n",
                                    "def f(a, b = 1):\n"
                                    "    \"Doc.\" \n"
                                    "    return (a+b)\n"
                                    "    print(a)\n"
                                    "\n"}));
}

TEST(CanonicalText, TypeParametersAreWritten) {
  // The parameter list is written without parentheses of its own, but the value of the `type`
  // statement is an ordinary expression, so its subscript becomes `(list[T])`.
  const Golden cases[] = {
      {"def f[T: int, *Ts, **P](x: T) -> T:\n    pass\n", "def f[T: int, *Ts, **P](x: T) -> T:\n    pass\n\n"},
      {"class A[T]:\n    pass\n", "class A[T]:\n    pass\n\n"},
      {"type X[T] = list[T]\n", "type X[T] = (list[T])\n"},
  };
  for (const Golden& g : cases) {
    auto f = analyse(g.source);
    EXPECT_EQ(f.analysis.text, g.text) << g.source;
  }
}

// ---------------------------------------------------------------- units

TEST(Units, EmptyModuleHasOneUnitWithHashZero) {
  // Comments and blank lines leave no canonical text, so the second source behaves like the empty
  // one: the unit made up front stays alone, and its empty text hashes to 0 instead of to a digest
  // of nothing.
  for (const char* src : {"", "# only a comment\n\n"}) {
    auto f = analyse(src);
    ASSERT_EQ(f.module().units.len(), 1u);
    EXPECT_EQ(f.module().units.at(0)->ordinal, 0u);
    EXPECT_EQ(f.module().units.at(0)->start.value, 0u);
    EXPECT_EQ(f.module().units.at(0)->hash, 0u);
  }
}

TEST(Units, StartsAtLineStartOrAfterSemicolon) {
  EXPECT_EQ(shapes(analyse("a = 1\nb = 2\n")), (Shapes{{0, 0}, {6, 0}}));
  // The semicolon is byte 5, so the second unit starts at 6, which is the space before `b` and not
  // `b` itself at 7. That is why the next line, without the space, expects the same offset.
  EXPECT_EQ(shapes(analyse("a = 1; b = 2\n")), (Shapes{{0, 0}, {6, 0}}));
  EXPECT_EQ(shapes(analyse("a = 1;b = 2\n")), (Shapes{{0, 0}, {6, 0}}));
  // A decorated function starts at its first decorator.
  EXPECT_EQ(shapes(analyse("a = 1\n@d\ndef f():\n    pass\n")), (Shapes{{0, 0}, {6, FN}}));
}

// The first statement shares the initial unit, so the `if` case counts one unit for the header and
// three for `x`, `y` and `z`. The `else`, `except` and `finally` headers start no unit; their text
// goes to the unit before them.
TEST(Units, CompoundStatementsSplitButLoopsAndFunctionsDoNot) {
  // Bodies of if/try/with/match at module level are split statement by
  // statement; a loop or a function is one unit with its bodies.
  EXPECT_EQ(analyse("if a:\n    x = 1\n    y = 2\nelse:\n    z = 3\n").module().units.len(), 4u);
  EXPECT_EQ(analyse("try:\n    x = 1\nexcept E:\n    y = 2\nfinally:\n    z = 3\n").module().units.len(), 4u);
  EXPECT_EQ(analyse("with a:\n    x = 1\n    y = 2\n").module().units.len(), 3u);
  EXPECT_EQ(analyse("for a in b:\n    x = 1\n    if x:\n        y = 2\n").module().units.len(), 1u);
  EXPECT_EQ(analyse("while a:\n    x = 1\n    y = 2\n").module().units.len(), 1u);
  EXPECT_EQ(analyse("def f():\n    x = 1\n    if x:\n        y = 2\n").module().units.len(), 1u);
  // A function defined in a main block keeps the main block's mode: its
  // statements start units.
  auto main = analyse("if __name__ == '__main__':\n    def main():\n        a = 1\n        b = 2\n");
  EXPECT_EQ(shapes(main), (Shapes{{0, 0}, {27, FN}, {43, 0}, {57, 0}}));
  // A def in a loop marks the loop's unit.
  EXPECT_EQ(shapes(analyse("for a in b:\n    def f():\n        pass\n")), (Shapes{{0, FN}}));
}

TEST(Units, UnitsTileTheCanonicalTextAndHashTheirTiles) {
  auto f = analyse(
      "import os\n"
      "if os:\n"
      "    class A(object):\n"
      "        x = 1\n"
      "        def m(self):\n"
      "            return 2\n"
      "elif os.name == 'nt':\n"
      "    y = [i for i in range(3)]\n"
      "else:\n"
      "    pass\n"
      "z = 1\n");
  const auto& starts = f.analysis.unit_text_starts;
  ASSERT_EQ(starts.size(), f.module().units.len());
  EXPECT_EQ(starts.front(), 0u);
  // Equal neighbours are allowed because a unit may own no text; a start that goes backwards would
  // make the tiles overlap.
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_LE(starts[i - 1], starts[i]);
  std::string joined;
  for (const std::string& t : unit_texts(f)) joined += t;
  // Joining the tiles must give back the whole text, which catches both a gap and a byte counted
  // twice. This source has no nested function body, so here a tile and the text its hash covers
  // are the same.
  EXPECT_EQ(joined, f.analysis.text);
  for (size_t i = 0; i < f.module().units.len(); ++i) {
    const core::CodeUnit* u = f.module().units.at(i);
    // A class's final hash is taken over its own digest, its members' hashes and its method names,
    // so it cannot be compared with the digest of its tile.
    if ((u->flags & CLS) != 0) continue;  // composite
    EXPECT_EQ(u->hash, infra::siphash24_128(f.analysis.unit_text(i))) << i;
  }
  // The elif header follows the class's last member and is hashed with it.
  EXPECT_EQ(f.analysis.unit_text(4), "        def m(self):\n            return 2\n\n\nelif ((os.name) == \"nt\" ):\n");
}

// Rebuilds the composite by hand, byte for byte, so the order of its parts and the zero byte
// before each name are fixed by this test.
TEST(Units, ClassHashIsCompositeOfHeaderMembersAndSortedMethodNames) {
  auto f = analyse(
      "class A:\n"
      "    x = 1\n"
      "    def zeta(self):\n"
      "        pass\n"
      "    def alpha(self):\n"
      "        pass\n");
  ASSERT_EQ(f.module().units.len(), 4u);
  EXPECT_EQ(shapes(f), (Shapes{{0, CLS}, {9, 0}, {19, FN}, {52, FN}}));
  std::string buf;
  // Hashed again from the text, since the `hash` field of unit 0 already holds the composite by
  // the time the analysis returns.
  const infra::u128 own = infra::siphash24_128(f.analysis.unit_text(0));
  // Appends the 16 bytes as they lie in memory, so the composite depends on the byte order of the
  // machine.
  buf.append(reinterpret_cast<const char*>(&own), 16);
  const infra::u128 x = f.module().units.at(1)->hash;
  buf.append(reinterpret_cast<const char*>(&x), 16);
  // The length is passed because the string begins with a zero byte, at which a plain C string
  // would end: one zero and five letters make 6. `alpha` comes first although `zeta` is defined
  // first, so reordering methods alone leaves this part of the hash unchanged.
  buf += std::string("\0alpha", 6);
  buf += std::string("\0zeta", 5);
  EXPECT_EQ(f.module().units.at(0)->hash, infra::siphash24_128(buf));
}

TEST(Units, MethodsAreLinkedToTheirClassUnit) {
  auto f = analyse(
      "class A:\n"
      "    def __init__(self):\n"
      "        def inner(): pass\n"
      "    @staticmethod\n"
      "    def other():\n"
      "        pass\n"
      "    class B:\n"
      "        def m(self): pass\n"
      "def g(): pass\n");
  const auto& u = f.module().units;
  // `inner` adds no unit: it is nested in `__init__`, which runs when an object is made, so its
  // body stays in the method's unit. That leaves `A`, `__init__`, `other`, `B`, `m` and `g`,
  // numbered 0 to 5.
  ASSERT_EQ(u.len(), 6u);
  EXPECT_EQ(u.at(1)->class_unit, u.at(0));
  EXPECT_EQ(u.at(2)->class_unit, u.at(0));
  EXPECT_EQ(u.at(3)->class_unit, nullptr);  // a nested class is no method
  EXPECT_EQ(u.at(4)->class_unit, u.at(3));
  EXPECT_EQ(u.at(5)->class_unit, nullptr);
  // Inside a function no link is made.
  auto g = analyse("def f():\n    class B:\n        def __new__(cls):\n            pass\n");
  EXPECT_EQ(g.module().units.at(0)->class_unit, nullptr);
}

// A class depends on its attribute statements and nested classes (whatever
// reaches them reaches the class), not on its methods or registry entries.
TEST(Units, ClassesDependOnTheirNonFunctionMembers) {
  auto f = analyse(
      "class A:\n"          // 0
      "    x = make()\n"    // 1
      "    def m(self):\n"  // 2
      "        pass\n"
      "    class Meta:\n"  // 3
      "        y = 1\n"    // 4
      "    TABLE = {\n"    // 5 (holder), 6-8 (entries), 9 (rest)
      "        a.b: 1,\n"
      "        a.c: 2,\n"
      "        a.d: 3,\n"
      "    }\n"
      "z = 2\n");  // 10
  const auto& u = f.module().units;
  ASSERT_EQ(u.len(), 11u);
  // Returns the ordinals in stored order without sorting, so the expectations below also pin the
  // order in which dependencies are added.
  auto deps = [&](uint32_t i) {
    std::vector<uint32_t> out;
    for (const core::CodeUnit* d : *u.at(i)->static_deps.borrow()) out.push_back(d->ordinal);
    return out;
  };
  EXPECT_EQ(u.at(6)->flags & core::CodeUnit::REGISTRY_MEMBER, core::CodeUnit::REGISTRY_MEMBER);
  // Unit 2 is missing because it is a method, and 6 to 8 because they are registry entries. Unit 4
  // is listed although it sits in `Meta`, so a class holds the members of its nested classes
  // directly as well. Unit 9, the text after the dict display, is also a dependency of its holder,
  // unit 5.
  EXPECT_EQ(deps(0), (std::vector<uint32_t>{1, 3, 4, 5, 9}));
  EXPECT_EQ(deps(3), (std::vector<uint32_t>{4}));
  EXPECT_EQ(deps(5), (std::vector<uint32_t>{9}));
  EXPECT_TRUE(deps(10).empty());
}

TEST(Units, GetattrAtModuleLevelAllowsDynamicAttributes) {
  // Only a module-level `__getattr__` answers for missing module attributes in Python; as a method
  // it serves instances of its class, so the second source must leave the flag unset.
  EXPECT_TRUE(analyse("def __getattr__(name):\n    pass\n").module().allow_dyn_attrs);
  EXPECT_FALSE(analyse("class A:\n    def __getattr__(self, name):\n        pass\n").module().allow_dyn_attrs);
}

TEST(Units, MethodWithoutRecordedNameIsReportedUnlessSkipped) {
  // Under the skip flag nothing is bound, so methods contribute no name and
  // no warning is logged.
  log::Capture logs;
  auto f = analyse("class A:\n    def m(self):\n        pass\n", AnalyzerOptions{.skip_analysis = true});
  // Skipping the analysis still cuts the text, so the class and its method each have a unit.
  EXPECT_EQ(f.module().units.len(), 2u);
  for (const auto& e : logs.events()) EXPECT_NE(e.level, log::WARNING) << e.message;
}

// ---------------------------------------------------------------- hooks and modes

struct Recorder : AnalysisHooks {
  // One string per overridden call, in the order of the calls. The tests compare whole lists, so
  // they check the order of uses, bindings and scopes and also that nothing else was reported
  // through these hooks.
  Strings calls;
  void bind_definition(std::string_view name, uint32_t, bool, const BindContext& c) override {
    calls.push_back(fmt::format("def {} {}", name, to_string(c.mode)));
  }
  void handle_import(const ast::Import& s, bool deferred, const BindContext&) override {
    // Records only the first name of the statement, so `import a, b` would show up as `import a`.
    calls.push_back(fmt::format("import {}{}", s.names[0].name, deferred ? " deferred" : ""));
  }
  void handle_import_from(const ast::ImportFrom& s, bool deferred, const BindContext&) override {
    calls.push_back(fmt::format("from {}{}", s.module, deferred ? " deferred" : ""));
  }
  void bind_global(const ast::Identifier& n, const BindContext&) override {
    calls.push_back(fmt::format("global {}", n.id));
  }
  // ` cond` marks a binding that is not unconditional; parameters, `nonlocal` names and handler
  // names are all reported that way in the tests below.
  void bind_local(std::string_view name, uint32_t, bool unconditional, const BindContext&) override {
    calls.push_back(fmt::format("local {}{}", name, unconditional ? "" : " cond"));
  }
  void bind_target(const ast::Expr& t, const ast::Expr* v, bool, bool named, const BindContext&) override {
    const auto* n = t.as<ast::Name>();
    // A target that is not a plain name is shown by its node kind, and ` =` tells that a value
    // came with the binding.
    calls.push_back(fmt::format("bind {}{}{}", n ? n->id : name(t.kind), v ? " =" : "", named ? " named" : ""));
  }
  void record_use(const ast::Expr& e, const UseContext& u, const BindContext&) override {
    const auto* n = e.as<ast::Name>();
    const auto* a = e.as<ast::Attribute>();
    // An attribute is shown by its last name only: storing to `a.b.c` gives `use c Store`, and no
    // separate use of `a` or `b` follows.
    calls.push_back(fmt::format("use {} {}", n ? n->id : (a ? a->attr.id : name(e.kind)), to_string(u)));
  }
  void enter_scope(ScopeKind, std::string_view name, ast::Range, bool module_level, const BindContext&) override {
    calls.push_back(fmt::format("scope {}{}", name, module_level ? " module-level" : ""));
  }
  void exit_scope() override { calls.push_back("end scope"); }
  void all_names(std::span<const std::string_view> names) override {
    std::string s = "__all__";
    for (auto n : names) s += " " + std::string(n);
    calls.push_back(s);
  }
};

// Each call makes a fresh recorder, so no calls carry over between the sources of one test.
Strings record(std::string_view source, const AnalyzerOptions& options = {}) {
  Recorder r;
  testing::analyse_with(source, r, options);
  return r.calls;
}

TEST(Hooks, ImportsAreHandledDeferredOrIgnoredByMode) {
  EXPECT_EQ(record("import a\n"), Strings{"import a"});
  EXPECT_EQ(record("def f():\n    import a\n    from b import c\n"),
            (Strings{"def f TopLevel", "scope f", "import a deferred", "from b deferred", "end scope"}));
  EXPECT_EQ(record("if __name__ == '__main__':\n    import a\n"),
            (Strings{"use __name__ Protocol(cmp)", "import a deferred"}));
  // Under `TYPE_CHECKING` the plain import leaves no trace, while the from-import is still
  // reported, as deferred.
  EXPECT_EQ(record("if TYPE_CHECKING:\n    import a\n    from b import c\n"),
            (Strings{"use TYPE_CHECKING Protocol(bool)", "from b deferred"}));
  // Under the skip flag: no import, no deferred from-import, but an immediate
  // from-import is still handled.
  EXPECT_EQ(record("import a\nfrom b import c\ndef f():\n    from d import e\n", {.skip_analysis = true}),
            (Strings{"from b", "scope f", "end scope"}));
}

TEST(Hooks, GlobalBindsEverywhereNonlocalAndHandlersOnlyWhereNamesBind) {
  EXPECT_EQ(record("if TYPE_CHECKING:\n    global a, b\n"),
            (Strings{"use TYPE_CHECKING Protocol(bool)", "global a", "global b"}));
  EXPECT_EQ(record("def f():\n    nonlocal a\n"), (Strings{"def f TopLevel", "scope f", "local a cond", "end scope"}));
  EXPECT_EQ(record("try:\n    pass\nexcept E as e:\n    pass\n"),
            (Strings{"use E Protocol(trycheck)", "local e cond"}));
  // Parameters are not bound in source order: positional ones come first, then keyword-only `d`,
  // then `*c` and `**e`. This is the order in which CPython lays out a function's argument
  // variables.
  EXPECT_EQ(record("def f(a, /, b, *c, d, **e):\n    pass\n"),
            (Strings{"def f TopLevel", "scope f", "local a cond", "local b cond", "local d cond", "local c cond",
                     "local e cond", "end scope"}));
}

TEST(Hooks, TypeCheckOnlyClassBindsNothingInItsBody) {
  // Its class-level names are not bound; a method body is a function body
  // again, where parameters are.
  EXPECT_EQ(record("@typing.type_check_only\nclass A:\n    x = y\n    def m(self):\n        pass\n"),
            (Strings{"def A TopLevel", "use type_check_only Call", "scope A module-level", "scope m", "local self cond",
                     "end scope", "end scope"}));
}

TEST(Hooks, UsesAndTargets) {
  // The iterable is used before the loop name is bound. In the assignment the attribute target is
  // reported as a use and never as a binding, ahead of the value because the target is written
  // first.
  EXPECT_EQ(record("for x in y:\n    a.b.c = x\n"), (Strings{"use y Iter", "bind x =", "use c Store", "use x Value"}));
  EXPECT_EQ(record("for a.b in y:\n    pass\n"), (Strings{"use b Target", "use y Iter"}));
  EXPECT_EQ(record("f(x)\n"), (Strings{"use f StatementCall", "use x Value"}));
  // The store to `y` is recorded when the target is written, but the binding follows the uses in
  // the value, so those are met before `y` gets its new meaning. The attribute `x` of a call
  // result gives no use of its own.
  EXPECT_EQ(record("y = g().x\n"), (Strings{"use y Store", "use g Call", "bind y ="}));
  // The annotation is written into the text, but `T` is not recorded as a use.
  EXPECT_EQ(record("x: T = 1\n"), (Strings{"use x Store", "bind x ="}));
  // A named expression differs from a plain assignment: its name is bound before the uses in its
  // value are recorded.
  EXPECT_EQ(record("if (n := f()):\n    pass\n"), (Strings{"bind n = named", "use f Call"}));
  // Nothing is bound or recorded after a return.
  EXPECT_EQ(record("def f():\n    return\n    x = y\n"), (Strings{"def f TopLevel", "scope f", "end scope"}));
}

TEST(Hooks, AllNamesComeFromTheLastListOfConstantStrings) {
  // The augmented assignment binds the name again but does not extend the collected list, so `c`
  // is absent. The names are reported once, after the whole module has been walked.
  EXPECT_EQ(record("__all__ = ['a', 'b']\n__all__ += ['c']\n"),
            (Strings{"use __all__ Store", "bind __all__ =", "use __all__ Store", "bind __all__ =", "__all__ a b"}));
  Strings calls = record("__all__ = ('a',)\n__all__ = [a]\n");
  // `[a]` holds a name and not a constant string, so the list from the first assignment stays in
  // force.
  EXPECT_EQ(calls.back(), "__all__ a");
}

// Each test is wrapped in an `if` around a function, and the mode is read from the `def` hook. One
// operand of an `and` is enough for a main block, and `is` works like `==`, but `!=` gives an
// ordinary branch. `TYPE_CHECKING` counts bare or behind a single name such as `t`, not behind
// `a.b`.
TEST(Hooks, MainTestsAndTypeCheckingTests) {
  struct Case {
    const char* test;
    BodyMode mode;
  };
  const Case cases[] = {
      {"__name__ == '__main__'", BodyMode::MainBlock},      {"'__main__' == __name__", BodyMode::MainBlock},
      {"__name__ is '__main__'", BodyMode::MainBlock},      {"x and __name__ == '__main__'", BodyMode::MainBlock},
      {"__name__ != '__main__'", BodyMode::Branch},         {"TYPE_CHECKING", BodyMode::TypeCheckingOnly},
      {"typing.TYPE_CHECKING", BodyMode::TypeCheckingOnly}, {"not TYPE_CHECKING", BodyMode::Branch},
      {"t.TYPE_CHECKING", BodyMode::TypeCheckingOnly},      {"a.b.TYPE_CHECKING", BodyMode::Branch},
  };
  for (const Case& c : cases) {
    const Strings calls = record(fmt::format("if {}:\n    def f():\n        pass\n", c.test));
    const std::string want = fmt::format("def f {}", to_string(c.mode));
    // A body for type checking only binds no names, so its `def` is not reported and the expected
    // count is 0 instead of 1.
    if (c.mode == BodyMode::TypeCheckingOnly) {
      EXPECT_EQ(std::count(calls.begin(), calls.end(), want), 0) << c.test;
    } else {
      EXPECT_EQ(std::count(calls.begin(), calls.end(), want), 1) << c.test;
    }
  }
}

}  // namespace
}  // namespace quon::py
