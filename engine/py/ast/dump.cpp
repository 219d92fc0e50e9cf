/*
 * Writes a syntax tree as indented text or as compact JSON. Both dumps share one traversal: Walker
 * visits the nodes in a fixed field order and reports them as events to a Sink, and the sink alone
 * decides on commas, quotes, line breaks and indentation. The events must nest: each `open` needs
 * its `close`, each `begin_list` its `end_list`, and each `key` is followed by exactly one value.
 * Long operator and `elif` chains are walked in loops, so their length does not use up the call
 * stack.
 */
#include "py/ast/dump.hpp"

#include <fmt/format.h>

namespace quon::py::ast {
namespace {

/// Receives the tree as nested nodes, fields and scalars.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void open(std::string_view kind, Range r) = 0;
  virtual void close() = 0;
  // Names the field whose value comes next. Both sinks remember that a key is waiting until a
  // scalar, node or list uses it up.
  virtual void key(std::string_view name) = 0;
  virtual void begin_list() = 0;
  virtual void end_list() = 0;
  virtual void null() = 0;
  virtual void text(std::string_view s) = 0;
  // Separate from `text` because the content need not be UTF-8: the sinks write it byte by byte
  // instead of decoding it.
  virtual void bytes(std::string_view s) = 0;
  virtual void raw(std::string_view s) = 0;  // a number or boolean, as written
};

void append_json_escaped_cp(std::string& out, uint32_t cp) {
  if (cp == '"')
    out += "\\\"";
  else if (cp == '\\')
    out += "\\\\";
  else if (cp >= 0x20 && cp < 0x7F)
    out.push_back(static_cast<char>(cp));
  else if (cp < 0x10000)
    out += fmt::format("\\u{:04x}", cp);
  else {
    cp -= 0x10000;
    out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
  }
}

// Builds one JSON value without whitespace. A node becomes an object with its kind under "_" and
// its range under "r", followed by its fields, as in {"_":"Pass","r":[0,4]}.
class JsonSink final : public Sink {
 public:
  std::string out;
  void open(std::string_view kind, Range r) override {
    sep();
    out += fmt::format("{{\"_\":\"{}\",\"r\":[{},{}]", kind, r.start, r.end);
    // The object already has two members, so it does not count as empty. The entry also keeps the
    // pop in `close` balanced and leaves the state of an enclosing list untouched.
    first_.push_back(false);
  }
  void close() override {
    out += '}';
    first_.pop_back();
  }
  void key(std::string_view name) override {
    // The comma is unconditional because `open` has already written "_" and "r". The name goes in
    // unescaped, so it must be a plain identifier, as the literals passed by Walker are.
    out += ",\"";
    out += name;
    out += "\":";
    pending_key_ = true;
  }
  void begin_list() override {
    sep();
    out += '[';
    first_.push_back(true);
  }
  void end_list() override {
    out += ']';
    first_.pop_back();
  }
  void null() override { sep(), out += "null"; }
  void text(std::string_view s) override { sep(), out += json_quote(s); }
  void bytes(std::string_view s) override {
    sep();
    out += '"';
    for (unsigned char c : s) append_json_escaped_cp(out, c);
    out += '"';
  }
  void raw(std::string_view s) override { sep(), out += s; }

