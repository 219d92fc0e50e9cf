// The recursive-descent parser behind `Parser` (internal to py_ast).
//
// It reads the token stream of "py/ast/tokenizer.hpp" and follows the
// interpreter's PEG grammar rule by rule; where the grammar needs to look
// further ahead (a `match` statement against an expression statement, a
// parenthesized with-item list against a parenthesized expression) it tries
// one reading and backs up. A syntax error is thrown as `SyntaxFail` and
// caught by `Parser::parse_module`; nothing else throws.
//
// Ranges follow the interpreter: a node starts at its first token and ends
// at the end of the last token its rule consumed (parentheses around an
// operand included, those around the node itself not). Operator chains and
// prefix operators are built in loops; the recursion that input can drive
// (nested brackets, lambdas, conditional expressions) is bounded by
// `MAX_EXPR_DEPTH`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "py/ast/ast.hpp"
#include "py/ast/tokenizer.hpp"

namespace quon::py::ast::detail {

struct SyntaxFail {
  Range range;
  std::string message;
};

inline constexpr int MAX_EXPR_DEPTH = 1000;

/// A stack of values under construction: a rule pushes its items, then moves
/// the ones above its mark into the arena. Nested rules share it.
template <class T>
class Scratch {
 public:
  size_t mark() const { return v_.size(); }
  void push(const T& x) { v_.push_back(x); }
  size_t size_from(size_t mark) const { return v_.size() - mark; }
  T& at(size_t i) { return v_[i]; }
  List<T> take(Arena& arena, size_t mark) {
    const size_t n = v_.size() - mark;
    if (n == 0) return {};
    std::span<T> out = arena.array<T>(n);
    std::copy(v_.begin() + static_cast<std::ptrdiff_t>(mark), v_.end(), out.begin());
    v_.resize(mark);
    return {out.data(), n};
  }
  void drop(size_t mark) { v_.resize(mark); }

 private:
  std::vector<T> v_;
};

/// Reusable buffers of one `Parser`.
struct Buffers {
  std::vector<Token> tokens;
  Scratch<Expr*> exprs;
  Scratch<Stmt*> stmts;
  Scratch<Keyword> keywords;
  Scratch<DictItem> items;
  Scratch<Comprehension> comps;
  Scratch<StrPart> parts;
  Scratch<FStringElement> elements;
  Scratch<Arg> args;
  Scratch<Alias> aliases;
  Scratch<Identifier> idents;
  Scratch<WithItem> withitems;
  Scratch<ExceptHandler> handlers;
  Scratch<MatchCase> cases;
  Scratch<Pattern*> patterns;
  Scratch<CmpOp> cmpops;
  Scratch<TypeParam> tparams;
  std::string text;

  /// Drops what a failed parse left on the stacks.
  void reset() {
    exprs.drop(0), stmts.drop(0), keywords.drop(0), items.drop(0), comps.drop(0), parts.drop(0);
    elements.drop(0), args.drop(0), aliases.drop(0), idents.drop(0), withitems.drop(0), handlers.drop(0);
    cases.drop(0), patterns.drop(0), cmpops.drop(0), tparams.drop(0);
  }
};

class Impl {
 public:
  Impl(std::string_view src, Version v, Arena& arena, Buffers& buf)
      : src_(src), v_(v), arena_(arena), b_(buf), toks_(buf.tokens.data()) {}

  const Module* module();

 private:
  // ---------------------------------------------------------------- tokens
  const Token& tok() const { return toks_[i_]; }
  const Token& peek(size_t k = 1) const {
    size_t j = i_ + k;
    return j < b_.tokens.size() ? toks_[j] : b_.tokens.back();
  }
  bool at(Op o) const { return tok().kind == Tok::Op && tok().code == static_cast<uint8_t>(o); }
  bool at(Kw k) const { return tok().kind == Tok::Name && tok().code == static_cast<uint8_t>(k); }
  bool at(Tok k) const { return tok().kind == k; }
  static bool is(const Token& t, Op o) { return t.kind == Tok::Op && t.code == static_cast<uint8_t>(o); }
  static bool is(const Token& t, Kw k) { return t.kind == Tok::Name && t.code == static_cast<uint8_t>(k); }
  /// A name that is not a reserved keyword (soft keywords are names).
  bool at_name() const { return tok().kind == Tok::Name && !is_hard_keyword(tok().kw()); }
  void advance() {
    const Token& t = toks_[i_];
    if (t.kind != Tok::Newline && t.kind != Tok::Indent && t.kind != Tok::Dedent && t.kind != Tok::EndMarker)
      prev_end_ = t.end;
    if (t.kind != Tok::EndMarker) ++i_;
  }
  bool accept(Op o) {
    if (!at(o)) return false;
    advance();
    return true;
  }
  bool accept(Kw k) {
    if (!at(k)) return false;
    advance();
    return true;
  }
  void expect(Op o, const char* what);
  void expect(Kw k, const char* what);
  Range from(uint32_t start) const { return Range{start, prev_end_}; }
  std::string_view text(Range r) const { return src_.substr(r.start, r.end - r.start); }
  std::string_view text(const Token& t) const { return src_.substr(t.start, t.end - t.start); }
  uint32_t line_of(uint32_t offset) const;

