/*
 * Checks binding and resolution of names against a fixture session and a fake language session
 * whose child lookup the tests can replace. The tests build modules, scopes and expressions by
 * hand, so the Python source given to a module serves mainly to turn offsets into the line and
 * column of log messages. Log captures matter as much as return values here: several rules show
 * only in whether, how often and at which level a message appears. The tests cover binding, bare
 * names, attribute chains, immutability of expressions, child search and alias cycles.
 */
#include "live/scope.hpp"

#include <gtest/gtest.h>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "live/testing/live_fixture.hpp"

namespace quon::live {
namespace {

using testing::attr_expr;
using testing::expr;
using testing::FakeLang;
using testing::LiveFixture;
using testing::name_expr;
using K = Expr::Kind;
using T = SymbolBinding::Tag;

class ScopeTest : public ::testing::Test {
 protected:
  // `lang` and `ctx` refer to the session owned by `fx`, so `fx` must stay declared first: members
  // are initialised in the order of their declaration, not of this list.
  ScopeTest() : lang(*fx.session), ctx{*fx.session, lang, false} {}

  Symbol* bind(Scope& s, std::string_view n, SymbolBinding b, bool quiet = false) {
    return s.bind_sym(*fx.arena, quiet, n, std::move(b), 0);
  }

  LiveFixture fx;
  FakeLang lang;
  ResolveCtx ctx;
};

TEST_F(ScopeTest, BindCreatesSymbolEverywhere) {
  FileModule* m = fx.file("app", "x = 1\n");
  Symbol* x = bind(m->scope, "x", SymbolBinding::value(true));
  EXPECT_EQ(x->full_name(), "app.x");
  EXPECT_TRUE(x->immutable);
  EXPECT_TRUE(x->has_immutable_value);
  EXPECT_TRUE(x->warn_if_missing);
  // One bind must show up in the session's map, keyed by the record, and in the module's
  // persistent table; both have to lead to the same symbol and record.
  EXPECT_EQ(fx.session->symbols.get(x->core), x);
  EXPECT_EQ(m->core->inner->symtable.find("x"), x->core);
  EXPECT_EQ(x->core->flags, 0);
}

TEST_F(ScopeTest, RedefinitionRules) {
  FileModule* m = fx.file("app", "x = 1\n");
  FileModule* other = fx.file("other", "");
  // Captures from debug level up, because a redefinition is reported at that level.
  log::Capture cap(log::DEBUG);
  Symbol* x = bind(m->scope, "x", SymbolBinding::value(true));
  // Value to Value is no redefinition even though the flag changes, so the same symbol comes back
  // and nothing is logged.
  EXPECT_EQ(bind(m->scope, "x", SymbolBinding::value(false)), x);
  EXPECT_TRUE(cap.messages().empty());
  EXPECT_FALSE(x->immutable);  // once cleared stays cleared
  bind(m->scope, "x", SymbolBinding::value(true));
  EXPECT_FALSE(x->immutable);

  Symbol* y = bind(m->scope, "y", SymbolBinding::value(true));
  // The tag changes from Value to Module, which logs once; a module is immutable, so
  // `y->immutable` survives the change.
  bind(m->scope, "y", SymbolBinding::module(ModuleRef::file(other)));
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(cap.messages()[0],
            "File \"/w/app.py\", line 1, col 0: Symbol redefined with different binding: y: <value> -> other");
  EXPECT_TRUE(y->immutable);
  // The same module again compares equal by its record, so the count stays at one.
  bind(m->scope, "y", SymbolBinding::module(ModuleRef::file(other)));
  EXPECT_EQ(cap.messages().size(), 1u);
  // This replaces the binding all the same; quiet only holds back the message. The next bind
  // therefore goes from Named to Named with equal text and still logs.
  bind(m->scope, "y", SymbolBinding::named("n"), true);  // quiet
  EXPECT_EQ(cap.messages().size(), 1u);
  bind(m->scope, "y", SymbolBinding::named("n"));  // Named is always a redefinition
  EXPECT_EQ(cap.messages().size(), 2u);
}

TEST_F(ScopeTest, ImportingItselfKeepsTheBinding) {
  FileModule* m = fx.file("app", "");
  Symbol* x = bind(m->scope, "x", SymbolBinding::value(true));
  // Captured at warning level, which leaves out the debug line that the change from Value to Alias
  // also writes.
  log::Capture cap(log::WARNING);
  EXPECT_EQ(bind(m->scope, "x", SymbolBinding::alias(x)), x);
  // The Value must still be there: had the alias been stored, `x` would refer to itself and have
  // no value.
  EXPECT_EQ(x->binding.tag(), T::Value);
  EXPECT_TRUE(cap.contains("File \"/w/app.py\", line 1, col 0: Symbol x importing itself"));
}

TEST_F(ScopeTest, ResolveNameThroughScopesAndBuiltins) {
  FileModule* m = fx.file("app", "def f():\n  def g():\n    return a + len(b)\n");
  Symbol* f = bind(m->scope, "f", SymbolBinding::value(true));
  // Both scopes are locals that stay in place until the test ends, as symbols keep the address of
  // their scope. They share the module's symbol table, since only the lookup through `parent` is
  // tested.
  Scope outer = Scope::nested(*fx.arena, &m->scope, "f", &m->core->inner->symtable);
  Scope inner = Scope::nested(*fx.arena, &outer, "g", &m->core->inner->symtable);
  Symbol* a = bind(outer, "a", SymbolBinding::value(false));
  (void)f;

  SymbolBinding r = inner.resolve_name(name_expr("a"), ctx);
  // `a` is bound to a Value, but a lookup hands out an alias of the symbol, so the reader can tell
  // which symbol it found.
  ASSERT_EQ(r.tag(), T::Alias);
  EXPECT_EQ(r.get<SymbolBinding::Alias>()->symbol, a);
  EXPECT_TRUE(a->referenced);

  // No scope binds `len`, so the search passes inner, outer and the module, and ends at the
  // builtins.
  SymbolBinding l = inner.resolve_name(name_expr("len"), ctx);
  ASSERT_EQ(l.tag(), T::ModuleMember);
  EXPECT_EQ(l.to_string(), "builtins.len");
  EXPECT_TRUE(l.is_immutable());
}

TEST_F(ScopeTest, UnknownNameIsLoggedOnce) {
  FileModule* m = fx.file("app", "print(b)\nb\n");
  log::Capture cap(log::WARNING);
  EXPECT_EQ(m->scope.resolve_name(name_expr("b", 6), ctx).tag(), T::Broken);
  // The first lookup bound `b` as Broken in the module scope, so this one finds a symbol and logs
  // nothing. Only the position of the first use, columns 6 to 7, is reported.
  EXPECT_EQ(m->scope.resolve_name(name_expr("b", 9), ctx).tag(), T::Broken);
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(cap.messages()[0], "File \"/w/app.py\", line 1, col 6 until line 1, col 7: Cannot resolve name: b");

  ResolveCtx quiet{*fx.session, lang, true};
  EXPECT_EQ(m->scope.resolve_name(name_expr("c"), quiet).tag(), T::Broken);
  // A quiet lookup must leave no Broken symbol behind, or a later normal lookup would find it and
  // stay silent.
  EXPECT_EQ(m->scope.defs.get("c"), nullptr);
}

TEST_F(ScopeTest, AttributesOfSymbols) {
  FileModule* m = fx.file("app", "");
  Symbol* obj = bind(m->scope, "obj", SymbolBinding::value(false));
  // `obj` opens no child scope, so the attribute is known only as some member of it.
  auto r = m->scope.resolve_attr(attr_expr(name_expr("obj"), "x"), ctx);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->tag(), T::SomeMemberOf);
  EXPECT_EQ((*r)->to_string(), "<some member of app.obj>");
  // A second step on SomeMemberOf changes nothing: the result still names `obj`, not `obj.x`.
  auto again = m->scope.resolve_attr(attr_expr(attr_expr(name_expr("obj"), "x"), "y"), ctx);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->get<SymbolBinding::SomeMemberOf>()->symbol, obj);