 private:
  // Runs before every value. A value after a key needs no comma, since `key` wrote it; a list item
  // needs one unless it is the first; the root value, with nothing open, gets none.
  void sep() {
    if (pending_key_) {
      pending_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out += ',';
      first_.back() = false;
    }
  }
  // One entry per open object or list, innermost last: true while a list still has no items.
  std::vector<bool> first_;
  bool pending_key_ = false;
};

// Writes one line per node, field or list scalar, with nesting shown by indentation. A scalar
// field stays on the line of its key; a node or list as a field's value goes on the lines below
// it.
class TextSink final : public Sink {
 public:
  std::string out;
  void open(std::string_view kind, Range r) override {
    // Read before `line()`, which clears `inline_`. A field's node stands one level below its key
    // and its own fields one level further, hence 2. For example, a key at level 3 puts its node
    // at level 4 and that node's keys at level 5.
    const int add = inline_ ? 2 : 1;  // a field's node sits below its key
    line();
    out += fmt::format("{} [{},{})", kind, r.start, r.end);
    depth_ += add;
    // `close` must undo the same step, and by then `inline_` no longer tells which one was taken.
    adds_.push_back(add);
  }
  void close() override {
    depth_ -= adds_.back();
    adds_.pop_back();
  }
  void key(std::string_view name) override {
    line();
    out += name;
    out += ':';
    inline_ = true;
  }
  void begin_list() override {
    if (!inline_) line();
    // Clearing the flag sends each item to a line of its own, one level below the key. An empty
    // list therefore shows as the bare key with its colon.
    inline_ = false;
    ++depth_;
  }
  void end_list() override { --depth_; }
  void null() override { scalar("None"); }
  void text(std::string_view s) override { scalar(json_quote(s)); }
  void bytes(std::string_view s) override {
    std::string t = "b'";
    // The quote and the backslash are escaped too, as \x27 and \x5c, so the closing quote and the
    // escapes can't be mistaken for content.
    for (unsigned char c : s)
      t += (c >= 0x20 && c < 0x7F && c != '\'' && c != '\\') ? std::string(1, static_cast<char>(c))
                                                             : fmt::format("\\x{:02x}", c);
    scalar(t + "'");
  }
  void raw(std::string_view s) override { scalar(s); }

 private:
  void scalar(std::string_view s) {
    // Without a waiting key this is a list item, such as a comparison operator, and takes its own
    // line.
    if (!inline_)
      line();
    else
      out += ' ';
    inline_ = false;
    out += s;
  }
  void line() {
    if (inline_) {  // a node or list as a field's value: on its own line below the key
      inline_ = false;
      out += '\n';
      indent(depth_ + 1);
      return;
    }
    // The very first line gets no line break before it.
    if (!out.empty()) out += '\n';
    indent(depth_);
  }
  // Two spaces a level up to MAX_INDENT_LEVELS; deeper lines (chains of
  // operators or attributes nest as deep as the source is long) carry their
  // level as a number instead, so the text grows with the tree, not with the
  // square of its depth.
  void indent(int depth) {
    // Level 3 gives six spaces; level 41 gives eighty spaces followed by "|41| ". The trailing
    // `void()` lets the append be part of a return from a void function.
    if (depth <= MAX_INDENT_LEVELS) return out.append(static_cast<size_t>(depth) * 2, ' '), void();
    out.append(static_cast<size_t>(MAX_INDENT_LEVELS) * 2, ' ');
    out += fmt::format("|{}| ", depth);
  }
  static constexpr int MAX_INDENT_LEVELS = 40;
  int depth_ = 0;
  bool inline_ = false;
  std::vector<int> adds_;
};

// Turns the tree into sink events. Absent children are reported as null instead of being left out,
// so the fields of a kind stay the same from node to node; the exceptions are markers such as
// `parens` and `is_elif`, written only when set.
class Walker {
 public:
  explicit Walker(Sink& s) : s_(s) {}

  void module(const Module& m) {
    // Module has no range of its own, so a zero range fills the place.
    s_.open("Module", Range{0, 0});
    stmts("body", m.body);
    s_.close();
  }

 private:
  void flag(std::string_view k, bool v) { s_.key(k), s_.raw(v ? "true" : "false"); }
  void num(std::string_view k, uint64_t v) { s_.key(k), s_.raw(std::to_string(v)); }
  void str(std::string_view k, std::string_view v) { s_.key(k), s_.text(v); }
  void ident(std::string_view k, const Identifier& id) {
    s_.key(k);
    // An empty id means that the name is absent, as in an `except` clause without `as`.
    if (id.id.empty()) return s_.null();
    s_.open("Identifier", id.range);
    str("id", id.id);
    s_.close();
  }
  void range(std::string_view k, Range r) { s_.key(k), s_.raw(fmt::format("[{},{}]", r.start, r.end)); }

