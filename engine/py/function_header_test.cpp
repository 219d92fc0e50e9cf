#include "py/function_header.hpp"

#include <gtest/gtest.h>

namespace quon::py {
namespace {

// Pairs of definitions: whether their headers are equal (only the body's
// code differs), or whether one of them has no header at all.
TEST(FunctionHeaderTest, EqualOnlyWhenNothingButTheBodyChanged) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"body", "@reg\ndef f(x):\n    return x\n", "@reg\ndef f(x):\n    return x + 1\n", true},
      {"body after a docstring", "def f():\n    \"Doc.\"\n    return 1\n", "def f():\n    \"Doc.\"\n    return 2\n",
       true},
      {"body on the def line", "def f(): return 1\n", "def f(): return 2\n", true},
      {"async body", "async def f():\n    await g()\n", "async def f():\n    await h()\n", true},
      {"trailing comment of the unit", "def f():\n    return 1\n# end\n", "def f():\n    return 1\n# fin\n", true},
      {"docstring", "def f():\n    \"Doc.\"\n    return 1\n", "def f():\n    \"Other.\"\n    return 1\n", false},
      {"docstring added", "def f():\n    return 1\n", "def f():\n    \"Doc.\"\n    return 1\n", false},
      {"decorator argument", "@reg(1)\ndef f():\n    return 1\n", "@reg(2)\ndef f():\n    return 1\n", false},
      {"decorator added", "def f():\n    return 1\n", "@reg\ndef f():\n    return 1\n", false},
      {"default", "def f(a=1):\n    return a\n", "def f(a=2):\n    return a\n", false},
      {"annotation", "def f(a: int):\n    return a\n", "def f(a: str):\n    return a\n", false},
      {"return annotation", "def f() -> int:\n    return 1\n", "def f() -> str:\n    return 1\n", false},
      {"name", "def f():\n    return 1\n", "def g():\n    return 1\n", false},
      {"async", "def f():\n    return 1\n", "async def f():\n    return 1\n", false},
      {"becomes a generator", "def f():\n    return [1]\n", "def f():\n    yield 1\n", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto a = function_header(k.a, {});
    auto b = function_header(k.b, {});
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*a == *b, k.equal) << *a << " | " << *b;
  }
}

// A member's definition, compared with `members`: equal when only the body
// changed, whatever the annotations and decorators.
TEST(FunctionHeaderTest, MembersCompareTheirWholeDefStatement) {
  const char* a = "    @cached(1)\n    def m(self, x: int = N) -> str:\n        return str(x)\n\n    ";
  const char* body = "    @cached(1)\n    def m(self, x: int = N) -> str:\n        return repr(x)\n";
  const char* annotation = "    @cached(1)\n    def m(self, x: float = N) -> str:\n        return str(x)\n";
  EXPECT_FALSE(function_header(a, {}).has_value());
  auto ha = function_header(a, {}, true);
  ASSERT_TRUE(ha.has_value());
  EXPECT_EQ(function_header(body, {}, true), ha);
  EXPECT_NE(function_header(annotation, {}, true), ha);
  EXPECT_FALSE(function_header("    x = 1\n", {}, true).has_value());
}

TEST(FunctionHeaderTest, NoneForAnythingButOneFunctionAtTheMargin) {
  for (const char* text : {
           "x = 1\n",
           "class C:\n    def f(self):\n        return 1\n",
           "    def f(self):\n        return 1\n",  // a method's unit, indented
           "def f():\n    return 1\ndef g():\n    return 2\n",
           "def f(:\n",
           "",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(function_header(text, {}).has_value());
  }
}

// Def statements whose running cannot raise, with their decorators, and
// those that may (absent).
TEST(FunctionHeaderTest, HarmlessDefStatements) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::string>> decorators;
  };
  using D = std::vector<std::string>;
  const Case cases[] = {
      {"def f(a, *b, c, **d):\n    return undefined_name\n", D{}},
      {"async def f(a=1, b='x', c=None, d=-2.5, *, e=b'', f=...):\n    pass\n", D{}},
      {"    @property\n    def f(self):\n        return self.x\n", D{"property"}},
      {"\t@staticmethod\n\t@classmethod\n\tdef f(cls):\n\t\tpass\n", D{"staticmethod", "classmethod"}},
      {"def f(a=b):\n    pass\n", std::nullopt},
      {"def f(a=[]):\n    pass\n", std::nullopt},
      {"def f(a=f'{x}'):\n    pass\n", std::nullopt},
      {"def f(a: int):\n    pass\n", std::nullopt},
      {"def f(*a: int):\n    pass\n", std::nullopt},
      {"def f() -> None:\n    pass\n", std::nullopt},
      {"def f[T]():\n    pass\n", std::nullopt},
      {"@reg\ndef f():\n    pass\n", std::nullopt},
      {"@property.setter\ndef f(self, v):\n    pass\n", std::nullopt},
      {"@staticmethod()\ndef f():\n    pass\n", std::nullopt},
      {"x = 1\n", std::nullopt},
      {"class C:\n    pass\n", std::nullopt},
      {"    def f(self):\n        pass\n    def g(self):\n        pass\n", std::nullopt},
      {"def f(:\n", std::nullopt},
  };
  ast::Version v312;
  v312.minor = 12;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(harmless_def_decorators(k.text, v312), k.decorators);
  }
}

}  // namespace
}  // namespace quon::py
