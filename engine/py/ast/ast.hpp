// The typed Python syntax tree.
//
// Node kinds carry the names of Python's own `ast` module; every node has the
// byte range of its source text (the same extent CPython gives it, converted
// from line/column to byte offsets). Beyond what CPython's tree keeps, this one
// keeps what a canonical rendering of the source needs:
//   - literals are told apart by kind (`StringLit`, `BytesLit`, `IntLit`,
//     `FloatLit`, `ComplexLit`, `BoolLit`, `NoneLit`, `EllipsisLit`) instead of
//     one `Constant`;
//   - implicitly concatenated strings keep their parts (`StrPart`), in source
//     order, each with its prefix and decoded value; an f-string (`JoinedStr`)
//     keeps plain parts and f-string parts, and an f-string part keeps its
//     elements: literal text, and interpolations with their conversion, format
//     spec and the self-documenting `=`;
//   - `elif` is an `If` marked `is_elif` inside the `orelse` of its parent;
//   - `class A():` has `has_parens` set, `class A:` not;
//   - `global` and `nonlocal` keep a range per name; comprehension clauses,
//     dict items, keywords, aliases, with-items, handlers and match cases have
//     their own ranges;
//   - every expression counts the explicit parentheses around it (`parens`);
//     a boolean chain is flattened as CPython does (`a and b and c` is one
//     `BoolOp`, `(a and b) and c` two).
// CPython's expression contexts (Load/Store/Del) are not kept: the statement
// that holds an expression says how it is used.
//
// The tree lives in an arena owned by `Tree`; nodes are plain structs that
// point at each other and at text inside the arena, valid as long as the
// `Tree`. Text is UTF-8; a string literal's lone surrogates (from escapes such
// as "\ud800") are kept as their 3-byte generalised UTF-8 form. Identifiers
// are NFKC-normalised as the interpreter does.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quon::py::ast {

/// Byte offsets [start, end) into the parsed source.
struct Range {
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

/// A name written in the source, with its own range.
struct Identifier {
  std::string_view id;
  Range range;
};

template <class T>
using List = std::span<T const>;

struct Expr;
struct Stmt;
struct Pattern;

// ---------------------------------------------------------------- operators

enum class BoolOpKind : uint8_t { And, Or };
enum class Operator : uint8_t {
  Add,
  Sub,
  Mult,
  MatMult,
  Div,
  Mod,
  Pow,
  LShift,
  RShift,
  BitOr,
  BitXor,
  BitAnd,
  FloorDiv
};
enum class UnaryOpKind : uint8_t { Invert, Not, UAdd, USub };
enum class CmpOp : uint8_t { Eq, NotEq, Lt, LtE, Gt, GtE, Is, IsNot, In, NotIn };

std::string_view name(BoolOpKind op);
std::string_view name(Operator op);
std::string_view name(UnaryOpKind op);
std::string_view name(CmpOp op);

// ---------------------------------------------------------------- expressions

enum class ExprKind : uint8_t {
  BoolOp,
  NamedExpr,
  BinOp,
  UnaryOp,
  Lambda,
  IfExp,
  Dict,
  Set,
  ListComp,
  SetComp,
  DictComp,
  GeneratorExp,
  Await,
  Yield,
  YieldFrom,
  Compare,
  Call,
  JoinedStr,
  StringLit,
  BytesLit,
  IntLit,
  FloatLit,
  ComplexLit,
  BoolLit,
  NoneLit,
  EllipsisLit,
  Attribute,
  Subscript,
  Starred,
  Name,
  List,
  Tuple,
  Slice,
};
std::string_view name(ExprKind kind);

struct Expr {
  ExprKind kind;
  /// Explicit parentheses written around the expression (not counted in `range`,
  /// except for the brackets that belong to a tuple or generator expression).
  uint8_t parens = 0;
  Range range;