  void stmts(std::string_view k, List<Stmt*> body) {
    s_.key(k);
    s_.begin_list();
    for (const Stmt* st : body) stmt(*st);
    s_.end_list();
  }
  void exprs(std::string_view k, List<Expr*> list) {
    s_.key(k);
    s_.begin_list();
    for (const Expr* e : list) expr(e);
    s_.end_list();
  }
  // Writes a field holding an expression; a null `e` comes out as a null value, which is how
  // optional children are handled.
  void expr(std::string_view k, const Expr* e) {
    s_.key(k);
    expr(e);
  }
  void keywords(List<Keyword> kws) {
    s_.key("keywords");
    s_.begin_list();
    for (const Keyword& kw : kws) {
      s_.open("keyword", kw.range);
      ident("arg", kw.arg);
      expr("value", kw.value);
      s_.close();
    }
    s_.end_list();
  }
  void type_params(List<TypeParam> tps) {
    s_.key("type_params");
    s_.begin_list();
    for (const TypeParam& tp : tps) {
      // Indexed by TypeParam::Kind, so the order must match that enum.
      static constexpr std::string_view kinds[] = {"TypeVar", "ParamSpec", "TypeVarTuple"};
      s_.open(kinds[static_cast<size_t>(tp.kind)], tp.range);
      str("name", tp.name.id);
      // Only a TypeVar can have a bound, so the other two kinds have no such field at all.
      if (tp.kind == TypeParam::Kind::TypeVar) expr("bound", tp.bound);
      expr("default_value", tp.default_value);
      s_.close();
    }
    s_.end_list();
  }
  void arg(const Arg& a) {
    s_.open("arg", a.range);
    str("arg", a.arg.id);
    expr("annotation", a.annotation);
    expr("default", a.default_value);
    s_.close();
  }
  void args(std::string_view k, List<Arg> list) {
    s_.key(k);
    s_.begin_list();
    for (const Arg& a : list) arg(a);
    s_.end_list();
  }
  void arguments(const Arguments& a) {
    s_.key("args");
    // Arguments stores no range, so the node shows zeros; the ranges of the single parameters are
    // real.
    s_.open("arguments", Range{});
    args("posonlyargs", a.posonlyargs);
    args("args", a.args);
    s_.key("vararg");
    a.vararg ? arg(*a.vararg) : s_.null();
    args("kwonlyargs", a.kwonlyargs);
    s_.key("kwarg");
    a.kwarg ? arg(*a.kwarg) : s_.null();
    s_.close();
  }
  void comprehensions(List<Comprehension> gens) {
    s_.key("generators");
    s_.begin_list();
    for (const Comprehension& g : gens) {
      s_.open("comprehension", g.range);
      expr("target", g.target);
      expr("iter", g.iter);
      exprs("ifs", g.ifs);
      flag("is_async", g.is_async);
      s_.close();
    }
    s_.end_list();
  }
  void elements(std::string_view k, List<FStringElement> els) {
    s_.key(k);
    s_.begin_list();
    // Calls itself for a format spec, since a spec is again a list of literal text and
    // interpolations, as in `f"{x:{width}}"`.
    for (const FStringElement& e : els) {
      if (e.kind == FStringElement::Kind::Literal) {
        s_.open("Literal", e.range);
        str("value", e.text);
        s_.close();
        continue;
      }
      s_.open("Interpolation", e.range);
      expr("value", e.value);
      s_.key("conversion");
      e.conversion ? s_.text(std::string_view(&e.conversion, 1)) : s_.null();
      // An empty spec and a missing one differ: `f"{x:}"` gives an empty list, `f"{x}"` gives
      // null.
      if (e.has_format_spec)
        elements("format_spec", e.format_spec);
      else
        s_.key("format_spec"), s_.null();
      s_.key("debug_text");
      e.debug_text.empty() ? s_.null() : s_.text(e.debug_text);
      s_.close();
    }
    s_.end_list();
  }
  void parts(List<StrPart> ps) {
    s_.key("parts");
    s_.begin_list();
    for (const StrPart& p : ps) {
      s_.open(p.is_fstring ? "FStringPart" : "StrPart", p.range);
      // Rebuilt from the flags in a fixed order, so `rb"..."` and `br"..."` both show the prefix
      // "br".
      std::string prefix;
      if (p.has_u_prefix) prefix += 'u';
      if (p.is_bytes) prefix += 'b';
      if (p.is_fstring) prefix += 'f';
      if (p.is_raw) prefix += 'r';
      str("prefix", prefix);
      flag("triple", p.is_triple);
      if (p.is_fstring)
        elements("elements", p.elements);
      else if (p.is_bytes)
        s_.key("value"), s_.bytes(p.value);
      else
        str("value", p.value);
      s_.close();
    }
    s_.end_list();
  }