  Symbol* cls = bind(m->scope, "C", SymbolBinding::value(true));
  Scope body = Scope::nested(*fx.arena, &m->scope, "C", &m->core->inner->symtable);
  // Links the class symbol to its body by hand; `attr_step` looks for `meth` through this pointer,
  // not through the module scope's `children`.
  cls->child_scope = &body;
  Symbol* meth = bind(body, "meth", SymbolBinding::value(true));
  auto found = m->scope.resolve_attr(attr_expr(name_expr("C"), "meth"), ctx);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->get<SymbolBinding::Alias>()->symbol, meth);

  Expr call_base = attr_expr(name_expr("x"), "y");
  // Turns the base into something that is not a name. The result is then a success holding no
  // binding, which differs both from an error and from Broken.
  call_base.operands[0].kind = K::Other;
  auto none = m->scope.resolve_attr(call_base, ctx);
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(ScopeTest, AttributesOfModules) {
  // Forty characters on one line, so that the ranges in the expected messages, such as columns 0
  // to 9 for `nsdir.sub`, fall inside the source.
  FileModule* m = fx.file("app", std::string(40, '#'));
  BinaryModule* ext = fx.binary("fastlib");
  BinaryModule* dir = fx.binary("nsdir", core::ModuleCore::PROJECT_DIR);
  bind(m->scope, "fastlib", SymbolBinding::module(ModuleRef::binary(ext)));
  bind(m->scope, "nsdir", SymbolBinding::module(ModuleRef::binary(dir)));

  auto r = m->scope.resolve_attr(attr_expr(name_expr("fastlib"), "func"), ctx);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->tag(), T::ModuleMember);
  EXPECT_EQ((*r)->to_string(), "fastlib.func");
  // A plain binary module answers for its members itself; the language session must not be asked
  // for a child module.
  EXPECT_EQ(lang.child_calls, 0);
  auto ext_of = m->scope.resolve_attr(attr_expr(attr_expr(name_expr("fastlib"), "func"), "z"), ctx);
  ASSERT_TRUE(ext_of && *ext_of);
  EXPECT_EQ((*ext_of)->to_string(), "<some member of external fastlib.func>");

  log::Capture cap(log::DEBUG);
  auto missing = m->scope.resolve_attr(attr_expr(name_expr("nsdir"), "sub"), ctx);
  ASSERT_TRUE(missing && *missing);
  EXPECT_EQ((*missing)->tag(), T::Broken);
  // A project directory does ask, once. No lookup is set on the fake yet, so no child is found,
  // and as there is no source module to hold dynamic names the result is Broken.
  EXPECT_EQ(lang.child_calls, 1);
  EXPECT_TRUE(cap.contains("File \"/w/app.py\", line 1, col 0 until line 1, col 9: Symbol not found: nsdir.sub"));

  // A package whose child is loaded late and bound by the language session.
  FileModule* pkg = fx.file("pkg", "");
  FileModule* child = fx.file("pkg.sub", "");
  bind(m->scope, "pkg", SymbolBinding::module(ModuleRef::file(pkg)));
  lang.child_lookup = [&](ModuleRef parent, std::string_view) -> ModuleResult {
    ModuleRef::bind_parent(ModuleRef::file(child), *fx.arena, parent);
    return ModuleRef::file(child);
  };
  auto late = m->scope.resolve_attr(attr_expr(name_expr("pkg"), "sub"), ctx);
  ASSERT_TRUE(late && *late);
  // The lookup bound the child into its parent before returning, so the second search in `pkg`
  // finds it, and the result is the module itself.
  EXPECT_EQ((*late)->to_string(), "pkg.sub");
  EXPECT_TRUE(
      cap.contains("File \"/w/app.py\", line 1, col 0 until line 1, col 7: missing full import; "
                   "eagerly importing pkg.sub"));

  // A language session that forgets to bind the child.
  lang.child_lookup = [&](ModuleRef, std::string_view) -> ModuleResult { return ModuleRef::file(child); };
  // Uses a new name because `sub` is bound in `pkg` by now and would be found without asking the
  // session.
  auto unbound = m->scope.resolve_attr(attr_expr(name_expr("pkg"), "other"), ctx);
  ASSERT_FALSE(unbound);
  EXPECT_TRUE(unbound.error().to_string().ends_with("Child module late resolved but not bound to parent: pkg.other"));

  // A name a source module binds nowhere in its text is the module's symbol
  // of names bound under computed names; modules allowing dynamic
  // attributes log it at debug level only.
  lang.child_lookup = nullptr;
  // Not Broken: the result is an alias of the symbol that `dynamic_names` creates in `pkg`, not in
  // the module doing the reading.
  auto unknown = m->scope.resolve_attr(attr_expr(name_expr("pkg"), "gone"), ctx);
  ASSERT_TRUE(unknown && *unknown);
  EXPECT_EQ((*unknown)->to_string(), "pkg.<dynamic>");
  pkg->core->allow_dyn_attrs = true;
  // Starts after the lookup of `gone`, which does log an error as dynamic attributes were not yet
  // allowed then.
  log::Capture errors(log::ERROR);
  auto dyn = m->scope.resolve_attr(attr_expr(name_expr("pkg"), "dyn"), ctx);
  ASSERT_TRUE(dyn && *dyn);
  EXPECT_EQ((*dyn)->to_string(), "pkg.<dynamic>");
  EXPECT_EQ(pkg->scope.defs.get(DYNAMIC_NAMES) != nullptr, true);
  EXPECT_TRUE(errors.messages().empty());
}

