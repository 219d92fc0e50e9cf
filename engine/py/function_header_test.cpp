/*
 * Checks function_header from both sides: pairs of definitions whose headers must be equal or must
 * differ, then texts that must have no header at all.
 */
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
  // In the "becomes a generator" row the text before the body is the same on both sides, so only
  // the yield marker tells the headers apart. In "docstring added" the second header runs on past
  // the docstring, while the first stops at the return.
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
    // Both headers must exist even in the rows expected to differ; without this stop, the
    // comparison below would dereference an empty optional.
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*a == *b, k.equal) << *a << " | " << *b;
  }
}

TEST(FunctionHeaderTest, NoneForAnythingButOneFunctionAtTheMargin) {
  // The class is a single statement but not a function. The two functions and the empty text fail
  // on the statement count, with two and zero statements instead of one.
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

}  // namespace
}  // namespace quon::py