  // Chains of operators, attribute lookups, calls and the like can be as
  // deep as the source is long; they are walked along one child per node
  // (the "spine") in a loop, the other children recursively (their depth is
  // bounded by the parser's nesting limits).
  enum class Spine : uint8_t { None, Left, Right, Value, Operand, Func, OrElse, Body };

  /// Opens `e` and writes its fields up to its spine child (whose key it
  /// writes); returns which child is the spine, None when `e` has none (then
  /// every field is written).
  Spine open_expr(const Expr* e, const Expr*& child) {
    s_.open(name(e->kind), e->range);
    if (e->parens) num("parens", e->parens);
    // Tells whether a child is of a kind that itself continues a spine. The list must agree with
    // the cases of the switch below that return a spine; a null child counts as a leaf.
    auto chain = [](const Expr* x) {
      if (!x) return false;
      switch (x->kind) {
        case ExprKind::BinOp:
        case ExprKind::UnaryOp:
        case ExprKind::Attribute:
        case ExprKind::Call:
        case ExprKind::Subscript:
        case ExprKind::Await:
        case ExprKind::Starred:
        case ExprKind::IfExp:
        case ExprKind::Lambda:
        case ExprKind::NamedExpr:
        case ExprKind::Yield:
        case ExprKind::YieldFrom: return true;
        default: return false;
      }
    };
    switch (e->kind) {
      case ExprKind::BinOp: {
        auto* x = e->as<BinOp>();
        // The left side is the spine unless only the right side continues a chain. `a + b + c`
        // goes left; `a ** b ** c` has a plain name on the left and goes right. When both sides
        // are chains, the right one is walked by a nested `expr` call.
        if (chain(x->left) || !chain(x->right)) {
          s_.key("left");
          child = x->left;
          return Spine::Left;
        }
        // On the right spine, left and op must be written before descending, so that the field
        // order is left, op, right on both routes.
        expr("left", x->left);
        str("op", name(x->op));
        s_.key("right");
        child = x->right;
        return Spine::Right;
      }
      case ExprKind::UnaryOp:
        str("op", name(e->as<UnaryOp>()->op));
        s_.key("operand");
        child = e->as<UnaryOp>()->operand;
        return Spine::Operand;
      case ExprKind::Attribute: s_.key("value"), child = e->as<Attribute>()->value; return Spine::Value;
      case ExprKind::Call: s_.key("func"), child = e->as<Call>()->func; return Spine::Func;
      case ExprKind::Subscript: s_.key("value"), child = e->as<Subscript>()->value; return Spine::Value;
      case ExprKind::Await: s_.key("value"), child = e->as<Await>()->value; return Spine::Value;
      case ExprKind::Starred: s_.key("value"), child = e->as<Starred>()->value; return Spine::Value;
      // A bare `yield` has a null child; the key is already written, and the loop in `expr`
      // supplies the null.
      case ExprKind::Yield: s_.key("value"), child = e->as<Yield>()->value; return Spine::Value;
      case ExprKind::YieldFrom: s_.key("value"), child = e->as<YieldFrom>()->value; return Spine::Value;
      case ExprKind::NamedExpr:
        expr("target", e->as<NamedExpr>()->target);
        s_.key("value");
        child = e->as<NamedExpr>()->value;
        return Spine::Value;
      case ExprKind::IfExp: {
        auto* x = e->as<IfExp>();
        expr("test", x->test);
        expr("body", x->body);
        // The else branch is the spine because chained conditionals nest there: `a if p else b if
        // q else c` has the second conditional as its `orelse`.
        s_.key("orelse");
        child = x->orelse;
        return Spine::OrElse;
      }
      case ExprKind::Lambda:
        arguments(*e->as<Lambda>()->args);
        s_.key("body");
        child = e->as<Lambda>()->body;
        return Spine::Body;
      default:
        fields(e);
        child = nullptr;
        return Spine::None;
    }
  }