TEST_F(ScopeTest, ImmutableExpressions) {
  FileModule* m = fx.file("app", "");
  bind(m->scope, "N", SymbolBinding::value(true));
  bind(m->scope, "L", SymbolBinding::value(false));
  const Expr num = expr(K::Number);
  const Expr str = expr(K::Str);
  // `what` is printed when a case fails, as the loop below gives no other hint which one it was.
  struct Case {
    std::string_view what;
    Expr e;
    bool immutable;
  };
  // The two conditionals differ only in where the mutable part sits: as the test it is ignored, as
  // the else branch it makes the whole expression mutable. `N` and `L` are the immutable and the
  // mutable name bound above.
  const std::vector<Case> cases = {
      {"tuple holding a list", expr(K::Tuple, {num, expr(K::Other)}), true},
      {"negated number", expr(K::UnaryOp, {num}), true},
      {"sum of strings", expr(K::BinOp, {str, str}), true},
      {"conditional of numbers", expr(K::IfExp, {num, expr(K::Other), num}), true},
      {"conditional with a list", expr(K::IfExp, {num, num, expr(K::Other)}), false},
      {"comparison", expr(K::Compare, {num, num, str}), true},
      {"boolean op with name", expr(K::BoolOp, {name_expr("N"), name_expr("L")}), false},
      {"immutable name", name_expr("N"), true},
      {"builtin", name_expr("len"), true},
      {"list / call / subscript", expr(K::Other), false},
      {"lambda", expr(K::Lambda), true},
      {"unresolvable attribute base", attr_expr(expr(K::Other), "x"), false},
  };
  for (const auto& c : cases) {
    auto r = m->scope.is_immutable_expr(c.e, ctx);
    ASSERT_OK(r) << c.what;
    EXPECT_EQ(*r, c.immutable) << c.what;
  }
}

