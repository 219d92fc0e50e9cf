/*
 * Checks module_uses on short Python sources by comparing its sorted name lists, or its lack of an
 * answer. The cases cover reads against other uses, builtins the module rebinds, sources that get
 * no answer, and decoding. Most go through uses_of, which expects an answer; the rest call
 * module_uses directly.
 */
#include "py/module_uses.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quon::py {
namespace {

using Names = std::vector<std::string>;

ModuleUses uses_of(std::string_view source) {
  auto uses = module_uses(source, false, ast::Version{12});
  EXPECT_TRUE(uses.has_value()) << source;
  // EXPECT_TRUE does not end the test, so a missing answer becomes empty lists instead of a
  // dereferenced empty optional.
  return uses.value_or(ModuleUses{});
}

// The tests beside the extension compare every case with the interpreter's
// own tree; these pin what a reader of this file needs to see.
TEST(ModuleUsesTest, ReadsAreNoUsesAndEverythingElseIs) {
  const ModuleUses u = uses_of(
      "T = {}\n"
      "def f(k):\n"
      "    return T[k], k in T, T.get(k), len(T), [x for x in T], not T, U, V.add(k), self.items.append(k)\n"
      "    global G\n");
  // T is only read inside f, so it is absent here; k counts because it is handed to V.add, and x
  // because the comprehension binds it.
  EXPECT_EQ(u.in_functions, (Names{"U", "V", "k", "len", "self", "x"}));
  EXPECT_EQ(u.at_module_level, (Names{"T"}));
  // `get`, `add` and `append` are only called, which is no use of an attribute; `items` counts
  // because append is no reading method.
  EXPECT_EQ(u.attributes, (Names{"items"}));
  EXPECT_EQ(u.declared_global, (Names{"G"}));
}

TEST(ModuleUsesTest, AUseHandedToABuiltinTheModuleBindsIsAUse) {
  // (Calling `len` is a use of the name `len` itself.)
  const ModuleUses read = uses_of("def f():\n    return len(T), sorted(S.x)\n");
  EXPECT_EQ(read.in_functions, (Names{"S", "len", "sorted"}));
  EXPECT_EQ(read.attributes, (Names{}));
  // The import stands after the function and still counts: sorted may no longer be the builtin, so
  // x becomes a use.
  const ModuleUses imported = uses_of("def f():\n    return len(T), sorted(S.x)\nfrom m import sorted\n");
  EXPECT_EQ(imported.in_functions, (Names{"S", "len", "sorted"}));
  EXPECT_EQ(imported.attributes, (Names{"x"}));
  const ModuleUses parameter = uses_of("def f():\n    return len(T)\ndef g(len):\n    pass\n");
  EXPECT_EQ(parameter.in_functions, (Names{"T", "len"}));
}

TEST(ModuleUsesTest, NoAnswerForASourceThatDoesNotParseOrNestsTooDeep) {
  EXPECT_FALSE(module_uses("def f(:\n", false, ast::Version{12}).has_value());
  EXPECT_FALSE(module_uses("type X = int\n", false, ast::Version{11}).has_value());
  EXPECT_TRUE(module_uses("type X = int\n", false, ast::Version{12}).has_value());
  std::string chain = "x = a";
  // Each `+ a` wraps the sum so far in one more node; the margin of 10 either side leaves room for
  // the nodes around the chain.
  for (int i = 0; i < MODULE_USES_MAX_DEPTH + 10; ++i) chain += " + a";
  EXPECT_FALSE(module_uses(chain + "\n", false, ast::Version{12}).has_value());
  std::string shorter = "x = a";
  for (int i = 0; i < MODULE_USES_MAX_DEPTH - 10; ++i) shorter += " + a";
  EXPECT_TRUE(module_uses(shorter + "\n", false, ast::Version{12}).has_value());
}

TEST(ModuleUsesTest, BytesAreDecodedByTheirDeclarationAndTextIsNot) {
  const std::string latin1 = "# -*- coding: latin-1 -*-\nS = '\xe9'\n";
  EXPECT_TRUE(module_uses(latin1, false, ast::Version{12}).has_value());
  // As text, the same bytes are invalid UTF-8.
  EXPECT_FALSE(module_uses(latin1, true, ast::Version{12}).has_value());
}

}  // namespace
}  // namespace quon::py