  [[noreturn]] void fail(Range r, std::string message) const;
  [[noreturn]] void fail_here(std::string message) const;
  [[noreturn]] void invalid() const;

  template <class T>
  T* mk(Range r) {
    T* n = arena_.make<T>();
    n->kind = T::KIND;
    n->range = r;
    return n;
  }

  Identifier ident();
  std::string_view ident_text(const Token& t);
  std::string_view nfkc(std::string_view t, Range r);

  // ---------------------------------------------------------------- statements
  void statement();
  void simple_stmts();
  Stmt* simple_stmt();
  Stmt* simple_stmt_or_legacy();
  Stmt* expr_or_assign();
  List<Stmt*> block(const char* what, uint32_t keyword_start);
  Stmt* if_stmt();
  Stmt* while_stmt();
  Stmt* for_stmt(uint32_t start, bool is_async);
  Stmt* with_stmt(uint32_t start, bool is_async);
  bool with_items_parenthesized();
  void with_item();
  Stmt* try_stmt();
  Stmt* function_def(uint32_t start, size_t decorators_mark, uint32_t keyword_start, bool is_async);
  Stmt* class_def(uint32_t start, size_t decorators_mark);
  Stmt* decorated();
  Stmt* import_stmt();
  Stmt* from_stmt();
  std::string_view dotted_name();
  Stmt* global_stmt(bool nonlocal);
  Stmt* type_alias();
  List<TypeParam> type_params();
  bool try_match_stmt();
  const Arguments* parameters(bool lambda);

  // ---------------------------------------------------------------- expressions
  bool starts_expression(const Token& t) const;
  Expr* star_expressions();
  Expr* star_expression();
  Expr* star_named_expression();
  Expr* starred_operand();
  Expr* named_expression();
  Expr* expression();
  Expr* expression_body();
  Expr* disjunction();
  Expr* conjunction();
  Expr* bool_chain(Kw kw);
  Expr* inversion();
  Expr* comparison();
  Expr* binary(int min_prec);
  Expr* factor();
  Expr* power_operand();
  Expr* primary();
  Expr* atom();
  Expr* paren_atom();
  Expr* list_atom();
  Expr* brace_atom();
  Expr* lambda();
  Expr* yield_expr();
  Expr* slices();
  Expr* slice();
  void call_args(size_t args_mark, size_t kw_mark, uint32_t lpar_start, bool allow_genexp);
  List<Comprehension> generators();
  Expr* star_targets();
  Expr* star_target();
  Expr* number(const Token& t);
  Expr* strings();
  void string_part(const Token& t);
  void fstring_part();
  FStringElement interpolation();
  void fstring_literal(const Token& t, bool raw);
  std::string_view decode(Range r, bool raw, bool bytes, bool fstring);
  std::string_view debug_text(Range r);

  // targets
  void check_store(Expr* e, bool del);
  static const char* describe(const Expr* e);

  // ---------------------------------------------------------------- patterns
  Stmt* match_body(uint32_t start, Expr* subject);
  Pattern* patterns();
  Pattern* pattern();
  Pattern* maybe_star_pattern();
  Pattern* or_pattern();
  Pattern* closed_pattern();
  Expr* literal_expr(bool allow_strings);
  Expr* signed_number();
  Expr* name_or_attr();
  Pattern* class_pattern(uint32_t start, Expr* cls);
  Pattern* mapping_pattern();
  Pattern* sequence_pattern(Op close, uint32_t start);

  struct DepthGuard {
    explicit DepthGuard(Impl& p) : p_(p) {
      if (++p_.depth_ > MAX_EXPR_DEPTH) {
        p_.fail_here("too many nested expressions: the parser's depth limit is reached");
      }
    }
    ~DepthGuard() { --p_.depth_; }
    Impl& p_;
  };

  std::string_view src_;
  Version v_;
  Arena& arena_;
  Buffers& b_;
  const Token* toks_;
  size_t i_ = 0;
  uint32_t prev_end_ = 0;
  int depth_ = 0;
  bool fstring_raw_ = false;  // the innermost f-string being read is raw
};

}  // namespace quon::py::ast::detail
