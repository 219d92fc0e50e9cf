// Expressions: canonical text, registries, the scopes and code objects of
// comprehensions and lambdas, and the binding of targets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/log.hpp"
#include "py/ast_analyzer.hpp"
#include "py/testing/analyse.hpp"

namespace quon::py {
namespace {

using testing::analyse;
using testing::unit_texts;
using Strings = std::vector<std::string>;

struct ExprGolden {
  const char* source;
  const char* text;  // the module's whole canonical text
};

void expect_texts(std::span<const ExprGolden> cases, const AnalyzerOptions& options = {}) {
  for (const ExprGolden& g : cases) {
    auto f = analyse(g.source, options);
    EXPECT_EQ(f.analysis.text, g.text) << g.source;
  }
}

// ---------------------------------------------------------------- canonical text

TEST(ExprText, OperatorsAndParenthesisation) {
  const ExprGolden cases[] = {
      {"x = a + b\n", "x = (a+b)\n"},
      {"if x == 1:\n    pass\n", "if (x == 1):\n    pass\n\n"},
      {"f(a + b)\n", "f((a+b))\n"},
      {"x = x + -y\n", "x = (x+(-y))\n"},
      // The source's parentheses and precedence leave no trace but the tree's.
      {"x = (a + b) * c - d ** 2 // e\n", "x = (((a+b)*c)-((d**2)//e))\n"},
      {"x = a @ b % c << 1 >> 2 | d ^ e & f\n", "x = (((((a@b)%c)<<1)>>2)|(d^(e&f)))\n"},
      {"x = ~a, +b\n", "x = ((~a), (+b), )\n"},
      {"x = a < b <= c > d >= e != f in g not in h is i\n", "x = (a < b <= c > d >= e != f in g not in h is i)\n"},
      {"x = a and b or not c\n", "x = ((a and b) or (not c))\n"},
      {"x = a if t else b\n", "x = (a if t else b)\n"},
      {"x = (a, b), (a,), ()\n", "x = ((a, b, ), (a, ), (), )\n"},
      {"x = [a, *b], {a, b}, {}, {a: 1, **d}\n", "x = ([a, *b], {a, b}, {}, {a: 1, **d}, )\n"},
      // Several indices: a bare tuple, slices bare in it; in an annotation
      // the index is parenthesised like any other expression.
      {"x[a, b] = y[1:2, ::3]\n", "(x[a, b, ]) = (y[1:2:, ::3, ])\n"},
      {"x: Dict[str, int] = {}\n", "x: (Dict[(str, int, )]) = {}\n"},
      {"x = a.b.c, f().d, a[0].e\n", "x = ((a.b.c), ((f()).d), ((a[0]).e), )\n"},
      {"f(a, *b, c=1, **d)\n", "f(a, *b, c=1, **d)\n"},
      {"f(c=1, *b)\n", "f(*b, c=1)\n"},
      {"x = await a, (yield), (yield b), (yield from c)\n", "x = ((await a), (yield ), (yield b), (yield from c), )\n"},
      {"if (n := f(x)) > 1:\n    pass\n", "if ((n := (f(x))) > 1):\n    pass\n\n"},
      {"x = ...\n", "x = ...\n"},
      {"x = True, False, None\n", "x = (True, False, None, )\n"},
  };
  expect_texts(cases);
}

TEST(ExprText, StringsBytesAndFStrings) {
  const ExprGolden cases[] = {
      {"x = 'it\\'s'\n", "x = \"it's\" \n"},
      {"x = 'a' \"b\" '''c'''\n", "x = \"a\" \"b\" \"c\" \n"},
      {"x = 'tab\\there\\\\'\n", "x = \"tab\\x09here\\\\\" \n"},
      {"x = b'\\x00' b'\"\\\\\\xff'\n", "x = b\"\\x00\\\"\\\\\\xff\"\n"},
      {"x = f'{x!r:>10}'\n", "x = f\"{ x!r:>10}\"\n"},
      {"x = f'a{{b}}\"{c}' 'd'\n", "x = f\"a{{b}}\\\"{ c}\" \"d\"\n"},
      // A nested replacement field in the format spec after the colon.
      {"x = f'{v:{w}.{p}f}'\n", "x = f\"{ v:{ w}.{ p}f}\"\n"},
      {"x = f'{f\"{y}\"}'\n", "x = f\"{ f\"{ y}\"}\"\n"},
  };
  expect_texts(cases);
}

TEST(ExprText, Numbers) {
  const ExprGolden cases[] = {
      {"x = 1_000, 0x10, 0o17, 0b101\n", "x = (1000, 16, 15, 5, )\n"},
      // Integers of any width, exactly.
      {"x = 0x1_0000_0000_0000_0000\n", "x = 18446744073709551616\n"},
      {"x = 123456789012345678901234567890\n", "x = 123456789012345678901234567890\n"},
      // Floats: the shortest text that reads back, positional, ".0" when integral.
      {"x = 1.0, 1., 1.50, 2., 1e3, 1e-5, 0.1\n", "x = (1.0, 1.0, 1.5, 2.0, 1000.0, 0.00001, 0.1, )\n"},
      {"x = 1e22, 1e400, 0.0\n", "x = (10000000000000000000000.0, inf, 0.0, )\n"},
      {"x = 2j, 1.5j, 1e-3j, 1e400j\n", "x = (0+2j, 0+1.5j, 0+0.001j, 0+infj, )\n"},
  };
  expect_texts(cases);
}

TEST(ExprText, ComprehensionsAndLambdasAreWrittenInScopeOrder) {
  const ExprGolden cases[] = {
      {"y = [e for x in xs if c]\n", "y =  \\\n    xs     for x in [e     if c] \\\n\n"},
      {"y = [y for x in xs for y in x]\n", "y =  \\\n    xs     for x in x     for y in [y] \\\n\n"},
      {"y = {k: v for k, v in d async for w in v if w if k}\n",
       "y =  \\\n    d     for (k, v, ) in v     async for w in {k: v     if w if k} \\\n\n"},
      {"y = {a for a in b}, (a for a in b)\n",
       "y = ( \\\n    b     for a in {a} \\\n, ( \\\n    b     for a in (a) \\\n), )\n"},
      // At the top of an expression statement: no line breaks of its own.
      {"[f(x) for x in xs]\n", "xs for x in [(f(x))]\n"},
      {"f = lambda a: a + 1\n", "f = ( \\\n    lambda a:(a+1) \\\n)\n"},
      {"f = lambda: 0\n", "f = ( \\\n    lambda :0 \\\n)\n"},
      {"f = lambda a, b=d, *c, k=1, **kw: a\n", "f = ( \\\n    lambda a, b = d, *c, k = 1, **kw:a \\\n)\n"},
  };
  expect_texts(cases);
}

// ---------------------------------------------------------------- registries

constexpr int REG = core::CodeUnit::REGISTRY_SPLIT;
constexpr int MEMBER = core::CodeUnit::REGISTRY_MEMBER;
constexpr int DICT = core::CodeUnit::DICT_DISPLAY;

// Per unit: its flags.
std::vector<int> unit_flags(const AnalysedFile& f) {
  std::vector<int> out;
  for (size_t i = 0; i < f.module().units.len(); ++i) out.push_back(f.module().units.at(i)->flags);
  return out;
}

TEST(Registries, DetectedOnlyForModuleLevelDictsOfThreeKeyedItemsOnTheirOwnLines) {
  struct Case {
    const char* source;
    std::vector<int> flags;
  };
  const Case cases[] = {
      {"R = {\n    a: 1,\n    b: 2,\n    **c,\n}\n", {REG | DICT, MEMBER, MEMBER, MEMBER, 0}},
      {"class A:\n    R = {\n        a.x: 1,\n        f(): 2,\n        C: 3}\n",
       {core::CodeUnit::CLASS, REG | DICT, MEMBER, MEMBER, MEMBER, 0}},
      {"R = {\n    'a': 1,\n    b: 2,\n    c: 3,\n}\n", {DICT}},  // a literal key
      {"R = {\n    a: 1,\n    b: 2,\n}\n", {DICT}},               // two items
      {"R = {\n    a: 1, b: 2,\n    c: 3,\n}\n", {DICT}},         // two items on one line
      {"R = {a: 1,\n    b: 2,\n    c: 3,\n}\n", {DICT}},          // the first on the display's line
      {"def f():\n    R = {\n        a: 1,\n        b: 2,\n        c: 3,\n    }\n", {core::CodeUnit::FUNCTION | DICT}},
      {"for x in y:\n    R = {\n        a: 1,\n        b: 2,\n        c: 3,\n    }\n", {DICT}},
      // Inside a comprehension of a main block: the writer stack is deeper
      // than one, so the items stay in the statement's unit.
      {"if __name__ == '__main__':\n    y = [{\n        a: x,\n        b: 2,\n        c: 3,\n    } for x in z]\n",
       {0, DICT}},
  };
  for (const Case& c : cases) {
    auto f = analyse(c.source);
    EXPECT_EQ(unit_flags(f), c.flags) << c.source;
  }
}

TEST(Registries, ElementsHoldTheirItemsAndTheContinuationTheRest) {
  auto f = analyse("x = 0\nR = dict({\n    a: 1,\n    b: 2,\n    c: {d: 4},\n}, e=5)\ny = R\n");
  EXPECT_EQ(unit_texts(f),
            (Strings{"x = 0\n", "R = (dict({", "a: 1, ", "b: 2, ", "c: {d: 4}}", ", e=5))\n", "y = R\n"}));
  const auto& units = f.module().units;
  core::CodeUnit* holder = units.at(1);
  EXPECT_EQ(*holder->child_units.borrow(), (core::UnitList{units.at(2), units.at(3), units.at(4)}));
  EXPECT_EQ(*holder->static_deps.borrow(), (core::UnitList{units.at(5)}));
  // Element units start at their items, the continuation at the display's end.
  EXPECT_EQ(units.at(2)->start.value, 21u);
  EXPECT_EQ(units.at(5)->start.value, 53u);
  // Each element's text (and so its hash) follows its own item only.
  auto g = analyse("x = 0\nR = dict({\n    a: 1,\n    b: 20,\n    c: {d: 4},\n}, e=5)\ny = R\n");
  for (size_t i : {0, 1, 2, 4, 5, 6}) EXPECT_EQ(units.at(i)->hash, g.module().units.at(i)->hash) << i;
  EXPECT_NE(units.at(3)->hash, g.module().units.at(3)->hash);
}

// ---------------------------------------------------------------- scopes and code objects

// Records scopes, code objects, uses and bindings with the scope they happen in.
struct ScopeRecorder : AnalysisHooks {
  Strings calls;
  std::vector<std::string> scopes{"module"};
  char objects[64] = {};
  size_t next_object = 1;
  const std::string* source = nullptr;