  /// Writes the fields of `e` after its spine child, and closes it.
  void close_expr(const Expr* e, Spine spine) {
    switch (e->kind) {
      case ExprKind::BinOp:
        // On the right spine these fields were written by `open_expr`, and the right operand was
        // the child just closed.
        if (spine == Spine::Left) {
          str("op", name(e->as<BinOp>()->op));
          expr("right", e->as<BinOp>()->right);
        }
        break;
      case ExprKind::Attribute:
        str("attr", e->as<Attribute>()->attr.id);
        range("attr_range", e->as<Attribute>()->attr.range);
        break;
      case ExprKind::Call:
        exprs("args", e->as<Call>()->args);
        keywords(e->as<Call>()->keywords);
        break;
      case ExprKind::Subscript: expr("slice", e->as<Subscript>()->slice); break;
      // The other kinds have nothing left after the spine child, or had all their fields written
      // by `fields`.
      default: break;
    }
    s_.close();
  }

  // Goes down the spine opening nodes, then back up closing them. For `a.b(c)` it opens Call,
  // Attribute and Name; on the way back Name closes, Attribute adds `attr` and closes, and Call
  // adds `args` and `keywords` and closes.
  void expr(const Expr* e) {
    // Side children re-enter this method while outer nodes still wait on the shared stack, so each
    // call unwinds only the entries it pushed itself.
    const size_t base = spine_.size();
    while (true) {
      if (!e) {
        s_.null();
        break;
      }
      const Expr* child = nullptr;
      const Spine sp = open_expr(e, child);
      spine_.push_back({e, sp});
      if (sp == Spine::None) break;
      e = child;
    }
    while (spine_.size() > base) {
      // Copied out of the vector first, because `close_expr` can call `expr` again, which pushes
      // to `spine_` and may move its storage.
      auto [node, sp] = spine_.back();
      spine_.pop_back();
      close_expr(node, sp);
    }
  }

  /// All fields of a node without a spine child (see `expr`).
  void fields(const Expr* e) {
    switch (e->kind) {
      default: break;  // the kinds with a spine: see `open_expr`
      case ExprKind::BoolOp: {
        auto* x = e->as<BoolOp>();
        str("op", name(x->op));
        exprs("values", x->values);
        break;
      }
      case ExprKind::Dict: {
        s_.key("items");
        s_.begin_list();
        for (const DictItem& it : e->as<Dict>()->items) {
          s_.open("item", it.range);
          // The key is null for `**value`, which tells such an item from an ordinary pair.
          expr("key", it.key);
          expr("value", it.value);
          s_.close();
        }
        s_.end_list();
        break;
      }
      case ExprKind::Set: exprs("elts", e->as<Set>()->elts); break;
      case ExprKind::ListComp:
        expr("elt", e->as<ListComp>()->elt), comprehensions(e->as<ListComp>()->generators);
        break;
      case ExprKind::SetComp: expr("elt", e->as<SetComp>()->elt), comprehensions(e->as<SetComp>()->generators); break;
      case ExprKind::GeneratorExp:
        expr("elt", e->as<GeneratorExp>()->elt), comprehensions(e->as<GeneratorExp>()->generators);
        break;
      case ExprKind::DictComp: {
        auto* x = e->as<DictComp>();
        expr("key", x->key);
        expr("value", x->value);
        comprehensions(x->generators);
        break;
      }
      case ExprKind::Compare: {
        auto* x = e->as<Compare>();
        expr("left", x->left);
        // Operators and comparators are parallel lists: `a < b <= c` gives left a, ops Lt and LtE,
        // comparators b and c.
        s_.key("ops");
        s_.begin_list();
        for (CmpOp op : x->ops) s_.text(name(op));
        s_.end_list();
        exprs("comparators", x->comparators);
        break;
      }
      case ExprKind::JoinedStr: parts(e->as<JoinedStr>()->parts); break;
      case ExprKind::StringLit: str("value", e->as<StringLit>()->value), parts(e->as<StringLit>()->parts); break;
      case ExprKind::BytesLit:
        s_.key("value"), s_.bytes(e->as<BytesLit>()->value), parts(e->as<BytesLit>()->parts);
        break;
      case ExprKind::IntLit: {
        const IntValue& v = e->as<IntLit>()->value;
        s_.key("value");
        // A value beyond 64 bits, such as 18446744073709551616, is written as a quoted string of
        // its digits, a smaller one as a bare number.
        v.big ? s_.text(v.digits) : s_.raw(std::to_string(v.small));
        break;
      }
      // Written as quoted text because JSON has no number for infinity, which a double can hold.
      case ExprKind::FloatLit: str("value", fmt::format("{}", e->as<FloatLit>()->value)); break;
      case ExprKind::ComplexLit: str("imag", fmt::format("{}", e->as<ComplexLit>()->imag)); break;
      case ExprKind::BoolLit: flag("value", e->as<BoolLit>()->value); break;
      case ExprKind::NoneLit:
      // Kind and range already say everything about these two.
      case ExprKind::EllipsisLit: break;
      case ExprKind::Name: str("id", e->as<Name>()->id); break;
      case ExprKind::List: exprs("elts", e->as<ListExpr>()->elts); break;
      case ExprKind::Tuple: exprs("elts", e->as<Tuple>()->elts); break;
      case ExprKind::Slice: {
        auto* x = e->as<Slice>();
        expr("lower", x->lower);
        expr("upper", x->upper);
        expr("step", x->step);
        break;
      }
    }
  }