TEST_F(ScopeTest, ImmutabilityStopsAtTheFirstMutablePart) {
  // Twenty characters, so that `unknown` at offset 4, which ends at 11, has a valid position for
  // its warning.
  FileModule* m = fx.file("app", std::string(20, '#'));
  bind(m->scope, "L", SymbolBinding::value(false));
  log::Capture cap(log::WARNING);
  // Left to right: the unknown name after a mutable operand is never looked up.
  auto r = m->scope.is_immutable_expr(expr(K::BinOp, {name_expr("L"), name_expr("unknown", 4)}), ctx);
  ASSERT_OK(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(cap.messages().empty());
  // With the operands swapped the unknown name comes first: it is looked up, logged and found
  // Broken, and the result is mutable before `L` is reached.
  auto r2 = m->scope.is_immutable_expr(expr(K::BinOp, {name_expr("unknown", 4), name_expr("L")}), ctx);
  ASSERT_OK(r2);
  EXPECT_FALSE(*r2);
  EXPECT_EQ(cap.messages().size(), 1u);

  // A long operator chain, nested as the parser nests 1 + 1 + ... + 1.
  Expr chain = expr(K::Number);
  for (int i = 0; i < 5000; ++i) {
    // Wraps the chain so far as the left operand, giving 5000 nested levels. A check that called
    // itself once per level would need as many stack frames.
    Expr next = expr(K::BinOp);
    next.operands.push_back(std::move(chain));
    next.operands.push_back(expr(K::Number));
    chain = std::move(next);
  }
  auto long_chain = m->scope.is_immutable_expr(chain, ctx);
  ASSERT_OK(long_chain);
  // All the leaves are numbers, so there is no early stop and the walk has to go through the whole
  // tree.
  EXPECT_TRUE(*long_chain);
}

TEST_F(ScopeTest, ResolveChildSearchesDepthFirst) {
  FileModule* m = fx.file("app", "");
  Scope a = Scope::nested(*fx.arena, &m->scope, "A", &m->core->inner->symtable);
  Scope b = Scope::nested(*fx.arena, &a, "B", &m->core->inner->symtable);
  // `Scope::nested` sets only the parent link, so the downward links that `resolve_child` follows
  // are added by hand.
  m->scope.children.push(&a);
  a.children.push(&b);
  Symbol* deep = bind(b, "deep", SymbolBinding::value(true));
  // Found two levels down, from the module through `A` into `B`, although neither of the outer two
  // binds the name.
  EXPECT_EQ(m->scope.resolve_child("deep"), deep);
  EXPECT_EQ(m->scope.resolve_child("nothing"), nullptr);
}

TEST_F(ScopeTest, AliasCycleIsMutable) {
  FileModule* m = fx.file("app", "");
  Symbol* a = bind(m->scope, "a", SymbolBinding::value(true));
  Symbol* b = bind(m->scope, "b", SymbolBinding::alias(a));
  // Closes the loop by writing the binding directly, without `bind_sym`. Asking about an alias of
  // `a` then visits a, b and a again, and the second visit to `a` ends the walk with false.
  a->binding = SymbolBinding::alias(b);
  EXPECT_FALSE(SymbolBinding::alias(a).is_immutable());
}

}  // namespace
}  // namespace quon::live