  // The current scope, with its depth (the module is 1).
  std::string where() const {
    return scopes.size() == 1 ? "module" : fmt::format("{}@{}", scopes.back(), scopes.size());
  }
  // The first line of a range's source.
  std::string text(ast::Range r) const {
    const std::string t = source->substr(r.start, r.end - r.start);
    return t.substr(0, t.find('\n'));
  }

  void enter_scope(ScopeKind, std::string_view name, ast::Range, bool, const BindContext&) override {
    scopes.push_back(std::string(name));
  }
  void exit_scope() override { scopes.pop_back(); }
  void bind_target(const ast::Expr& t, const ast::Expr*, bool, bool named, const BindContext& c) override {
    calls.push_back(fmt::format("bind {} in {}{}", t.as<ast::Name>()->id, where(),
                                named ? fmt::format(" named, {} out", c.comprehension_depth) : ""));
  }
  void bind_local(std::string_view name, uint32_t, bool, const BindContext&) override {
    calls.push_back(fmt::format("local {} in {}", name, where()));
  }
  void record_use(const ast::Expr& e, const UseContext& u, const BindContext&) override {
    calls.push_back(fmt::format("use {} {} in {}", text(e.range), to_string(u), where()));
  }
  CodeObject* module_code_object() override { return reinterpret_cast<CodeObject*>(&objects[0]); }
  CodeObject* new_code_object(ast::Range r, bool function_body, core::CodeUnit*) override {
    calls.push_back(fmt::format("code {}{}", text(r), function_body ? " function-body" : ""));
    return reinterpret_cast<CodeObject*>(&objects[next_object++]);
  }
};

Strings record_of(const std::string& source, AnalyzerOptions options = {}) {
  ScopeRecorder r;
  r.source = &source;
  testing::analyse_with(source, r, options);
  return r.calls;
}

// The calls that start with `prefix`.
Strings only(const Strings& calls, std::string_view prefix) {
  Strings out;
  for (const std::string& c : calls) {
    if (c.starts_with(prefix)) out.push_back(c);
  }
  return out;
}

TEST(Scopes, ComprehensionCodeObjectsFollowTheInterpreterVersion) {
  // One code object per comprehension under 3.11 (ranged over its first
  // iterable), only the generator expression's under 3.12; a lambda always
  // has one, flagged as a function body.
  const std::string src =
      "y = [a for a in b for c in a]\nz = {a: 1 for a in c}\ns = {a for a in e}\ng = (a for a in d)\n"
      "def f():\n    return [a for a in h]\nl = lambda: [a for a in i]\n";
  EXPECT_EQ(only(record_of(src, {.python_version = {3, 11}}), "code"),
            (Strings{"code b", "code c", "code e", "code d", "code def f(): function-body", "code h function-body",
                     "code lambda: [a for a in i] function-body", "code i function-body"}));
  EXPECT_EQ(only(record_of(src, {.python_version = {3, 12}}), "code"),
            (Strings{"code d", "code def f(): function-body", "code lambda: [a for a in i] function-body"}));
}

TEST(Scopes, IterablesElementsAndConditionsResolveInTheirClauseScopes) {
  // The first iterable in the enclosing scope, each further iterable in the
  // scope of the clause before it, conditions and element in the innermost.
  // Iterables take the context of the comprehension itself (here an
  // expression statement) and are visited last, once their clause is written.
  EXPECT_EQ(record_of("[y for x in xs for y in x if y]\n"),
            (Strings{"bind x in <listcomp>@2", "use y Protocol(bool) in <listcomp>@3", "bind y in <listcomp>@3",
                     "use y Value in <listcomp>@3", "use x Statement in <listcomp>@2", "use xs Statement in module"}));
}

TEST(Scopes, WalrusInAComprehensionBindsInTheEnclosingScope) {
  EXPECT_EQ(only(record_of("[(last := x) for x in xs]\n"), "bind"),
            (Strings{"bind x in <listcomp>@2", "bind last in <listcomp>@2 named, 1 out"}));
  EXPECT_EQ(only(record_of("[[(n := y) for y in x] for x in xs]\n"), "bind"),
            (Strings{"bind x in <listcomp>@2", "bind y in <listcomp>@3", "bind n in <listcomp>@3 named, 2 out"}));
  // A lambda is a scope of its own: a walrus in it binds there.
  EXPECT_EQ(only(record_of("[lambda: (n := 1) for x in xs]\n"), "bind"),
            (Strings{"bind x in <listcomp>@2", "bind n in <lambda>@3 named, 0 out"}));
}

TEST(Scopes, LambdaParametersAndDefaultsAreInItsScope) {
  EXPECT_EQ(record_of("f = lambda a, b=d: a + c\n"),
            (Strings{"use f Store in module", "code lambda a, b=d: a + c function-body", "local a in <lambda>@2",
                     "local b in <lambda>@2", "use d Value in <lambda>@2", "use a Protocol(mathop) in <lambda>@2",
                     "use c Protocol(mathop) in <lambda>@2", "bind f in module"}));
}

TEST(Scopes, ForTargetsRecordOnlyAttributeChains) {
  EXPECT_EQ(record_of("for x in y:\n    pass\n"), (Strings{"use y Iter in module", "bind x in module"}));
  EXPECT_EQ(only(record_of("for x.y in z:\n    pass\n"), "use"),
            (Strings{"use x.y Target in module", "use z Iter in module"}));
}

// ---------------------------------------------------------------- attribute targets

// Resolves `other` (and `other.C`) to another source module, `C` to a class
// of this module, anything else to nothing.
struct AttrRecorder : AnalysisHooks {
  Strings binds;
  bool test_module = false;
  AttrTargetScope attr_target_scope(const ast::Expr& base, const BindContext&) override {
    if (const auto* n = base.as<ast::Name>()) {
      if (n->id == "other") return {AttrTargetScope::Kind::Foreign, "other", this};
      if (n->id == "C") return {AttrTargetScope::Kind::ThisModule, "C", this};
    }
    if (const auto* a = base.as<ast::Attribute>(); a != nullptr && a->attr.id == "C") {
      return {AttrTargetScope::Kind::Foreign, "other.C", this};
    }
    return {};
  }
  void bind_attr(void* scope, const ast::Identifier& attr, bool, bool, const BindContext&) override {
    EXPECT_EQ(scope, this);
    binds.push_back(std::string(attr.id));
  }
  bool is_test_module() const override { return test_module; }
};

TEST(AttrTargets, ForeignSymbolsAreBoundAndReportedOutsideFunctionBodies) {
  struct Case {
    const char* source;
    bool test_module;
    Strings binds;
    Strings messages;  // of level DEBUG and above, with their levels
  };
  const Case cases[] = {
      {"other.attr = 1\n", false, {"attr"}, {"30 bytes 0..10 Assigning foreign symbol other.attr, ignoring=false"}},
      {"def f():\n    other.attr = 1\n",
       false,
       {},
       {"30 bytes 13..23 Assigning foreign symbol other.attr, ignoring=true"}},
      {"other.attr = 1\n", true, {"attr"}, {"10 bytes 0..10 Test overrides foreign symbol other.attr, ignoring=false"}},
      {"other.C.x, [*other.y] = 1, 2\n",
       false,
       {"x", "y"},
       {"30 bytes 0..9 Assigning foreign symbol other.C.x, ignoring=false",
        "30 bytes 13..20 Assigning foreign symbol other.y, ignoring=false"}},
      {"def f():\n    C.x = 1\n", false, {"x"}, {"10 bytes 13..16 Assignment to module symbol via attribute"}},
      {"self.x = 1\nf().x = 1\nother[0] = 1\n", false, {}, {}},
      {"if TYPE_CHECKING:\n    other.attr = 1\n", false, {}, {}},
  };
  for (const Case& c : cases) {
    AttrRecorder r;
    r.test_module = c.test_module;
    log::Capture logs(log::DEBUG);
    testing::analyse_with(c.source, r);
    Strings messages;
    for (const auto& e : logs.events()) {
      if (e.target == ANALYZER_LOG_TARGET) messages.push_back(fmt::format("{} {}", e.level, e.message));
    }
    EXPECT_EQ(r.binds, c.binds) << c.source;
    EXPECT_EQ(messages, c.messages) << c.source;
  }
}

}  // namespace
}  // namespace quon::py