  void patterns(std::string_view k, List<Pattern*> ps) {
    s_.key(k);
    s_.begin_list();
    for (const Pattern* p : ps) pattern(p);
    s_.end_list();
  }
  void pattern(const Pattern* p) {
    // Reached for a MatchAs without an inner pattern, such as `_` or a plain capture name.
    if (!p) return s_.null();
    s_.open(name(p->kind), p->range);
    switch (p->kind) {
      case PatternKind::MatchValue: expr("value", p->as<MatchValue>()->value); break;
      case PatternKind::MatchSingleton: expr("value", p->as<MatchSingleton>()->value); break;
      case PatternKind::MatchSequence: patterns("patterns", p->as<MatchSequence>()->patterns); break;
      case PatternKind::MatchMapping: {
        auto* x = p->as<MatchMapping>();
        exprs("keys", x->keys);
        patterns("patterns", x->patterns);
        ident("rest", x->rest);
        break;
      }
      case PatternKind::MatchClass: {
        auto* x = p->as<MatchClass>();
        expr("cls", x->cls);
        patterns("patterns", x->patterns);
        // Attribute names and their patterns are parallel lists, matched by position: `Point(x=0)`
        // gives "x" here and the pattern for 0 in `kwd_patterns`.
        s_.key("kwd_attrs");
        s_.begin_list();
        for (const Identifier& id : x->kwd_attrs) s_.text(id.id);
        s_.end_list();
        patterns("kwd_patterns", x->kwd_patterns);
        break;
      }
      case PatternKind::MatchStar: ident("name", p->as<MatchStar>()->name); break;
      case PatternKind::MatchAs:
        s_.key("pattern"), pattern(p->as<MatchAs>()->pattern), ident("name", p->as<MatchAs>()->name);
        break;
      case PatternKind::MatchOr: patterns("patterns", p->as<MatchOr>()->patterns); break;
    }
    s_.close();
  }

