// Which unit hashes an edit changes. A test is re-run when a unit it used has
// a new hash: every edit that can change behaviour must change a hash, and
// edits that cannot (comments, blank lines, quoting, spacing, line breaks)
// must not.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "infra/siphash.hpp"
#include "py/testing/analyse.hpp"

namespace quon::py {
namespace {

using testing::analyse;
using testing::hashes;
using Ordinals = std::set<size_t>;

struct Edit {
  const char* what;
  const char* before;
  const char* after;
  Ordinals changed;  // ordinals whose hash differs; both versions have the same units
};

void check(const Edit& e) {
  SCOPED_TRACE(e.what);
  auto a = analyse(e.before);
  auto b = analyse(e.after);
  const auto ha = hashes(a);
  const auto hb = hashes(b);
  ASSERT_EQ(ha.size(), hb.size()) << "before:\n" << dump_text(a, e.before) << "after:\n" << dump_text(b, e.after);
  Ordinals changed;
  for (size_t i = 0; i < ha.size(); ++i)
    if (ha[i] != hb[i]) changed.insert(i);
  EXPECT_EQ(changed, e.changed) << "before:\n" << dump_text(a, e.before) << "after:\n" << dump_text(b, e.after);
}

TEST(UnitHashes, LayoutEditsChangeNothing) {
  const Edit edits[] = {
      {"comment", "x = 1\ny = 2\n", "# head\nx = 1  # why\n# between\ny = 2\n", {}},
      {"blank lines",
       "x = 1\ny = 2\ndef f():\n    a = 1\n    return a\n",
       "\n\nx = 1\n\n\ny = 2\n\ndef f():\n\n    a = 1\n\n    return a\n\n",
       {}},
      {"quote style", "x = 'a'\ny = b'c'\n", "x = \"a\"\ny = b\"c\"\n", {}},
      {"triple-quoted docstring", "def f():\n    '''Doc.'''\n", "def f():\n    \"Doc.\"\n", {}},
      {"string prefixes and escapes", "x = 'a\\n'\n", "x = u'a\\x0a'\n", {}},
      {"spacing", "x=f( a,b )[ 1 ]+-c\n", "x = f(a, b)[1] + -c\n", {}},
      {"redundant parentheses", "x = (a)\ny = ((b + c))\n", "x = a\ny = b + c\n", {}},
      {"backslash continuation", "x = 1 + \\\n    2\n", "x = 1 + 2\n", {}},
      {"bracket continuation", "x = f(1,\n      2)\n", "x = f(1, 2)\n", {}},
      {"semicolons", "a = 1; b = 2\n", "a = 1\nb = 2\n", {}},
      {"number spelling", "x = 0x10 + 1_000 + 1.\n", "x = 16 + 1000 + 1.0\n", {}},
      {"indentation width",
       "if a:\n  x = 1\n  def f():\n     return 2\n",
       "if a:\n    x = 1\n    def f():\n        return 2\n",
       {}},
      {"moved down the file", "x = 1\nclass A:\n    y = 2\n", "\n\n\nx = 1\n\n\nclass A:\n\n    y = 2\n", {}},
      // Words that keep a nested body in its parent count as code only.
      {"comments naming yield and locals around a nested def",
       "def f():\n    def g():\n        return 1\n    return g\n",
       "def f():\n    # yield, locals()\n    def g():\n        return 1  # await vars\n    return g\n",
       {}},
  };
  for (const Edit& e : edits) check(e);
}

TEST(UnitHashes, BehaviourEditsChangeExactlyTheirUnits) {
  const Edit edits[] = {
      {"module statement", "x = 1\ny = 2\n", "x = 1\ny = 3\n", {1}},
      {"docstring", "x = 1\ndef f():\n    '''a'''\n", "x = 1\ndef f():\n    '''b'''\n", {1}},
      {"decorator", "x = 1\n@a\ndef f():\n    pass\n", "x = 1\n@b\ndef f():\n    pass\n", {1}},
      {"default argument", "def f(a=1):\n    pass\ny = 2\n", "def f(a=2):\n    pass\ny = 2\n", {0}},
      {"function body line", "def f():\n    a = 1\n    return a\n", "def f():\n    a = 2\n    return a\n", {0}},
      {"class base", "class A(B):\n    x = 1\n", "class A(C):\n    x = 1\n", {0}},
      {"class attribute",
       "class A:\n    x = 1\n    def m(self):\n        pass\n",
       "class A:\n    x = 2\n    def m(self):\n        pass\n",
       {0, 1}},
      {"method body",
       "class A:\n    x = 1\n    def m(self):\n        return 1\n",
       "class A:\n    x = 1\n    def m(self):\n        return 2\n",
       {2}},
      {"method decorator",
       "class A:\n    @staticmethod\n    def m():\n        pass\n",
       "class A:\n    @classmethod\n    def m():\n        pass\n",
       {1}},
      {"method rename",
       "class A:\n    def m(self):\n        pass\n",
       "class A:\n    def n(self):\n        pass\n",
       {0, 1}},
      {"nested class attribute",
       "class A:\n    class B:\n        x = 1\n    y = 2\n",
       "class A:\n    class B:\n        x = 3\n    y = 2\n",
       {0, 1, 2}},
      {"statement after a top-level raise", "raise E\nx = 1\n", "raise E\nx = 2\n", {1}},
      {"empty parentheses of a class", "class A:\n    pass\n", "class A():\n    pass\n", {0}},
      {"loop body", "for a in b:\n    x = 1\ny = 2\n", "for a in b:\n    x = 2\ny = 2\n", {0}},
      {"branch body", "if a:\n    x = 1\n    y = 2\n", "if a:\n    x = 1\n    y = 3\n", {2}},
  };
  for (const Edit& e : edits) check(e);
}

TEST(UnitHashes, MethodSwapKeepsClassHashAndMethodTexts) {
  // Swapping two methods keeps the class hash (names are sorted) and the text
  // of each method. Their hashes are not compared: the last member's unit
  // also holds the class's closing line break, so moving a method to or from
  // the end of the class changes its hash (kept so: unit hashes are what
  // stored baselines compare).
  auto a = analyse("class A:\n    def m(self):\n        return 1\n    def n(self):\n        return 2\n");
  auto b = analyse("class A:\n    def n(self):\n        return 2\n    def m(self):\n        return 1\n");
  const auto ha = hashes(a);
  const auto hb = hashes(b);
  ASSERT_EQ(ha.size(), 3u);
  ASSERT_EQ(hb.size(), 3u);
  EXPECT_EQ(ha[0], hb[0]);
  EXPECT_NE(ha[1], ha[2]);
  // The last method also holds the class's closing line; compare the texts
  // that do not depend on position.
  EXPECT_EQ(a.analysis.unit_text(1), std::string(b.analysis.unit_text(2)).substr(0, a.analysis.unit_text(1).size()));
}

// Edits that a walk with lossy text, or one that drops text between units,
// would miss.
TEST(UnitHashes, EditsNoTextMayHide) {
  const Edit edits[] = {
      // A class last in a branch body: the next clause header follows the
      // class's last member unit and is hashed with it (and so with the
      // class composite).
      {"elif after a class",
       "if c:\n    class A:\n        x = 1\nelif x == 1:\n    y = 2\n",
       "if c:\n    class A:\n        x = 1\nelif x == 2:\n    y = 2\n",
       {1, 2}},
      {"except after a class",
       "try:\n    class A:\n        pass\nexcept ValueError as e:\n    pass\n",
       "try:\n    class A:\n        pass\nexcept TypeError as e:\n    pass\n",
       {1, 2}},
      {"except name after a class",
       "try:\n    class A:\n        pass\nexcept ValueError as e:\n    pass\n",
       "try:\n    class A:\n        pass\nexcept ValueError as f:\n    pass\n",
       {1, 2}},
      {"next case after a class",
       "match x:\n    case 1:\n        class A:\n            pass\n    case 2 if y:\n        pass\n",
       "match x:\n    case 1:\n        class A:\n            pass\n    case 3 if y:\n        pass\n",
       {1, 2}},
      {"case guard after a class",
       "match x:\n    case 1:\n        class A:\n            pass\n    case 2 if y:\n        pass\n",
       "match x:\n    case 1:\n        class A:\n            pass\n    case 2 if z:\n        pass\n",
       {1, 2}},
      // A class inside a function or loop does not end the enclosing unit.
      {"after a class in a function",
       "def f():\n    class A:\n        pass\n    return A\n",
       "def f():\n    class A:\n        pass\n    return B\n",
       {0}},
      {"after a class in a loop",
       "for i in x:\n    class A:\n        pass\n    y = A\nz = 1\n",
       "for i in x:\n    class A:\n        pass\n    y = B\nz = 1\n",
       {0}},
      // A nested def does not replace its method's name in the composite.
      {"rename a method with a nested def",
       "class A:\n    def m(self):\n        def helper():\n            pass\n        return helper\n",
       "class A:\n    def n(self):\n        def helper():\n            pass\n        return helper\n",
       {0, 1}},
      // Text that changes what the code does.
      {"f-string conversion", "x = f'{a!r}'\n", "x = f'{a!s}'\n", {0}},
      {"f-string conversion added", "x = f'{a}'\n", "x = f'{a!a}'\n", {0}},
      {"self-documenting f-string", "x = f'{a}'\n", "x = f'{a=}'\n", {0}},
      {"self-documenting spacing", "x = f'{a=}'\n", "x = f'{a = }'\n", {0}},
      {"match singleton", "match x:\n    case None:\n        pass\n", "match x:\n    case True:\n        pass\n", {0}},
      {"class pattern keyword",
       "match p:\n    case Point(x=0):\n        pass\n",
       "match p:\n    case Point(y=0):\n        pass\n",
       {0}},
      {"capture names",
       "match p:\n    case (a, b):\n        pass\n",
       "match p:\n    case (b, a):\n        pass\n",
       {0}},
      {"sequence arity", "match p:\n    case [a]:\n        pass\n", "match p:\n    case [a, _]:\n        pass\n", {0}},
      {"except star", "try:\n    pass\nexcept E:\n    pass\n", "try:\n    pass\nexcept* E:\n    pass\n", {1}},
      {"type parameter bound", "def f[T](x):\n    pass\n", "def f[T: int](x):\n    pass\n", {0}},
      {"class type parameters", "class A[T]:\n    pass\n", "class A[T, U]:\n    pass\n", {0}},
      {"alias type parameters", "type X[T] = list[T]\n", "type X[*T] = list[T]\n", {0}},
      {"annotation of a parenthesised name", "x: int = 1\n", "(x): int = 1\n", {0}},
      {"yield after a return", "def f():\n    return 1\n", "def f():\n    return 1\n    yield\n", {0}},
      {"assignment after a return", "def f():\n    return x\n", "def f():\n    return x\n    x = 1\n", {0}},
  };
  for (const Edit& e : edits) check(e);
}

// A function defined in a function body has a unit of its own for its body
// after the docstring; what the parent evaluates when it runs (the nested
// def's decorators, defaults, name and docstring) and the parent's own code
// stay in the parent's unit.
TEST(UnitHashes, NestedFunctionBodies) {
  const char* closure =
      "def f(a):\n"
      "    x = a\n"
      "    @deco(1)\n"
      "    def g(b=2):\n"
      "        '''Doc.'''\n"
      "        return b + 1\n"
      "    return g(x)\n";
  auto edit = [&](const char* from, const char* to) {
    std::string after = closure;
    after.replace(after.find(from), std::string_view(from).size(), to);
    return after;
  };
  const std::string body = edit("b + 1", "b + 2");
  const std::string deflt = edit("b=2", "b=3");
  const std::string deco = edit("deco(1)", "deco(2)");
  const std::string doc = edit("Doc.", "Other.");
  const std::string name = edit("def g(", "def h(");
  const std::string head = edit("x = a", "x = -a");
  const std::string tail = edit("g(x)", "g(x, 1)");
  const Edit edits[] = {
      {"nested body", closure, body.c_str(), {1}},
      {"nested default", closure, deflt.c_str(), {0}},
      {"nested decorator", closure, deco.c_str(), {0}},
      {"nested docstring", closure, doc.c_str(), {0}},
      {"nested name", closure, name.c_str(), {0}},
      {"parent before the nested def", closure, head.c_str(), {0}},
      {"parent after the nested def", closure, tail.c_str(), {0}},
      {"nested in a nested body",
       "def f():\n    def g():\n        def h():\n            return 1\n        return h\n    return g\n",
       "def f():\n    def g():\n        def h():\n            return 2\n        return h\n    return g\n",
       {2}},
      {"nested body's code after its own nested def",
       "def f():\n    def g():\n        def h():\n            return 1\n        return h\n    return g\n",
       "def f():\n    def g():\n        def h():\n            return 1\n        return h()\n    return g\n",
       {1}},
      // A method's helper: the class composite and the method keep their
      // hashes.
      {"helper closure of a method",
       "class A:\n    x = 1\n    def m(self):\n        def h():\n            return 1\n        return h\n",
       "class A:\n    x = 1\n    def m(self):\n        def h():\n            return 2\n        return h\n",
       {3}},
      {"method of a class made in a function",
       "def f():\n    class C:\n        def m(self):\n            return 1\n    return C\n",
       "def f():\n    class C:\n        def m(self):\n            return 2\n    return C\n",
       {1}},
      // Bodies whose edit may change the parent without running stay in it.
      {"generator",
       "def f():\n    def g():\n        yield 1\n    return g\n",
       "def f():\n    def g():\n        yield 2\n    return g\n",
       {0}},
      {"async",
       "def f():\n    async def g():\n        return 1\n    return g\n",
       "def f():\n    async def g():\n        return 2\n    return g\n",
       {0}},
      {"constructor",
       "def f():\n    class C:\n        def __init__(self):\n            self.a = 1\n    return C\n",
       "def f():\n    class C:\n        def __init__(self):\n            self.a = 2\n    return C\n",
       {0}},
      {"inside a constructor",
       "class C:\n    def __init__(self):\n        def g():\n            return 1\n        self.g = g\n",
       "class C:\n    def __init__(self):\n        def g():\n            return 2\n        self.g = g\n",
       {1}},
      {"parent reads its locals",
       "def f():\n    def g():\n        return 1\n    return locals()\n",
       "def f():\n    def g():\n        return 2\n    return locals()\n",
       {0}},
      {"docstring naming yield",
       "def f():\n    def g():\n        'Yields: yield a'\n        return 1\n    return g\n",
       "def f():\n    def g():\n        'Yields: yield a'\n        return 2\n    return g\n",
       {1}},
      {"only a docstring",
       "def f():\n    def g():\n        'a'\n    return g\n",
       "def f():\n    def g():\n        'b'\n    return g\n",
       {0}},
      {"after a return",
       "def f():\n    return 1\n    def g():\n        return 1\n",
       "def f():\n    return 1\n    def g():\n        return 2\n",
       {0}},
  };
  for (const Edit& e : edits) check(e);
}

// The nested unit is the parent's successor, a function unit linked to the
// unit around its def; the parent's hash is not that of its whole text.
TEST(UnitHashes, NestedBodyUnitShape) {
  auto a = analyse("def f():\n    def g():\n        return 1\n    return g\n");
  const auto& units = a.module().units;
  ASSERT_EQ(units.len(), 2u);
  EXPECT_EQ(units.at(1)->enclosing_unit, units.at(0));
  EXPECT_EQ(units.at(1)->flags, core::CodeUnit::FUNCTION);
  EXPECT_EQ(units.at(1)->start.value, std::string_view("def f():\n    def g():\n").size());
  EXPECT_EQ(units.at(0)->enclosing_unit, nullptr);
  EXPECT_NE(units.at(0)->hash, infra::siphash24_128(a.analysis.text));
  // A function holding no nested body hashes its whole text, as before.
  auto b = analyse("def f():\n    return 1\n");
  EXPECT_EQ(b.module().units.at(0)->hash, infra::siphash24_128(b.analysis.text));
}

TEST(UnitHashes, TypeParameterDefaults) {
  // 3.13's defaults (`T = int`) exist only in trees of parsers that read them.
  ast::Parser parser;
  if (!parser.parse_module("def f[T = int]():\n    pass\n"))
    GTEST_SKIP() << "the parser reads no type-parameter defaults";
  check({"type parameter default", "def f[T = int]():\n    pass\n", "def f[T = str]():\n    pass\n", {0}});
  check({"type parameter default added", "class A[T]:\n    pass\n", "class A[T = int]:\n    pass\n", {0}});
}

}  // namespace
}  // namespace quon::py