  template <class T>
  const T* as() const {
    return kind == T::KIND ? static_cast<const T*>(this) : nullptr;
  }
};

template <ExprKind K>
struct ExprOf : Expr {
  static constexpr ExprKind KIND = K;
};

struct Arguments;
struct Comprehension;

struct BoolOp : ExprOf<ExprKind::BoolOp> {
  BoolOpKind op;
  List<Expr*> values;
};
struct NamedExpr : ExprOf<ExprKind::NamedExpr> {
  Expr* target;
  Expr* value;
};
struct BinOp : ExprOf<ExprKind::BinOp> {
  Expr* left;
  Operator op;
  Expr* right;
};
struct UnaryOp : ExprOf<ExprKind::UnaryOp> {
  UnaryOpKind op;
  Expr* operand;
};
struct Lambda : ExprOf<ExprKind::Lambda> {
  const Arguments* args;
  Expr* body;
};
struct IfExp : ExprOf<ExprKind::IfExp> {
  Expr* test;
  Expr* body;
  Expr* orelse;
};

/// One item of a dict display: `key: value`, or `**value` (key null).
struct DictItem {
  Expr* key;
  Expr* value;
  Range range;
};
struct Dict : ExprOf<ExprKind::Dict> {
  List<DictItem> items;
};
struct Set : ExprOf<ExprKind::Set> {
  List<Expr*> elts;
};

/// One `for ... in ... if ...` clause; the range runs from `async`/`for` to
/// the end of its last condition.
struct Comprehension {
  Expr* target;
  Expr* iter;
  List<Expr*> ifs;
  bool is_async;
  Range range;
};
struct ListComp : ExprOf<ExprKind::ListComp> {
  Expr* elt;
  List<Comprehension> generators;
};
struct SetComp : ExprOf<ExprKind::SetComp> {
  Expr* elt;
  List<Comprehension> generators;
};
struct DictComp : ExprOf<ExprKind::DictComp> {
  Expr* key;
  Expr* value;
  List<Comprehension> generators;
};
struct GeneratorExp : ExprOf<ExprKind::GeneratorExp> {
  Expr* elt;
  List<Comprehension> generators;
};

struct Await : ExprOf<ExprKind::Await> {
  Expr* value;
};
struct Yield : ExprOf<ExprKind::Yield> {
  Expr* value; /* may be null */
};
struct YieldFrom : ExprOf<ExprKind::YieldFrom> {
  Expr* value;
};
struct Compare : ExprOf<ExprKind::Compare> {
  Expr* left;
  List<CmpOp> ops;
  List<Expr*> comparators;
};

/// A keyword argument `name=value`, or `**value` (name empty).
struct Keyword {
  Identifier arg;
  Expr* value;
  Range range;
  bool has_name() const { return !arg.id.empty(); }
};
struct Call : ExprOf<ExprKind::Call> {
  Expr* func;
  List<Expr*> args;
  List<Keyword> keywords;
};

/// One element of an f-string part: literal text, or an interpolation.
struct FStringElement {
  enum class Kind : uint8_t { Literal, Interpolation };
  Kind kind;
  Range range;
  /// Literal: the decoded text ("{{" already "{").
  std::string_view text;
  /// Interpolation: the expression, its conversion ('r', 's', 'a' or 0), its
  /// format spec (elements; `has_format_spec` even when empty), and
  /// for a self-documenting `{x = }` the source text from after "{" up to and
  /// including "=" with its spaces (`debug_text`, empty otherwise).
  Expr* value = nullptr;
  char conversion = 0;
  bool has_format_spec = false;
  List<FStringElement> format_spec;
  std::string_view debug_text;
};

/// One part of an implicitly concatenated string literal.
struct StrPart {
  Range range;
  bool is_fstring = false;
  bool is_raw = false;
  bool is_bytes = false;
  bool has_u_prefix = false;
  bool is_triple = false;
  /// Plain part: the decoded value (bytes for a bytes part).
  std::string_view value;
  /// f-string part: its elements.
  List<FStringElement> elements;
};

/// A string literal without f-string parts; `value` is the concatenation.
struct StringLit : ExprOf<ExprKind::StringLit> {
  List<StrPart> parts;
  std::string_view value;
  bool has_u_prefix() const { return !parts.empty() && parts[0].has_u_prefix; }
};
/// A string literal with at least one f-string part.
struct JoinedStr : ExprOf<ExprKind::JoinedStr> {
  List<StrPart> parts;
};
struct BytesLit : ExprOf<ExprKind::BytesLit> {
  List<StrPart> parts;
  std::string_view value;
};

/// An integer of any size: `small` when it fits 64 bits, else `digits` holds
/// its decimal digits, or past 4300 of them its hexadecimal digits after "0x".
struct IntValue {
  bool big = false;
  uint64_t small = 0;
  std::string_view digits;
  std::string to_string() const { return big ? std::string(digits) : std::to_string(small); }
};
struct IntLit : ExprOf<ExprKind::IntLit> {
  IntValue value;
};
struct FloatLit : ExprOf<ExprKind::FloatLit> {
  double value;
};
/// An imaginary literal such as `2j` (its real part is 0).
struct ComplexLit : ExprOf<ExprKind::ComplexLit> {
  double imag;
};
struct BoolLit : ExprOf<ExprKind::BoolLit> {
  bool value;
};
struct NoneLit : ExprOf<ExprKind::NoneLit> {};
struct EllipsisLit : ExprOf<ExprKind::EllipsisLit> {};

struct Attribute : ExprOf<ExprKind::Attribute> {
  Expr* value;
  Identifier attr;
};
struct Subscript : ExprOf<ExprKind::Subscript> {
  Expr* value;
  Expr* slice;
};
struct Starred : ExprOf<ExprKind::Starred> {
  Expr* value;
};
struct Name : ExprOf<ExprKind::Name> {
  std::string_view id;
};
struct ListExpr : ExprOf<ExprKind::List> {
  List<Expr*> elts;
};
struct Tuple : ExprOf<ExprKind::Tuple> {
  List<Expr*> elts;
};
struct Slice : ExprOf<ExprKind::Slice> {
  Expr* lower;
  Expr* upper;
  Expr* step; /* each may be null */
};

// ---------------------------------------------------------------- parameters

/// One parameter: its name, annotation and default (both may be null). The
/// range covers name and annotation, as CPython's `arg`.
struct Arg {
  Identifier arg;
  Expr* annotation;
  Expr* default_value;
  Range range;
};

struct Arguments {
  List<Arg> posonlyargs;
  List<Arg> args;
  const Arg* vararg = nullptr;
  List<Arg> kwonlyargs;
  const Arg* kwarg = nullptr;
  bool empty() const { return posonlyargs.empty() && args.empty() && !vararg && kwonlyargs.empty() && !kwarg; }
};

/// A type parameter of `def f[T]`, `class C[T]` or `type X[T]`.
struct TypeParam {
  enum class Kind : uint8_t { TypeVar, ParamSpec, TypeVarTuple };
  Kind kind;
  Identifier name;
  Expr* bound;  // TypeVar only; may be null
  Range range;
  /// `T = int` (3.13); may be null.
  Expr* default_value = nullptr;
};

// ---------------------------------------------------------------- patterns

enum class PatternKind : uint8_t {
  MatchValue,
  MatchSingleton,
  MatchSequence,
  MatchMapping,
  MatchClass,
  MatchStar,
  MatchAs,
  MatchOr
};
std::string_view name(PatternKind kind);

struct Pattern {
  PatternKind kind;
  Range range;
  template <class T>
  const T* as() const {
    return kind == T::KIND ? static_cast<const T*>(this) : nullptr;
  }
};
template <PatternKind K>
struct PatternOf : Pattern {
  static constexpr PatternKind KIND = K;
};

struct MatchValue : PatternOf<PatternKind::MatchValue> {
  Expr* value;
};
/// `None`, `True` or `False`: `value` is the literal.
struct MatchSingleton : PatternOf<PatternKind::MatchSingleton> {
  Expr* value;
};
struct MatchSequence : PatternOf<PatternKind::MatchSequence> {
  List<Pattern*> patterns;
};
struct MatchMapping : PatternOf<PatternKind::MatchMapping> {
  List<Expr*> keys;
  List<Pattern*> patterns;
  Identifier rest; /* id empty when absent */
};
struct MatchClass : PatternOf<PatternKind::MatchClass> {
  Expr* cls;
  List<Pattern*> patterns;
  List<Identifier> kwd_attrs;
  List<Pattern*> kwd_patterns;
};
struct MatchStar : PatternOf<PatternKind::MatchStar> {
  Identifier name; /* id empty for `*_` */
};
struct MatchAs : PatternOf<PatternKind::MatchAs> {
  Pattern* pattern; /* may be null */
  Identifier name;  /* id empty for `_` */
};
struct MatchOr : PatternOf<PatternKind::MatchOr> {
  List<Pattern*> patterns;
};

// ---------------------------------------------------------------- statements

enum class StmtKind : uint8_t {
  FunctionDef,
  ClassDef,
  Return,
  Delete,
  Assign,
  TypeAlias,
  AugAssign,
  AnnAssign,
  For,
  While,
  If,
  With,
  Match,
  Raise,
  Try,
  Assert,
  Import,
  ImportFrom,
  Global,
  Nonlocal,
  Expr,
  Pass,
  Break,
  Continue,
};
std::string_view name(StmtKind kind);

struct Stmt {
  StmtKind kind;
  Range range;
  template <class T>
  const T* as() const {
    return kind == T::KIND ? static_cast<const T*>(this) : nullptr;
  }
};
template <StmtKind K>
struct StmtOf : Stmt {
  static constexpr StmtKind KIND = K;
};

/// `def` or `async def`. `range` starts at the first decorator (the whole
/// statement as written); `keyword_start` is where `def`/`async` begins, which
/// is where CPython's range starts.
struct FunctionDef : StmtOf<StmtKind::FunctionDef> {
  Identifier name;
  List<TypeParam> type_params;
  const Arguments* args;
  List<Stmt*> body;
  List<Expr*> decorator_list;
  Expr* returns;
  bool is_async;
  uint32_t keyword_start;
};
/// `class`; `has_parens` tells `class A():` from `class A:`. Ranges as for
/// `FunctionDef`.
struct ClassDef : StmtOf<StmtKind::ClassDef> {
  Identifier name;
  List<TypeParam> type_params;
  List<Expr*> bases;
  List<Keyword> keywords;
  List<Stmt*> body;
  List<Expr*> decorator_list;
  bool has_parens;
  uint32_t keyword_start;
};
struct Return : StmtOf<StmtKind::Return> {
  Expr* value;
};
struct Delete : StmtOf<StmtKind::Delete> {
  List<Expr*> targets;
};
struct Assign : StmtOf<StmtKind::Assign> {
  List<Expr*> targets;
  Expr* value;
};
struct TypeAlias : StmtOf<StmtKind::TypeAlias> {
  Expr* name;
  List<TypeParam> type_params;
  Expr* value;
};
struct AugAssign : StmtOf<StmtKind::AugAssign> {
  Expr* target;
  Operator op;
  Expr* value;
};
/// `simple` as CPython: the target is a plain name without parentheses.
struct AnnAssign : StmtOf<StmtKind::AnnAssign> {
  Expr* target;
  Expr* annotation;
  Expr* value;
  bool simple;
};
struct For : StmtOf<StmtKind::For> {
  Expr* target;
  Expr* iter;
  List<Stmt*> body;
  List<Stmt*> orelse;
  bool is_async;
};
struct While : StmtOf<StmtKind::While> {
  Expr* test;
  List<Stmt*> body;
  List<Stmt*> orelse;
};
/// An `elif` clause is an `If` with `is_elif` set, alone in its parent's
/// `orelse`; its range starts at `elif`. An `else:` block holding an `if`
/// statement has that `If` with `is_elif` clear.
struct If : StmtOf<StmtKind::If> {
  Expr* test;
  List<Stmt*> body;
  List<Stmt*> orelse;
  bool is_elif;
};
struct WithItem {
  Expr* context_expr;
  Expr* optional_vars;
  Range range;
};
struct With : StmtOf<StmtKind::With> {
  List<WithItem> items;
  List<Stmt*> body;
  bool is_async;
};
struct MatchCase {
  Pattern* pattern;
  Expr* guard;
  List<Stmt*> body;
  Range range;
};
struct Match : StmtOf<StmtKind::Match> {
  Expr* subject;
  List<MatchCase> cases;
};
struct Raise : StmtOf<StmtKind::Raise> {
  Expr* exc;
  Expr* cause;
};
/// One `except` clause; `name` empty when there is no `as`.
struct ExceptHandler {
  Expr* type;
  Identifier name;
  List<Stmt*> body;
  Range range;
};
/// `try`; `is_star` for `except*` handlers (CPython's `TryStar`).
struct Try : StmtOf<StmtKind::Try> {
  List<Stmt*> body;
  List<ExceptHandler> handlers;
  List<Stmt*> orelse;
  List<Stmt*> finalbody;
  bool is_star;
};
struct Assert : StmtOf<StmtKind::Assert> {
  Expr* test;
  Expr* msg;
};
/// `name` is the dotted name as text ("a.b"), `asname` empty without `as`.
struct Alias {
  std::string_view name;
  Identifier asname;
  Range range;
};
struct Import : StmtOf<StmtKind::Import> {
  List<Alias> names;
};
/// `module` empty for `from . import x`; a star import has one alias "*".
struct ImportFrom : StmtOf<StmtKind::ImportFrom> {
  std::string_view module;
  List<Alias> names;
  uint32_t level;
};
struct Global : StmtOf<StmtKind::Global> {
  List<Identifier> names;
};
struct Nonlocal : StmtOf<StmtKind::Nonlocal> {
  List<Identifier> names;
};
/// An expression statement (CPython's `Expr`).
struct ExprStmt : StmtOf<StmtKind::Expr> {
  Expr* value;
};
struct Pass : StmtOf<StmtKind::Pass> {};
struct Break : StmtOf<StmtKind::Break> {};
struct Continue : StmtOf<StmtKind::Continue> {};

struct Module {
  List<Stmt*> body;
};

// ---------------------------------------------------------------- ownership

/// Bump allocator for the nodes and texts of one tree. Everything placed in it
/// is trivially destructible.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  Arena(Arena&&) = default;
  Arena& operator=(Arena&&) = default;