  // Writes one statement with its nested blocks, which come back here through `stmts`. The
  // `is_async` and `is_star` flags have no field of their own: they show in the node name chosen
  // by `stmt_name`.
  void stmt(const Stmt& st) {
    s_.open(stmt_name(st), st.range);
    switch (st.kind) {
      case StmtKind::FunctionDef: {
        auto* x = st.as<FunctionDef>();
        str("name", x->name.id);
        // Differs from the start of the range when there are decorators, since the range begins at
        // the first of them.
        num("keyword_start", x->keyword_start);
        type_params(x->type_params);
        arguments(*x->args);
        stmts("body", x->body);
        exprs("decorator_list", x->decorator_list);
        expr("returns", x->returns);
        break;
      }
      case StmtKind::ClassDef: {
        auto* x = st.as<ClassDef>();
        str("name", x->name.id);
        num("keyword_start", x->keyword_start);
        flag("has_parens", x->has_parens);
        type_params(x->type_params);
        exprs("bases", x->bases);
        keywords(x->keywords);
        stmts("body", x->body);
        exprs("decorator_list", x->decorator_list);
        break;
      }
      case StmtKind::Return: expr("value", st.as<Return>()->value); break;
      case StmtKind::Delete: exprs("targets", st.as<Delete>()->targets); break;
      case StmtKind::Assign: exprs("targets", st.as<Assign>()->targets), expr("value", st.as<Assign>()->value); break;
      case StmtKind::TypeAlias: {
        auto* x = st.as<TypeAlias>();
        expr("name", x->name);
        type_params(x->type_params);
        expr("value", x->value);
        break;
      }
      case StmtKind::AugAssign: {
        auto* x = st.as<AugAssign>();
        expr("target", x->target);
        str("op", name(x->op));
        expr("value", x->value);
        break;
      }
      case StmtKind::AnnAssign: {
        auto* x = st.as<AnnAssign>();
        expr("target", x->target);
        expr("annotation", x->annotation);
        expr("value", x->value);
        flag("simple", x->simple);
        break;
      }
      case StmtKind::For: {
        auto* x = st.as<For>();
        expr("target", x->target);
        expr("iter", x->iter);
        stmts("body", x->body);
        stmts("orelse", x->orelse);
        break;
      }
      case StmtKind::While: {
        auto* x = st.as<While>();
        expr("test", x->test);
        stmts("body", x->body);
        stmts("orelse", x->orelse);
        break;
      }
      case StmtKind::If: {
        // An elif chain nests each `elif` in the one before: walked in a loop.
        const If* x = st.as<If>();
        size_t nested = 0;
        while (true) {
          // Written only for an `elif`, so its absence marks an ordinary `if`.
          if (x->is_elif) flag("is_elif", true);
          expr("test", x->test);
          stmts("body", x->body);
          // Only a lone `elif` continues the loop. A final `else:` block, an empty one, or an
          // `else:` that holds a plain `if` goes through `stmts` and ends the chain.
          const If* next = x->orelse.size() == 1 ? x->orelse[0]->as<If>() : nullptr;
          if (!next || !next->is_elif) {
            stmts("orelse", x->orelse);
            break;
          }
          // Emits the same events as `stmts` would for a one-item list, but leaves the list and
          // the node open while the loop moves on to the `elif`.
          s_.key("orelse");
          s_.begin_list();
          s_.open(stmt_name(*next), next->range);
          ++nested;
          x = next;
        }
        // Closes from the inside out, each `elif` node before the list holding it. With `if a`,
        // `elif b` and `elif c` this runs twice; the outermost `if` is closed at the end of the
        // method.
        for (; nested > 0; --nested) {
          s_.close();
          s_.end_list();
        }
        break;
      }
      case StmtKind::With: {
        auto* x = st.as<With>();
        s_.key("items");
        s_.begin_list();
        for (const WithItem& w : x->items) {
          s_.open("withitem", w.range);
          expr("context_expr", w.context_expr);
          expr("optional_vars", w.optional_vars);
          s_.close();
        }
        s_.end_list();
        stmts("body", x->body);
        break;
      }
      case StmtKind::Match: {
        auto* x = st.as<Match>();
        expr("subject", x->subject);
        s_.key("cases");
        s_.begin_list();
        for (const MatchCase& c : x->cases) {
          s_.open("match_case", c.range);
          s_.key("pattern");
          pattern(c.pattern);
          expr("guard", c.guard);
          stmts("body", c.body);
          s_.close();
        }
        s_.end_list();
        break;
      }
      case StmtKind::Raise: expr("exc", st.as<Raise>()->exc), expr("cause", st.as<Raise>()->cause); break;
      case StmtKind::Try: {
        auto* x = st.as<Try>();
        stmts("body", x->body);
        s_.key("handlers");
        s_.begin_list();
        for (const ExceptHandler& h : x->handlers) {
          s_.open("ExceptHandler", h.range);
          expr("type", h.type);
          ident("name", h.name);
          stmts("body", h.body);
          s_.close();
        }
        s_.end_list();
        stmts("orelse", x->orelse);
        stmts("finalbody", x->finalbody);
        break;
      }
      case StmtKind::Assert: expr("test", st.as<Assert>()->test), expr("msg", st.as<Assert>()->msg); break;
      case StmtKind::Import:
      case StmtKind::ImportFrom: {
        // The cast gives null for a plain `import`, which therefore has no `module` or `level`
        // field. For `from . import x` the module is null.
        if (auto* x = st.as<ImportFrom>()) {
          s_.key("module");
          x->module.empty() ? s_.null() : s_.text(x->module);
          num("level", x->level);
        }
        s_.key("names");
        s_.begin_list();
        // The kind must be tested before either cast is followed, because the cast to the other
        // type yields null.
        for (const Alias& a : st.kind == StmtKind::Import ? st.as<Import>()->names : st.as<ImportFrom>()->names) {
          s_.open("alias", a.range);
          str("name", a.name);
          ident("asname", a.asname);
          s_.close();
        }
        s_.end_list();
        break;
      }
      case StmtKind::Global:
      case StmtKind::Nonlocal: {
        s_.key("names");
        s_.begin_list();
        for (const Identifier& id : st.kind == StmtKind::Global ? st.as<Global>()->names : st.as<Nonlocal>()->names) {
          s_.open("Identifier", id.range);
          str("id", id.id);
          s_.close();
        }
        s_.end_list();
        break;
      }
      case StmtKind::Expr: expr("value", st.as<ExprStmt>()->value); break;
      case StmtKind::Pass:
      case StmtKind::Break:
      case StmtKind::Continue: break;
    }
    s_.close();
  }