  void* allocate(size_t size, size_t align);
  template <class T, class... A>
  T* make(A&&... args) {
    static_assert(std::is_trivially_destructible_v<T>);
    return new (allocate(sizeof(T), alignof(T))) T{std::forward<A>(args)...};
  }
  template <class T>
  std::span<T> array(size_t n) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (n == 0) return {};
    T* p = static_cast<T*>(allocate(sizeof(T) * n, alignof(T)));
    for (size_t i = 0; i < n; ++i) new (p + i) T{};
    return {p, n};
  }
  std::string_view copy(std::string_view text);
  size_t bytes_used() const { return used_; }

 private:
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* cur_ = nullptr;
  size_t left_ = 0;
  size_t next_block_ = 16 * 1024;
  size_t used_ = 0;
};

/// A parsed module: the source it was parsed from and its nodes, owned together.
class Tree {
 public:
  Tree(std::unique_ptr<Arena> arena, std::string_view source, const Module* module)
      : arena_(std::move(arena)), source_(source), module_(module) {}
  const Module& module() const { return *module_; }
  /// The source text (a copy owned by the tree).
  std::string_view source() const { return source_; }
  std::string_view text(Range r) const { return source_.substr(r.start, r.end - r.start); }
  const Arena& arena() const { return *arena_; }

 private:
  std::unique_ptr<Arena> arena_;
  std::string_view source_;
  const Module* module_;
};

}  // namespace quon::py::ast