  // The node name as Python's `ast` module spells it, with separate names for the async forms and
  // for `except*`. `as` returns null for every other kind, so at most one of these tests can
  // succeed.
  static std::string_view stmt_name(const Stmt& st) {
    if (auto* f = st.as<FunctionDef>(); f && f->is_async) return "AsyncFunctionDef";
    if (auto* f = st.as<For>(); f && f->is_async) return "AsyncFor";
    if (auto* w = st.as<With>(); w && w->is_async) return "AsyncWith";
    if (auto* t = st.as<Try>(); t && t->is_star) return "TryStar";
    return name(st.kind);
  }

  // Held by reference, so the sink must outlive the walker; the result is read from the sink
  // afterwards.
  Sink& s_;
  // The open spine nodes of all `expr` calls in progress, innermost last.
  std::vector<std::pair<const Expr*, Spine>> spine_;
};

}  // namespace

// Decodes UTF-8 and returns a quoted JSON string in pure ASCII. A surrogate stored in three bytes
// decodes like any other code point and comes out as a single escape.
std::string json_quote(std::string_view s) {
  std::string out = "\"";
  // Enough when nothing needs escaping; the string grows by itself otherwise.
  out.reserve(s.size() + 2);
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Stays as the replacement character when the byte can't start a sequence or the text ends
    // before the sequence does. Only one byte is then skipped, so decoding resumes at the next
    // one.
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80)
      cp = c;
    else if ((c & 0xE0) == 0xC0 && i + 1 < s.size())
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu), len = 2;
    else if ((c & 0xF0) == 0xE0 && i + 2 < s.size())
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu), len = 3;
    else if ((c & 0xF8) == 0xF0 && i + 3 < s.size())
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu), len = 4;
    append_json_escaped_cp(out, cp);
    i += len;
  }
  out += '"';
  return out;
}

std::string dump_text(const Tree& tree) {
  TextSink sink;
  Walker(sink).module(tree.module());
  sink.out += '\n';
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return.
  return std::move(sink.out);
}

std::string dump_json(const Tree& tree) {
  JsonSink sink;
  Walker(sink).module(tree.module());
  // Unlike the text dump, the JSON ends without a line break.
  return std::move(sink.out);
}

}  // namespace quon::py::ast
