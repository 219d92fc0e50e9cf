/*
 * Turns Python source into an arena-allocated syntax tree: tree-sitter parses the text, and a
 * recursive builder lowers its concrete nodes to the program's own types. `parse_module` copies
 * the source into the arena, joins bracketed lines, parses, looks for error nodes, and runs
 * `Builder` only on a tree without any. The builder reads a node's children through `Kids`, which
 * shares one tree cursor and a stack of pooled buffers, and it reports failure by throwing. Nodes
 * keep byte offsets and text views into the arena's copy of the source, so the arena has to travel
 * with the result.
 */
#include "py/ast/ts_parser.hpp"

#include <tree_sitter/api.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <array>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

#include "py/ast/literals.hpp"
#include "py/ast/source_lines.hpp"

// The entry point of the Python grammar, which is linked in with C linkage.
extern "C" const TSLanguage* tree_sitter_python(void);

namespace quon::py::ast {
namespace {

// Named node types of the grammar that the builder reads.
#define QUON_TS_NAMED(X)                                                                                 \
  X(module) X(block) X(comment) X(expression_statement) X(assignment) X(augmented_assignment)           \
  X(pass_statement) X(break_statement) X(continue_statement) X(return_statement) X(delete_statement)    \
  X(raise_statement) X(assert_statement) X(global_statement) X(nonlocal_statement) X(import_statement)  \
  X(import_from_statement) X(future_import_statement) X(print_statement) X(exec_statement)              \
  X(type_alias_statement) X(if_statement) X(elif_clause) X(else_clause) X(for_statement)                \
  X(while_statement) X(try_statement) X(except_clause) X(except_group_clause) X(finally_clause)         \
  X(with_statement) X(with_clause) X(with_item) X(function_definition) X(class_definition)              \
  X(decorated_definition) X(decorator) X(match_statement) X(case_clause) X(case_pattern) X(parameters)  \
  X(lambda_parameters) X(identifier) X(typed_parameter) X(default_parameter) X(typed_default_parameter) \
  X(list_splat_pattern) X(dictionary_splat_pattern) X(keyword_separator) X(positional_separator)        \
  X(tuple_pattern) X(list_pattern) X(type) X(generic_type) X(union_type) X(constrained_type)            \
  X(member_type) X(splat_type) X(type_parameter) X(integer) X(float) X(true) X(false) X(none)          \
  X(ellipsis) X(string) X(concatenated_string) X(string_start) X(string_content) X(string_end)          \
  X(interpolation) X(format_specifier) X(format_expression) X(type_conversion)                          \
  X(parenthesized_expression) X(tuple) X(list) X(set) X(dictionary) X(pair) X(dictionary_splat)         \
  X(list_splat) X(parenthesized_list_splat) X(expression_list) X(pattern_list) X(list_comprehension)    \
  X(set_comprehension) X(dictionary_comprehension) X(generator_expression) X(for_in_clause)             \
  X(if_clause) X(binary_operator) X(boolean_operator) X(not_operator) X(unary_operator)                 \
  X(comparison_operator) X(conditional_expression) X(named_expression) X(lambda) X(call)                \
  X(argument_list) X(keyword_argument) X(attribute) X(subscript) X(slice) X(await) X(yield)             \
  X(as_pattern) X(as_pattern_target) X(dotted_name) X(aliased_import) X(relative_import)                \
  X(import_prefix) X(wildcard_import) X(chevron) X(line_continuation) X(class_pattern) X(dict_pattern)  \
  X(splat_pattern) X(complex_pattern) X(union_pattern) X(keyword_pattern)

// One value per grammar node type in the list above, so that the builder can switch on it. The
// trailing underscore keeps names such as `true`, `false` and `float` from clashing with C++
// keywords.
enum class S : uint16_t {
  // Regular symbols that the list does not name, and ids outside the symbol table; the builder's
  // switches send them to their default branch, which is an error.
  Other,
  Token,  // an anonymous token: see Kid::tok
#define QUON_X(n) n##_,
  QUON_TS_NAMED(QUON_X)
#undef QUON_X
};

// Field names looked up once in `Grammar`. A name belongs here only if the grammar defines it,
// because an unknown name yields id 0, which is also the id of a child that has no field.
#define QUON_TS_FIELDS(X)                                                                                    \
  X(body) X(name) X(parameters) X(return_type) X(type_parameters) X(superclasses) X(left) X(right) X(type) \
  X(operator) X(condition) X(consequence) X(alternative) X(value) X(key) X(function) X(arguments) X(object) \
  X(attribute) X(subscript) X(alias) X(module_name) X(expression) X(format_specifier) X(type_conversion)    \
  X(guard) X(subject) X(definition) X(argument) X(cause) X(code)

// Field ids under the names above, again with an underscore since `operator` is a keyword.
struct Fields {
#define QUON_X(n) TSFieldId n##_ = 0;
  QUON_TS_FIELDS(QUON_X)
#undef QUON_X
};

/// What the builder knows of the grammar: symbol ids mapped to `S`, the names
/// of anonymous tokens, and field ids. Built once per process.
struct Grammar {
  const TSLanguage* lang;
  // Indexed by symbol id. Several ids may share one name, and each of them maps to the same `S`.
  std::vector<S> sym;
  // Indexed by symbol id, and empty for symbols that are not anonymous. The views point at the
  // grammar's static strings, so they need no copy.
  std::vector<std::string_view> tok;
  Fields f;

  // Fills both tables by asking the language for the kind and name of each symbol id, then
  // resolves the field ids.
  Grammar() : lang(tree_sitter_python()) {
    const uint32_t count = ts_language_symbol_count(lang);
    sym.assign(count, S::Other);
    tok.assign(count, {});
    static constexpr std::pair<std::string_view, S> named[] = {
#define QUON_X(n) {#n, S::n##_},
        QUON_TS_NAMED(QUON_X)
#undef QUON_X
    };
    for (uint32_t id = 0; id < count; ++id) {
      const auto type = ts_language_symbol_type(lang, static_cast<TSSymbol>(id));
      std::string_view nm = ts_language_symbol_name(lang, static_cast<TSSymbol>(id));
      if (type == TSSymbolTypeRegular) {
        for (const auto& [n, s] : named)
          if (n == nm) sym[id] = s;
      } else if (type == TSSymbolTypeAnonymous) {
        // Anonymous tokens share a single `S` value; what tells "+" from "not in" is the name
        // stored beside it.
        sym[id] = S::Token;
        tok[id] = nm;
      }
    }
#define QUON_X(n) f.n##_ = ts_language_field_id_for_name(lang, #n, static_cast<uint32_t>(std::strlen(#n)));
    QUON_TS_FIELDS(QUON_X)
#undef QUON_X
  }
};

// The function-local static is built on first use, and C++ guarantees that concurrent first calls
// wait for that one construction.
const Grammar& grammar() {
  static const Grammar g;
  return g;
}

// A child as a self-contained value. Everything the builder asks of it is copied out of the
// cursor, so the cursor can move to another node while the child is still in use.
struct Kid {
  TSNode node;
  S sym;
  // 0 when the child has no field in its parent.
  TSFieldId field;
  std::string_view tok;  // anonymous tokens: the token's name ("+", "not in", ...)
  Range r;
  bool is(S s) const { return sym == s; }
  // Compares anonymous tokens only: a named node is not equal to any token text, even if its
  // source reads the same.
  bool is(std::string_view t) const { return sym == S::Token && tok == t; }
};

/// Thrown inside the builder only; `Parser::parse_module` turns it into an error value.
struct BuildError {
  Range range;
  std::string message;
};

// Levels of nesting allowed across statements, patterns and expressions together. It bounds the
// native stack used by the recursion, since each level costs several frames.
constexpr int MAX_DEPTH = 1000;

// Lowers one tree that `find_error` has passed. Each method takes a `Kid`, opens its children with
// `Kids`, and returns a finished arena node; problems leave through `BuildError`. The grammar,
// cursor and buffer pool belong to the caller and must outlive the builder, which serves for a
// single tree.
class Builder {
 public:
  Builder(const Grammar& g, std::string_view src, Arena& arena, TSTreeCursor& cursor,
          std::vector<std::unique_ptr<std::vector<Kid>>>& pool)
      : g_(g), f_(g.f), src_(src), arena_(arena), cursor_(cursor), pool_(pool) {}

  // The root's children are lowered as a statement list; an empty source gives a module with an
  // empty body.
  const Module* module(TSNode root) {
    auto* m = arena_.make<Module>();
    Kids kids(*this, root);
    m->body = statements(kids.all(), 0);
    return m;
  }

 private:
  // ------------------------------------------------------------ children

  /// The children of one node (comments and line continuations left out), in
  /// a buffer borrowed from the pool until the object ends.
  class Kids {
   public:
    // Takes the next free buffer and reads the children completely before returning. That order
    // matters: lowering a child creates another `Kids`, which resets the shared cursor, so no
    // iteration may be left half done.
    Kids(Builder& b, TSNode node) : b_(b) {
      // The pool holds pointers to vectors, so growing it does not move a vector that an outer
      // `Kids` is still reading.
      if (b.pool_top_ == b.pool_.size()) b.pool_.push_back(std::make_unique<std::vector<Kid>>());
      // Buffers are handed out as a stack, so these objects must end in the reverse order of their
      // creation, which scoped locals do.
      v_ = b.pool_[b.pool_top_++].get();
      v_->clear();
      ts_tree_cursor_reset(&b.cursor_, node);
      // A leaf has no children; the buffer stays borrowed and empty, and the destructor still
      // gives it back.
      if (!ts_tree_cursor_goto_first_child(&b.cursor_)) return;
      do {
        TSNode n = ts_tree_cursor_current_node(&b.cursor_);
        TSSymbol id = ts_node_symbol(n);
        // The id of an ERROR node lies far beyond the table, hence the range check before
        // indexing.
        S s = id < b.g_.sym.size() ? b.g_.sym[id] : S::Other;
        // In a do-while, `continue` still evaluates the condition, so the cursor moves on to the
        // next sibling.
        if (s == S::comment_ || s == S::line_continuation_) continue;
        v_->push_back(Kid{n, s, ts_tree_cursor_current_field_id(&b.cursor_),
                          s == S::Token ? b.g_.tok[id] : std::string_view{},
                          Range{ts_node_start_byte(n), ts_node_end_byte(n)}});
      } while (ts_tree_cursor_goto_next_sibling(&b.cursor_));
    }
    // Only the stack top moves; the vector keeps its capacity for the next borrower.
    ~Kids() { --b_.pool_top_; }
    Kids(const Kids&) = delete;
    Kids& operator=(const Kids&) = delete;

    std::span<const Kid> all() const { return *v_; }
    size_t size() const { return v_->size(); }
    const Kid& operator[](size_t i) const { return (*v_)[i]; }
    // Finds the named child number `nth`, counted from 0, that carries field `f`. The counter
    // drops only on a match, since the tests before it short-circuit. Tokens are passed over even
    // if they carry the field, so code that wants an operator token has to search for it itself.
    const Kid* field(TSFieldId f, size_t nth = 0) const {
      for (const Kid& k : *v_)
        if (k.field == f && k.sym != S::Token && nth-- == 0) return &k;
      return nullptr;
    }
    const Kid* first(S s) const {
      for (const Kid& k : *v_)
        if (k.sym == s) return &k;
      return nullptr;
    }
    const Kid* token(std::string_view t) const {
      for (const Kid& k : *v_)
        if (k.is(t)) return &k;
      return nullptr;
    }
    /// Named children, in order.
    std::vector<const Kid*> named() const {
      // The returned pointers lead into the borrowed buffer and are valid only as long as this
      // `Kids` object. The vector that holds them may go earlier.
      std::vector<const Kid*> out;
      for (const Kid& k : *v_)
        if (k.sym != S::Token) out.push_back(&k);
      return out;
    }

   private:
    Builder& b_;
    std::vector<Kid>* v_;
  };

  // Counts one level of recursion for the lifetime of the object; `statement`, `pattern` and
  // `expr` each open one.
  struct Depth {
    explicit Depth(Builder& b, Range r) : b_(b) {
      // Level 1000 still passes and level 1001 throws. The destructor does not run after a
      // throwing constructor, so the count stays raised, but the builder is abandoned at that
      // point.
      if (++b_.depth_ > MAX_DEPTH) throw BuildError{r, "too many nested expressions"};
    }
    ~Depth() { --b_.depth_; }
    Builder& b_;
  };

  [[noreturn]] void fail(Range r, std::string message) { throw BuildError{r, std::move(message)}; }
  [[noreturn]] void invalid(Range r) { fail(r, "invalid syntax"); }
  /// A child the grammar promises; its absence means a tree this builder does not know.
  const Kid& need(const Kid* k) {
    // There is no node to point at, so the error carries an empty range.
    if (!k) throw BuildError{Range{}, "invalid syntax"};
    return *k;
  }

  // Offsets come from the tree, which may have been parsed from the joined text, but they index
  // the original source here. This holds only while both texts place each byte at the same offset.
  // A start beyond the end throws `std::out_of_range`, which `parse_module` reports as a syntax
  // error.
  std::string_view text(Range r) const { return src_.substr(r.start, r.end - r.start); }

  template <class T>
  T* mk(Range r) {
    // Sets `kind` from the type itself, which is what later checks such as `kind ==
    // ExprKind::Starred` and the casts after them rely on.
    T* n = arena_.make<T>();
    n->kind = T::KIND;
    n->range = r;
    return n;
  }
  template <class T>
  List<T> list(const std::vector<T>& v) {
    // Lists are collected in a temporary vector, since their length is not known in advance, and
    // then copied to the arena at their final size.
    auto out = arena_.array<T>(v.size());
    std::copy(v.begin(), v.end(), out.begin());
    return out;
  }

  std::string_view identifier_text(Range r) {
    // Python compares identifiers in NFKC form. Pure ASCII is already normalized and is returned
    // as a view of the source; one byte of 0x80 or above sends the whole name through `nfkc`.
    std::string_view t = text(r);
    for (char c : t)
      if (static_cast<unsigned char>(c) >= 0x80) return nfkc(t, r);
    return t;
  }

  std::string_view nfkc(std::string_view t, Range r) {
    // Goes from UTF-8 to UTF-16, normalizes, and goes back. For example, the single ligature
    // character "ﬁ" becomes the two letters "fi", so both spellings name the same variable.
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* norm = unorm2_getNFKCInstance(&err);
    // UTF-16 needs no more units than UTF-8 needs bytes, so the byte count is enough for the input
    // buffer: a four-byte sequence becomes two units and shorter ones become one.
    std::u16string in(t.size(), u'\0'), out(t.size() * 4 + 8, u'\0');
    int32_t in_len = 0;
    u_strFromUTF8(in.data(), static_cast<int32_t>(in.size()), &in_len, t.data(), static_cast<int32_t>(t.size()), &err);
    int32_t out_len = U_SUCCESS(err) ? unorm2_normalize(norm, in.data(), in_len, out.data(), static_cast<int32_t>(out.size()), &err) : 0;
    // A UTF-16 unit takes at most three bytes in UTF-8; a surrogate pair takes four for its two
    // units.
    std::string utf8(static_cast<size_t>(out_len) * 3 + 4, '\0');
    int32_t utf8_len = 0;
    if (U_SUCCESS(err)) u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &utf8_len, out.data(), out_len, &err);
    // ICU leaves the first failure in `err`, so one test at the end covers each of the steps,
    // malformed UTF-8 included.
    if (U_FAILURE(err)) fail(r, "invalid character in identifier");
    // The conversion buffer is local, so the name has to move to the arena before returning.
    return arena_.copy(std::string_view(utf8.data(), static_cast<size_t>(utf8_len)));
  }

  Identifier ident(const Kid& k) {
    // Some places in the grammar admit other nodes where Python wants a plain name; they are
    // refused here.
    if (!k.is(S::identifier_)) invalid(k.r);
    return Identifier{identifier_text(k.r), k.r};
  }

  // ------------------------------------------------------------ statements

  List<Stmt*> statements(std::span<const Kid> kids, size_t from) {
    // Lowers children from index `from` on. Separators between simple statements are dropped, and
    // any other loose token is an error.
    std::vector<Stmt*> out;
    for (size_t i = from; i < kids.size(); ++i) {
      const Kid& k = kids[i];
      if (k.sym == S::Token) {
        if (k.tok == ";" || k.tok == ":") continue;
        invalid(k.r);
      }
      out.push_back(statement(k));
    }
    return list(out);
  }

  List<Stmt*> block(const Kid* k) {
    // An absent body has no position, so the error then carries an empty range.
    if (!k || !k->is(S::block_)) fail(k ? k->r : Range{}, "expected an indented block");
    Kids kids(*this, k->node);
    auto body = statements(kids.all(), 0);
    // `Kids` leaves comments out, so a body made only of comments is empty here and is refused, as
    // in Python.
    if (body.empty()) fail(k->r, "expected an indented block");
    return body;
  }

  /// Where a compound statement whose (last) body is `body` ends: at its last
  /// statement, and, as CPython counts it, after a `;` that closes that line.
  uint32_t end_of(List<Stmt*> body, uint32_t fallback) const {
    // In `if x: a;` the statement `a` ends at offset 7, where the `;` stands, so the result is 8.
    // With an empty body there is no last statement and the fallback is returned unchanged.
    if (body.empty()) return fallback;
    uint32_t end = body.back()->range.end;
    size_t i = end;
    while (i < src_.size() && (src_[i] == ' ' || src_[i] == '\t' || src_[i] == '\f')) ++i;
    if (i < src_.size() && src_[i] == ';') end = static_cast<uint32_t>(i + 1);
    return end;
  }

  // Dispatches on the node type. Simple statements keep the node's range; compound ones then
  // replace its end with the result of `end_of`, so that it follows their last statement.
  Stmt* statement(const Kid& k) {
    Depth depth(*this, k.r);
    switch (k.sym) {
      case S::expression_statement_: return expression_statement(k);
      case S::pass_statement_: return mk<Pass>(k.r);
      case S::break_statement_: return mk<Break>(k.r);
      case S::continue_statement_: return mk<Continue>(k.r);
      case S::return_statement_: {
        Kids kids(*this, k.node);
        auto* s = mk<Return>(k.r);
        auto named = kids.named();
        // `return a, b` has one child, an expression list, which becomes a tuple; a bare `return`
        // leaves the value null.
        s->value = named.empty() ? nullptr : expr_or_tuple(*named[0]);
        return s;
      }
      case S::delete_statement_: {
        Kids kids(*this, k.node);
        auto* s = mk<Delete>(k.r);
        std::vector<Expr*> targets;
        for (const Kid* t : kids.named()) {
          // `del a, b` gives two targets, whereas `del (a, b)` gives a single tuple target,
          // because only the unparenthesized list is taken apart.
          if (t->is(S::expression_list_)) {
            Kids items(*this, t->node);
            for (const Kid* e : items.named()) targets.push_back(expr(*e));
          } else {
            targets.push_back(expr(*t));
          }
        }
        s->targets = list(targets);
        return s;
      }
      case S::raise_statement_: {
        Kids kids(*this, k.node);
        auto* s = mk<Raise>(k.r);
        auto named = kids.named();
        // The cause is also among the named children, so the loop below skips it by pointer; both
        // pointers lead into the same buffer.
        const Kid* cause = kids.field(f_.cause_);
        if (kids.token(",")) invalid(kids.token(",")->r);  // raise E, v
        s->exc = nullptr;
        for (const Kid* n : named) {
          if (n == cause) continue;
          if (n->is(S::expression_list_)) invalid(n->r);  // Python 2's `raise E, v`
          s->exc = expr(*n);
        }
        s->cause = cause ? expr(*cause) : nullptr;
        return s;
      }
      case S::assert_statement_: {
        Kids kids(*this, k.node);
        auto named = kids.named();
        auto* s = mk<Assert>(k.r);
        // `at` throws `std::out_of_range` when the child is absent, and `parse_module` turns that
        // into a plain syntax error.
        s->test = expr(*named.at(0));
        s->msg = named.size() > 1 ? expr(*named[1]) : nullptr;
        return s;
      }
      case S::global_statement_:
      // Both statements have the same shape and differ only in the node type they produce.
      case S::nonlocal_statement_: {
        Kids kids(*this, k.node);
        std::vector<Identifier> names;
        for (const Kid* n : kids.named()) names.push_back(ident(*n));
        if (k.is(S::global_statement_)) {
          auto* s = mk<Global>(k.r);
          s->names = list(names);
          return s;
        }
        auto* s = mk<Nonlocal>(k.r);
        s->names = list(names);
        return s;
      }
      case S::import_statement_: return import_statement(k);
      case S::import_from_statement_:
      // The grammar has a node of its own for `from __future__ import ...`, without a module name
      // child; `import_from` supplies the name.
      case S::future_import_statement_: return import_from(k);
      case S::print_statement_: return print_chevron(k);
      case S::exec_statement_:
        fail(k.r, "Missing parentheses in call to 'exec'. Did you mean exec(...)?");
      case S::type_alias_statement_: return type_alias(k);
      case S::if_statement_: return if_statement(k);
      case S::for_statement_: return for_statement(k);
      case S::while_statement_: {
        Kids kids(*this, k.node);
        auto* s = mk<While>(k.r);
        s->test = expr(need(kids.field(f_.condition_)));
        s->body = block(kids.field(f_.body_));
        s->orelse = else_body(kids.field(f_.alternative_));
        // The statement ends with its `else` body if there is one, and otherwise with the loop
        // body.
        s->range.end = end_of(s->orelse.empty() ? s->body : s->orelse, k.r.end);
        return s;
      }
      case S::try_statement_: return try_statement(k);
      case S::with_statement_: return with_statement(k);
      // Without decorators the definition starts at its own first token.
      case S::function_definition_: return function_def(k, {}, k.r.start);
      case S::class_definition_: return class_def(k, {}, k.r.start);
      case S::decorated_definition_: return decorated(k);
      case S::match_statement_: return match_statement(k);
      default: invalid(k.r);
    }
  }

  /// `print >> f, x` is a Python 3 expression (a tuple whose first element
  /// shifts the name print), which the grammar reads as a Python 2 print
  /// statement; any other print statement is an error.
  Stmt* print_chevron(const Kid& k) {
    Kids kids(*this, k.node);
    const Kid* chevron = kids.first(S::chevron_);
    // The statement must open with the `print` token and the chevron must follow at once,
    // otherwise it is an ordinary Python 2 print.
    if (!chevron || kids[0].r.start != k.r.start || !kids[1].is(S::chevron_)) {
      fail(k.r, "Missing parentheses in call to 'print'. Did you mean print(...)?");
    }
    Kids ck(*this, chevron->node);
    auto* name = mk<Name>(kids[0].r);
    name->id = "print";
    // In `print >> f, x` the shift covers offsets 0 to 10 and the tuple around it 0 to 13.
    auto* shift = mk<BinOp>(Range{k.r.start, chevron->r.end});
    shift->left = name;
    shift->op = Operator::RShift;
    shift->right = expr(need(ck.named().empty() ? nullptr : ck.named()[0]));
    std::vector<Expr*> elts{shift};
    // Children 0 and 1 are `print` and the chevron, which are already in `shift`.
    for (size_t i = 2; i < kids.size(); ++i)
      if (kids[i].sym != S::Token) elts.push_back(expr(kids[i]));
    auto* s = mk<ExprStmt>(k.r);
    // The comma decides and not only the count: `print >> f,` has one element and is still a
    // tuple.
    if (elts.size() == 1 && !kids.token(",")) {
      s->value = shift;
    } else {
      auto* t = mk<Tuple>(k.r);
      t->elts = list(elts);
      s->value = t;
    }
    return s;
  }

  // Assignments are expression statements in the grammar, so they are picked out first. What is
  // left is a value, or a tuple when there is a comma.
  Stmt* expression_statement(const Kid& k) {
    Kids kids(*this, k.node);
    auto named = kids.named();
    if (named.size() == 1 && !kids.token(",")) {
      const Kid& e = *named[0];
      if (e.is(S::assignment_)) return assignment(k, e);
      if (e.is(S::augmented_assignment_)) {
        Kids a(*this, e.node);
        auto* s = mk<AugAssign>(k.r);
        const Kid* op = nullptr;
        // `Kids::field` passes over tokens, so the operator is looked up by hand.
        for (const Kid& x : a.all())
          if (x.field == f_.operator_ && x.sym == S::Token) op = &x;
        s->target = target(need(a.field(f_.left_)));
        if (!op) invalid(e.r);
        // Dropping the final "=" leaves the binary operator: "//=" becomes "//", which maps to
        // `FloorDiv`.
        s->op = operator_of(op->tok.substr(0, op->tok.size() - 1), op->r);
        s->value = expr_or_tuple(need(a.field(f_.right_)));
        return s;
      }
    }
    auto* s = mk<ExprStmt>(k.r);
    s->value = tuple_of(kids, k.r);
    return s;
  }

  /// A target of an assignment, `for` or `with`: patterns become expressions.
  Expr* target(const Kid& k) { return expr_or_tuple(k); }

  // Chained assignments nest to the right in the grammar: `a = b = 1` is an assignment to `a`
  // whose right side is the assignment of 1 to `b`. The loop walks down that chain and collects
  // `a` and `b` in source order, so a long chain costs no recursion.
  Stmt* assignment(const Kid& stmt, const Kid& first) {
    std::vector<Expr*> targets;
    TSNode node = first.node;
    for (;;) {
      Kids a(*this, node);
      const Kid* left = a.field(f_.left_);
      const Kid* right = a.field(f_.right_);
      const Kid* type = a.field(f_.type_);
      if (type) {
        // An annotation is allowed only on the outermost link, so `a = b: int = 1` fails.
        if (!targets.empty()) invalid(type->r);
        auto* s = mk<AnnAssign>(stmt.r);
        s->target = target(*left);
        s->annotation = expr(*type);
        s->value = right ? expr_or_tuple(*right) : nullptr;
        // Only a bare name counts: `x: int` is simple, while `(x): int` and `a.x: int` are not.
        s->simple = s->target->kind == ExprKind::Name && s->target->parens == 0;
        if (left->is(S::pattern_list_) || left->is(S::expression_list_)) fail(left->r, "only single target (not tuple) can be annotated");
        return s;
      }
      // With neither an annotation nor a right side there is nothing to assign.
      if (!right) invalid(first.r);
      targets.push_back(target(*left));
      if (right->is(S::assignment_)) {
        // The node is copied out by value, so it survives the end of this round's `Kids`.
        node = right->node;
        continue;
      }
      auto* s = mk<Assign>(stmt.r);
      s->targets = list(targets);
      s->value = expr_or_tuple(*right);
      return s;
    }
  }

  Stmt* import_statement(const Kid& k) {
    Kids kids(*this, k.node);
    std::vector<Alias> names;
    // `import a, b.c as d` gives one alias per comma-separated item.
    for (const Kid* n : kids.named()) names.push_back(alias(*n));
    auto* s = mk<Import>(k.r);
    s->names = list(names);
    return s;
  }

  // A single part needs no join and is returned as it is. Several parts are joined from their
  // normalized names, so whitespace around the dots, as in `a . b`, does not reach the result
  // "a.b".
  std::string_view dotted(const Kid& k) {
    Kids parts(*this, k.node);
    auto named = parts.named();
    if (named.size() == 1) return ident(*named[0]).id;
    std::string joined;
    for (const Kid* p : named) {
      if (!joined.empty()) joined += '.';
      joined += ident(*p).id;
    }
    return arena_.copy(joined);
  }

  Alias alias(const Kid& k) {
    // For `import a.b as c` the name is "a.b" and `asname` is `c`; without `as` the latter stays
    // empty.
    Alias a{};
    a.range = k.r;
    if (k.is(S::aliased_import_)) {
      Kids kids(*this, k.node);
      a.name = dotted(need(kids.field(f_.name_)));
      a.asname = ident(need(kids.field(f_.alias_)));
    } else if (k.is(S::dotted_name_)) {
      a.name = dotted(k);
    } else {
      invalid(k.r);
    }
    return a;
  }

  // Handles both the ordinary form and the `__future__` form, which differ only in where the
  // module name comes from.
  Stmt* import_from(const Kid& k) {
    Kids kids(*this, k.node);
    auto* s = mk<ImportFrom>(k.r);
    std::vector<Alias> names;
    if (k.is(S::future_import_statement_)) {
      s->module = "__future__";
    } else {
      const Kid* mod = kids.field(f_.module_name_);
      if (mod->is(S::relative_import_)) {
        Kids rel(*this, mod->node);
        for (const Kid& p : rel.all()) {
          // The level is the number of dots. The prefix may have blanks between them: `. ..` is
          // four bytes long with one blank, so the level is 3.
          if (p.is(S::import_prefix_)) s->level = p.r.end - p.r.start - static_cast<uint32_t>(count_spaces(p.r));
          // `from . import x` has no dotted name, so the module keeps its initial value.
          if (p.is(S::dotted_name_)) s->module = dotted(p);
        }
      } else {
        s->module = dotted(*mod);
      }
    }
    // The imported names repeat one field, so the children are scanned instead of asking for a
    // single one.
    for (const Kid& n : kids.all()) {
      if (n.field == f_.name_ && n.sym != S::Token) names.push_back(alias(n));
      // The star is a node of its own and does not come through `alias`; it is recorded as the
      // name "*" without an alias.
      if (n.is(S::wildcard_import_)) names.push_back(Alias{"*", {}, n.r});
    }
    s->names = list(names);
    return s;
  }

  size_t count_spaces(Range r) const {
    size_t n = 0;
    // Counts each byte that is not a dot, so tabs and line ends inside the prefix are covered too.
    for (char c : text(r)) n += c != '.';
    return n;
  }

  // Each parameter arrives wrapped in a `type` node whose only child tells the kind. In `[T: int,
  // *Ts, **P]` the first is a type variable with bound `int`, the second a `TypeVarTuple` and the
  // third a `ParamSpec`. A null node means that there is no bracketed list.
  List<TypeParam> type_params(const Kid* k) {
    if (!k) return {};
    Kids kids(*this, k->node);
    std::vector<TypeParam> out;
    for (const Kid* t : kids.named()) {
      if (!t->is(S::type_)) invalid(t->r);
      Kids inner(*this, t->node);
      auto named = inner.named();
      if (named.size() != 1) invalid(t->r);
      const Kid& p = *named[0];
      TypeParam tp{};
      tp.range = t->r;
      if (p.is(S::identifier_)) {
        tp.kind = TypeParam::Kind::TypeVar;
        tp.name = ident(p);
      } else if (p.is(S::constrained_type_)) {
        Kids parts(*this, p.node);
        auto pn = parts.named();
        // The two children are the name and its bound, in that order.
        if (pn.size() != 2) invalid(p.r);
        tp.kind = TypeParam::Kind::TypeVar;
        tp.name = ident(*single_type_child(*pn[0]));
        tp.bound = expr(*pn[1]);
      } else if (p.is(S::splat_type_)) {
        Kids parts(*this, p.node);
        // Both forms share one node type; only the token in front tells them apart.
        tp.kind = parts.token("**") ? TypeParam::Kind::ParamSpec : TypeParam::Kind::TypeVarTuple;
        tp.name = ident(*parts.first(S::identifier_));
      } else {
        invalid(p.r);
      }
      out.push_back(tp);
    }
    return list(out);
  }

  /// The identifier inside a `type` node that holds only one.
  const Kid* single_type_child(const Kid& t) {
    if (t.is(S::identifier_)) return &t;
    if (!t.is(S::type_)) invalid(t.r);
    // Only called where the grammar guarantees `type(identifier)`; the child
    // is re-read from the tree since `Kids` buffers are scoped.
    TSNode c = ts_node_named_child(t.node, 0);
    // The result lives in a member, so the next call overwrites it; the caller has to use it at
    // once, as `type_params` does by passing it straight to `ident`.
    scratch_kid_ = Kid{c, g_.sym[ts_node_symbol(c)], 0, {}, Range{ts_node_start_byte(c), ts_node_end_byte(c)}};
    if (!scratch_kid_.is(S::identifier_)) invalid(t.r);
    return &scratch_kid_;
  }

  // The left side is a `type` node that holds either a plain name or a generic type. In `type X[T]
  // = list[T]` it is the generic type: `X` becomes the name and `[T]` the type parameters.
  Stmt* type_alias(const Kid& k) {
    Kids kids(*this, k.node);
    auto* s = mk<TypeAlias>(k.r);
    const Kid* left = kids.field(f_.left_);
    Kids lk(*this, left->node);
    auto ln = lk.named();
    if (ln.size() == 1 && ln[0]->is(S::generic_type_)) {
      Kids gk(*this, ln[0]->node);
      const Kid* id = gk.first(S::identifier_);
      // The range covers the identifier alone, without the brackets after it.
      auto* name = mk<Name>(id->r);
      name->id = ident(*id).id;
      s->name = name;
      s->type_params = type_params(gk.first(S::type_parameter_));
    } else if (ln.size() == 1 && ln[0]->is(S::identifier_)) {
      auto* name = mk<Name>(ln[0]->r);
      name->id = ident(*ln[0]).id;
      s->name = name;
    } else {
      invalid(left->r);
    }
    s->value = expr(need(kids.field(f_.right_)));
    return s;
  }

  List<Stmt*> else_body(const Kid* k) {
    // `block` refuses empty bodies, so an empty list from here means that there was no `else`
    // clause.
    if (!k) return {};
    Kids kids(*this, k->node);
    return block(kids.field(f_.body_));
  }

  // Python's tree has no elif: each one is an `If` that forms the whole `orelse` of the `If`
  // before it. The grammar lists the clauses side by side, and this method nests them.
  Stmt* if_statement(const Kid& k) {
    Kids kids(*this, k.node);
    auto* s = mk<If>(k.r);
    s->test = expr(need(kids.field(f_.condition_)));
    s->body = block(kids.field(f_.consequence_));
    // elif/else clauses, nested from the last one up.
    std::vector<const Kid*> clauses;
    for (const Kid& c : kids.all())
      if (c.field == f_.alternative_ && c.sym != S::Token) clauses.push_back(&c);
    List<Stmt*> tail;
    // Going backwards, `tail` holds what the clause before it needs as its `orelse`. For `if a /
    // elif b / else`, the else body becomes `tail`, then the `If` for `b` takes it and becomes the
    // new `tail`, which the outer `If` receives.
    for (size_t i = clauses.size(); i-- > 0;) {
      const Kid& c = *clauses[i];
      if (c.is(S::else_clause_)) {
        // Only the last clause may be an `else`.
        if (i + 1 != clauses.size()) invalid(c.r);
        tail = else_body(&c);
        continue;
      }
      Kids ck(*this, c.node);
      auto* e = mk<If>(c.r);
      // Tells `elif b:` from an `else:` whose body is an `if b:`; the two trees are otherwise
      // alike.
      e->is_elif = true;
      e->test = expr(need(ck.field(f_.condition_)));
      e->body = block(ck.field(f_.consequence_));
      e->orelse = tail;
      e->range.end = end_of(tail.empty() ? e->body : tail, c.r.end);
      // `orelse` is a list, so the nested `If` is wrapped in an arena array of one.
      auto one = arena_.array<Stmt*>(1);
      one[0] = e;
      tail = one;
    }
    s->orelse = tail;
    s->range.end = end_of(tail.empty() ? s->body : tail, k.r.end);
    return s;
  }

  Stmt* for_statement(const Kid& k) {
    Kids kids(*this, k.node);
    auto* s = mk<For>(k.r);
    s->is_async = kids.token("async") != nullptr;
    s->target = target(need(kids.field(f_.left_)));
    std::vector<const Kid*> rights;
    for (const Kid& c : kids.all())
      if (c.field == f_.right_ && c.sym != S::Token) rights.push_back(&c);
    // One right-hand child may itself be a bare list, which `expr_or_tuple` resolves. Several of
    // them, as in `for x in a, b:`, are gathered into a tuple that spans from the first to the
    // last.
    if (rights.size() == 1) {
      s->iter = expr_or_tuple(*rights[0]);
    } else {
      std::vector<Expr*> elts;
      for (const Kid* r : rights) elts.push_back(expr(*r));
      auto* t = mk<Tuple>(Range{rights.front()->r.start, rights.back()->r.end});
      t->elts = list(elts);
      s->iter = t;
    }
    s->body = block(kids.field(f_.body_));
    s->orelse = else_body(kids.field(f_.alternative_));
    s->range.end = end_of(s->orelse.empty() ? s->body : s->orelse, k.r.end);
    return s;
  }

  // Walks the clauses in source order and carries `end` along, so the statement ends with the last
  // clause that has a body.
  Stmt* try_statement(const Kid& k) {
    Kids kids(*this, k.node);
    auto* s = mk<Try>(k.r);
    s->body = block(kids.field(f_.body_));
    std::vector<ExceptHandler> handlers;
    // Both flags are needed because mixing `except` and `except*` can only be judged once each
    // handler has been read.
    bool star = false, plain = false;
    uint32_t end = end_of(s->body, k.r.end);
    for (const Kid& c : kids.all()) {
      if (c.is(S::except_clause_) || c.is(S::except_group_clause_)) {
        bool is_star = false;
        // `is_star` is filled in by `handler`, which may find the star in the expression and not
        // only in the node type.
        handlers.push_back(handler(c, is_star));
        (is_star ? star : plain) = true;
        end = end_of(handlers.back().body, end);
      } else if (c.is(S::else_clause_)) {
        s->orelse = else_body(&c);
        end = end_of(s->orelse, end);
      } else if (c.is(S::finally_clause_)) {
        Kids fk(*this, c.node);
        s->finalbody = block(fk.first(S::block_));
        end = end_of(s->finalbody, end);
      }
    }
    if (star && plain) fail(k.r, "cannot have both 'except' and 'except*' on the same 'try'");
    // A `try` with only an `else`, or with nothing after its body, ends here.
    if (handlers.empty() && s->finalbody.empty()) fail(k.r, "expected 'except' or 'finally' block");
    s->is_star = star;
    s->handlers = list(handlers);
    s->range.end = end;
    return s;
  }

  // Lowers one clause and reports through `star` whether it is an `except*`. The name after `as`
  // is accepted in two tree shapes: as an alias field of the clause, or inside an as-pattern
  // child.
  ExceptHandler handler(const Kid& k, bool& star) {
    star = k.is(S::except_group_clause_);
    Kids kids(*this, k.node);
    ExceptHandler h{};
    h.range = k.r;
    const Kid* body = nullptr;
    std::vector<const Kid*> exprs;
    for (const Kid& c : kids.all()) {
      if (c.is(S::block_)) body = &c;
      else if (c.sym != S::Token) exprs.push_back(&c);
      else if (c.is(",")) fail(c.r, "multiple exception types must be parenthesized");
    }
    const Kid* alias = kids.field(f_.alias_);
    if (alias && alias->sym != S::Token) {
      // `except E as name` with fields value/alias.
      h.name = as_target_name(*alias);
      // The alias was collected with the other named children. Once it is removed, `exprs` holds
      // just the exception type, and the tests on its size below work for both shapes.
      std::erase(exprs, alias);
    }
    if (exprs.size() == 1 && exprs[0]->is(S::as_pattern_)) {
      Kids ak(*this, exprs[0]->node);
      auto an = ak.named();
      h.type = expr(*an.at(0));
      h.name = as_target_name(need(ak.field(f_.alias_)));
    } else if (exprs.size() == 1) {
      h.type = expr(*exprs[0]);
    } else if (exprs.size() > 1) {
      invalid(exprs[1]->r);
    }
    if (h.type && h.type->kind == ExprKind::Starred && h.type->parens == 0) {  // `except *E` with a space
      // The star belongs to the clause and not to the type, so the starred node is unwrapped to
      // its operand.
      h.type = static_cast<Starred*>(h.type)->value;
      star = true;
    }
    // A bare `except:` is fine, but `except*:` needs a type. The check comes after the unwrapping
    // above, since `star` may have been set only there.
    if (star && !h.type) fail(k.r, "expected one or more exception types");
    h.body = block(body);
    h.range.end = end_of(h.body, k.r.end);
    return h;
  }

  // Accepts a plain identifier or a target node that wraps exactly one, so `except E as a.b` is
  // refused.
  Identifier as_target_name(const Kid& k) {
    if (k.is(S::identifier_)) return ident(k);
    if (!k.is(S::as_pattern_target_)) invalid(k.r);
    Kids kids(*this, k.node);
    auto named = kids.named();
    if (named.size() != 1 || !named[0]->is(S::identifier_)) fail(k.r, "cannot use except statement with this target");
    return ident(*named[0]);
  }

  Stmt* with_statement(const Kid& k) {
    Kids kids(*this, k.node);
    auto* s = mk<With>(k.r);
    s->is_async = kids.token("async") != nullptr;
    std::vector<WithItem> items;
    // The items sit in a clause node between the keyword and the body.
    Kids clause(*this, kids.first(S::with_clause_)->node);
    for (const Kid* item : clause.named()) {
      if (!item->is(S::with_item_)) invalid(item->r);
      Kids ik(*this, item->node);
      // `value` may be redirected below to a child of the parenthesized group, hence a pointer and
      // not a reference.
      const Kid* value = &need(ik.field(f_.value_));
      WithItem w{};
      w.range = item->r;
      // `with (a as b):` reads as a parenthesized as-pattern.
      std::optional<Kids> group;
      if (value->is(S::parenthesized_expression_)) {
        // `group` is declared outside this branch because `value` then points into its buffer,
        // which must stay borrowed until the item is lowered. It is built in place since `Kids`
        // cannot be copied.
        group.emplace(*this, value->node);
        auto gn = group->named();
        // In `with (a as b):` the item shrinks from offsets 5 to 13, parentheses included, to 6 to
        // 12. Any other group, such as `with (a):`, is left for `expr`, which counts its
        // parentheses.
        if (gn.size() == 1 && gn[0]->is(S::as_pattern_)) value = gn[0], w.range = value->r;
      }
      if (value->is(S::as_pattern_)) {
        Kids ak(*this, value->node);
        w.context_expr = expr(*ak.named().at(0));
        const Kid* alias = &need(ak.field(f_.alias_));
        // The alias is a wrapper around a single target, which may be more than a name, as in
        // `with a as (b, c):`.
        Kids tk(*this, alias->node);
        auto tn = tk.named();
        if (tn.size() != 1) invalid(alias->r);
        w.optional_vars = target(*tn[0]);
      } else {
        w.context_expr = expr(*value);
      }
      items.push_back(w);
    }
    s->items = list(items);
    s->body = block(kids.field(f_.body_));
    s->range.end = end_of(s->body, k.r.end);
    return s;
  }

  // Collects the decorators and hands them to the definition, together with the offset of the
  // first decorator as the start of the whole statement.
  Stmt* decorated(const Kid& k) {
    Kids kids(*this, k.node);
    std::vector<Expr*> decorators;
    for (const Kid& d : kids.all()) {
      if (!d.is(S::decorator_)) continue;
      Kids dk(*this, d.node);
      auto named = dk.named();
      if (named.size() != 1) invalid(d.r);
      decorators.push_back(expr(*named[0]));
    }
    const Kid* def = kids.field(f_.definition_);
    if (def->is(S::function_definition_)) return function_def(*def, list(decorators), k.r.start);
    if (def->is(S::class_definition_)) return class_def(*def, list(decorators), k.r.start);
    invalid(def->r);
  }

  // `start` is where the range begins, decorators included, while `keyword_start` stays at the
  // definition's own first token, which is `async` for an async function.
  Stmt* function_def(const Kid& k, List<Expr*> decorators, uint32_t start) {
    Kids kids(*this, k.node);
    auto* s = mk<FunctionDef>(Range{start, k.r.end});
    s->keyword_start = k.r.start;
    s->is_async = kids.token("async") != nullptr;
    s->name = ident(need(kids.field(f_.name_)));
    s->type_params = type_params(kids.field(f_.type_parameters_));
    s->args = parameters(need(kids.field(f_.parameters_)));
    const Kid* ret = kids.field(f_.return_type_);
    s->returns = ret ? expr(*ret) : nullptr;
    s->decorator_list = decorators;
    s->body = block(kids.field(f_.body_));
    s->range.end = end_of(s->body, k.r.end);
    return s;
  }

  // Shares the convention of `function_def` for `start` and `keyword_start`.
  Stmt* class_def(const Kid& k, List<Expr*> decorators, uint32_t start) {
    Kids kids(*this, k.node);
    auto* s = mk<ClassDef>(Range{start, k.r.end});
    s->keyword_start = k.r.start;
    s->name = ident(need(kids.field(f_.name_)));
    s->type_params = type_params(kids.field(f_.type_parameters_));
    const Kid* sup = kids.field(f_.superclasses_);
    if (sup) {
      // Keeps `class A():` apart from `class A:`, which have the same empty bases and keywords.
      s->has_parens = true;
      // The base list has the form of call arguments, so keywords such as `metaclass=M` follow the
      // same rules.
      arguments(*sup, s->bases, s->keywords);
    }
    s->decorator_list = decorators;
    s->body = block(kids.field(f_.body_));
    s->range.end = end_of(s->body, k.r.end);
    return s;
  }

  // Sorts the parameters by what has been passed so far. For `a, /, b, *, c`: `a` goes to `args`,
  // the slash moves it to `posonly`, `b` goes to `args`, the star sets `after_star`, and `c` goes
  // to `kwonly`. Lambdas use it too.
  const Arguments* parameters(const Kid& k) {
    Kids kids(*this, k.node);
    std::vector<Arg> posonly, args, kwonly;
    const Arg* vararg = nullptr;
    const Arg* kwarg = nullptr;
    bool after_star = false;
    for (const Kid* p : kids.named()) {
      switch (p->sym) {
        case S::positional_separator_:
          // Refuses a second slash, a slash after a star, and a slash with nothing before it.
          if (!posonly.empty() || after_star || args.empty()) fail(p->r, "at least one argument must precede /");
          posonly = std::move(args);
          // A moved-from vector is valid but unspecified, so it is cleared before `b` in `a, /, b`
          // is added.
          args.clear();
          break;
        case S::keyword_separator_:
          if (after_star) fail(p->r, "* argument may appear only once");
          // Both a bare `*` and `*args` set this, so a second star of either kind is an error and
          // later names are keyword-only.
          after_star = true;
          break;
        case S::list_splat_pattern_:
        case S::dictionary_splat_pattern_:
        case S::typed_parameter_: {
          // `*args`, `**kw`, or any of them (or a name) with an annotation.
          Kids pk(*this, p->node);
          // In a typed parameter the first child is the name or the starred name and the
          // annotation is in a field; without a type the splat node itself is the inner one.
          const Kid* inner = p->is(S::typed_parameter_) ? &pk[0] : p;
          const Kid* type = p->is(S::typed_parameter_) ? pk.field(f_.type_) : nullptr;
          Arg a{};
          a.annotation = type ? expr(*type) : nullptr;
          if (inner->is(S::identifier_)) {
            a.arg = ident(*inner);
            // The range runs from the name to the end of the annotation, if there is one.
            a.range = Range{inner->r.start, type ? type->r.end : inner->r.end};
            (after_star ? kwonly : args).push_back(a);
            break;
          }
          Kids ik(*this, inner->node);
          const Kid* name = ik.first(S::identifier_);
          if (!name) invalid(inner->r);
          a.arg = ident(*name);
          // The stars are left out of the range: for `*args: int` it starts at `args`.
          a.range = Range{name->r.start, type ? type->r.end : name->r.end};
          // `Arguments` keeps a pointer to these two, so they are copied to the arena and do not
          // stay in the local.
          Arg* stored = arena_.make<Arg>(a);
          if (inner->is(S::list_splat_pattern_)) {
            if (after_star) fail(p->r, "* argument may appear only once");
            after_star = true;
            vararg = stored;
          } else {
            kwarg = stored;
          }
          break;
        }
        case S::identifier_: {
          Arg a{};
          a.arg = ident(*p);
          a.range = p->r;
          (after_star ? kwonly : args).push_back(a);
          break;
        }
        case S::default_parameter_:
        case S::typed_default_parameter_: {
          Kids pk(*this, p->node);
          Arg a{};
          const Kid* name = pk.field(f_.name_);
          const Kid* type = pk.field(f_.type_);
          a.arg = ident(*name);
          a.annotation = type ? expr(*type) : nullptr;
          a.default_value = expr(need(pk.field(f_.value_)));
          // The default value lies outside the parameter's range but is kept in `default_value`.
          a.range = Range{name->r.start, type ? type->r.end : name->r.end};
          (after_star ? kwonly : args).push_back(a);
          break;
        }
        default:
          fail(p->r, "invalid syntax");  // e.g. Python 2 tuple parameters
      }
    }
    // `def f(*)` and `def f(*, **kw)` both fail: the star has no name, and no keyword-only
    // parameter follows it.
    if (after_star && !vararg && kwonly.empty()) fail(k.r, "named arguments must follow bare *");
    auto* out = arena_.make<Arguments>();
    out->posonlyargs = list(posonly);
    out->args = list(args);
    out->vararg = vararg;
    out->kwonlyargs = list(kwonly);
    out->kwarg = kwarg;
    return out;
  }

  // ------------------------------------------------------------ match

  Stmt* match_statement(const Kid& k) {
    Kids kids(*this, k.node);
    auto* s = mk<Match>(k.r);
    std::vector<const Kid*> subjects;
    for (const Kid& c : kids.all())
      if (c.field == f_.subject_ && c.sym != S::Token) subjects.push_back(&c);
    // `match x:` has the plain subject, whereas `match x,:` has a tuple of one.
    if (subjects.size() == 1 && !kids.token(",")) {
      s->subject = expr(*subjects[0]);
    } else {
      std::vector<Expr*> elts;
      for (const Kid* e : subjects) elts.push_back(expr(*e));
      auto* t = mk<Tuple>(Range{subjects.front()->r.start, subjects.back()->r.end});
      // A trailing comma belongs to the tuple: in `match x,:` the range grows from 6 to 7 into 6
      // to 8.
      for (const Kid& c : kids.all())
        if (c.is(",") && c.r.start >= t->range.end) t->range.end = c.r.end;
      t->elts = list(elts);
      s->subject = t;
    }
    std::vector<MatchCase> cases;
    const Kid* body = kids.first(S::block_);
    if (!body) invalid(k.r);
    Kids bk(*this, body->node);
    for (const Kid* c : bk.named()) {
      if (!c->is(S::case_clause_)) invalid(c->r);
      Kids ck(*this, c->node);
      MatchCase mc{};
      // `case a, b:` puts several patterns directly in the clause; like the subject, they form a
      // sequence when there is more than one or a comma.
      std::vector<const Kid*> pats;
      for (const Kid& p : ck.all())
        if (p.is(S::case_pattern_)) pats.push_back(&p);
      if (pats.size() == 1 && !ck.token(",")) {
        mc.pattern = pattern(*pats[0]);
      } else {
        std::vector<Pattern*> elts;
        for (const Kid* p : pats) elts.push_back(pattern(*p));
        auto* seq = mk<MatchSequence>(Range{pats.front()->r.start, pats.back()->r.end});
        // Extends the range over a trailing comma, as for the subject. The bound at the body keeps
        // the search within the head of the clause.
        for (const Kid& t : ck.all())
          if (t.is(",") && t.r.start >= seq->range.end && t.r.start < ck.field(f_.consequence_)->r.start) seq->range.end = t.r.end;
        seq->patterns = list(elts);
        mc.pattern = seq;
      }
      const Kid* guard = ck.field(f_.guard_);
      if (guard) {
        // The guard is an `if` clause node whose child is the condition.
        Kids gk(*this, guard->node);
        mc.guard = expr(*gk.named().at(0));
      }
      mc.body = block(ck.field(f_.consequence_));
      // The case ends with its last statement, and the whole `match` then ends with its last case.
      mc.range = Range{c->r.start, end_of(mc.body, c->r.end)};
      cases.push_back(mc);
    }
    s->cases = list(cases);
    s->range.end = cases.empty() ? k.r.end : cases.back().range.end;
    return s;
  }

  /// Lowers the pattern nodes among `kids` (a union's alternatives, a
  /// sequence's items), joining a leading "-" with its number.
  std::vector<Pattern*> patterns(std::span<const Kid> kids) {
    std::vector<Pattern*> out;
    for (size_t i = 0; i < kids.size(); ++i) {
      const Kid& k = kids[i];
      if (k.is("-") && i + 1 < kids.size()) {
        // `++i` consumes the number as well, so it is not lowered a second time as a pattern of
        // its own.
        const Kid& num = kids[++i];
        auto* neg = mk<UnaryOp>(Range{k.r.start, num.r.end});
        neg->op = UnaryOpKind::USub;
        neg->operand = expr(num);
        auto* v = mk<MatchValue>(neg->range);
        v->value = neg;
        out.push_back(v);
        continue;
      }
      if (k.is("_")) {
        // The wildcard is a `MatchAs` with neither a name nor an inner pattern.
        out.push_back(mk<MatchAs>(k.r));
        continue;
      }
      // What is left are separators and brackets, such as "|", "," and "(".
      if (k.sym == S::Token) continue;
      out.push_back(pattern(k));
    }
    return out;
  }

  // Lowers one pattern node. Expressions inside patterns, such as literals, go through `expr`, and
  // the two share the same depth count.
  Pattern* pattern(const Kid& k) {
    Depth depth(*this, k.r);
    switch (k.sym) {
      case S::case_pattern_: {
        Kids kids(*this, k.node);
        auto ps = patterns(kids.all());
        // A case pattern wraps exactly one pattern, though a negative number takes two children
        // for it; `patterns` has joined these by now.
        if (ps.size() != 1) invalid(k.r);
        // The result takes on the wrapper's range.
        ps[0]->range = k.r;
        return ps[0];
      }
      case S::dotted_name_: {
        Kids kids(*this, k.node);
        auto named = kids.named();
        // A lone name captures the subject, while a dotted one is looked up and compared: `case x`
        // binds, `case a.b` does not.
        if (named.size() == 1) {
          auto* p = mk<MatchAs>(k.r);
          p->name = ident(*named[0]);
          return p;
        }
        auto* v = mk<MatchValue>(k.r);
        v->value = dotted_expr(named);
        return v;
      }
      case S::true_:
      case S::false_:
      case S::none_: {
        auto* p = mk<MatchSingleton>(k.r);
        p->value = expr(k);
        return p;
      }
      case S::integer_:
      case S::float_:
      case S::string_:
      case S::concatenated_string_: {
        auto* v = mk<MatchValue>(k.r);
        v->value = expr(k);
        // Whether a string is an f-string shows only after lowering, since the node type is the
        // same.
        if (v->value->kind == ExprKind::JoinedStr) fail(k.r, "patterns may only match literals and attribute lookups");
        return v;
      }
      case S::complex_pattern_: {
        Kids kids(*this, k.node);
        // [-] real (+|-) imag
        size_t i = 0;
        Expr* real;
        // For `-1 + 2j` the children are "-", 1, "+", 2j: the first two form the negated real
        // part, so the operator is at index 2. Without the sign it is at index 1.
        if (kids[0].is("-")) {
          auto* neg = mk<UnaryOp>(Range{kids[0].r.start, kids[1].r.end});
          neg->op = UnaryOpKind::USub;
          neg->operand = expr(kids[1]);
          real = neg;
          i = 2;
        } else {
          real = expr(kids[0]);
          i = 1;
        }
        // Both an operator and an imaginary part must follow the real part, or the reads below
        // would run past the children.
        if (i + 1 >= kids.size()) invalid(k.r);
        auto* bin = mk<BinOp>(k.r);
        bin->left = real;
        bin->op = kids[i].is("+") ? Operator::Add : Operator::Sub;
        bin->right = expr(kids[i + 1]);
        auto* v = mk<MatchValue>(k.r);
        v->value = bin;
        return v;
      }
      case S::union_pattern_: {
        Kids kids(*this, k.node);
        auto* p = mk<MatchOr>(k.r);
        p->patterns = list(patterns(kids.all()));
        return p;
      }
      case S::as_pattern_: {
        Kids kids(*this, k.node);
        auto* p = mk<MatchAs>(k.r);
        p->pattern = pattern(*kids.named().at(0));
        // The name is the identifier that stands after `as`; one in front of it would belong to
        // the pattern.
        const Kid* name = nullptr;
        for (const Kid& c : kids.all())
          if (c.is(S::identifier_) && c.r.start > kids.token("as")->r.start) name = &c;
        if (!name) fail(k.r, "invalid pattern target");
        p->name = ident(*name);
        return p;
      }
      case S::list_pattern_:
      case S::tuple_pattern_: {
        Kids kids(*this, k.node);
        auto ps = patterns(kids.all());
        // The comma makes the difference: `(p)` is just `p`, `(p,)` is a sequence of one, and
        // `[p]` is a sequence either way.
        if (k.is(S::tuple_pattern_) && ps.size() == 1 && !kids.token(",")) return ps[0];  // a group
        auto* p = mk<MatchSequence>(k.r);
        p->patterns = list(ps);
        return p;
      }
      case S::splat_pattern_: {
        Kids kids(*this, k.node);
        auto* p = mk<MatchStar>(k.r);
        // `**rest` is valid only inside a mapping, where the case below reads it without coming
        // here.
        if (kids.token("**")) invalid(k.r);
        // Without an identifier child the star binds nothing and the name stays unset.
        if (const Kid* id = kids.first(S::identifier_)) p->name = ident(*id);
        return p;
      }
      case S::dict_pattern_: {
        Kids kids(*this, k.node);
        auto* p = mk<MatchMapping>(k.r);
        std::vector<Expr*> keys;
        std::vector<Pattern*> values;
        // Keys, colons and values are one flat list of children. For `{"a": x, -1: y}` the string
        // goes to `keys`, the colon sets the flag, `x` goes to `values` and clears it, then "-"
        // and 1 form the next key, and so on.
        bool expect_value = false;
        for (size_t i = 0; i < kids.size(); ++i) {
          const Kid& c = kids[i];
          if (c.is(S::splat_pattern_)) {
            Kids sk(*this, c.node);
            const Kid* id = sk.first(S::identifier_);
            if (!id) invalid(c.r);
            p->rest = ident(*id);
          } else if (expect_value && (c.is(S::case_pattern_) || c.sym != S::Token)) {
            values.push_back(pattern(c));
            expect_value = false;
          } else if (c.is("-") && i + 1 < kids.size()) {
            auto* neg = mk<UnaryOp>(Range{c.r.start, kids[i + 1].r.end});
            neg->op = UnaryOpKind::USub;
            neg->operand = expr(kids[++i]);
            keys.push_back(neg);
          } else if (c.sym != S::Token) {
            if (c.is(S::dotted_name_)) {
              Kids dk(*this, c.node);
              keys.push_back(dotted_expr(dk.named()));
            } else if (c.is(S::complex_pattern_)) {
              // The cast holds because the complex pattern case of `pattern` returns a
              // `MatchValue`.
              keys.push_back(pattern(c)->as<MatchValue>()->value);
            } else {
              keys.push_back(expr(c));
            }
          } else if (c.is(":")) {
            expect_value = true;
          }
        }
        // Keys and patterns are parallel lists, so a key without a value, or the reverse, is
        // refused.
        if (keys.size() != values.size()) invalid(k.r);
        p->keys = list(keys);
        p->patterns = list(values);
        return p;
      }
      case S::class_pattern_: {
        Kids kids(*this, k.node);
        auto* p = mk<MatchClass>(k.r);
        const Kid* cls = kids.first(S::dotted_name_);
        Kids ck(*this, cls->node);
        p->cls = dotted_expr(ck.named());
        std::vector<Pattern*> pos, kwd;
        // `attrs` runs parallel to `kwd`: entry i names the attribute that pattern i is matched
        // against.
        std::vector<Identifier> attrs;
        for (const Kid& c : kids.all()) {
          if (!c.is(S::case_pattern_)) continue;
          Kids inner(*this, c.node);
          if (inner.size() == 1 && inner[0].is(S::keyword_pattern_)) {
            Kids kp(*this, inner[0].node);
            attrs.push_back(ident(kp[0]));
            // Skips the attribute name and the "=". The remainder goes through `patterns` and not
            // `pattern`, because a value such as `-1` is two children.
            auto ps = patterns(kp.all().subspan(2));
            if (ps.size() != 1) invalid(inner[0].r);
            kwd.push_back(ps[0]);
          } else {
            // Once a keyword pattern has been seen, a positional one is an error, as in a call.
            if (!kwd.empty()) fail(c.r, "positional patterns follow keyword patterns");
            pos.push_back(pattern(c));
          }
        }
        p->patterns = list(pos);
        p->kwd_attrs = list(attrs);
        p->kwd_patterns = list(kwd);
        return p;
      }
      default:
        fail(k.r, "invalid pattern");
    }
  }

  /// `a.b.c` from the identifiers of a dotted name.
  Expr* dotted_expr(const std::vector<const Kid*>& parts) {
    // Builds from the left: `a.b.c` is the attribute `c` of the attribute `b` of the name `a`, and
    // each range starts at `a`. `parts` must not be empty.
    auto* n = mk<Name>(parts[0]->r);
    n->id = ident(*parts[0]).id;
    Expr* e = n;
    for (size_t i = 1; i < parts.size(); ++i) {
      auto* a = mk<Attribute>(Range{parts[0]->r.start, parts[i]->r.end});
      a->value = e;
      a->attr = ident(*parts[i]);
      e = a;
    }
    return e;
  }

  // ------------------------------------------------------------ expressions

  /// An expression, where a bare `a, b` (an expression or pattern list) is a tuple.
  Expr* expr_or_tuple(const Kid& k) {
    if (k.is(S::expression_list_) || k.is(S::pattern_list_)) {
      Kids kids(*this, k.node);
      return tuple_of(kids, k.r);
    }
    return expr(k);
  }

  /// The named children of `kids` as one expression: a tuple when there are
  /// several or a comma.
  Expr* tuple_of(const Kids& kids, Range r) {
    auto named = kids.named();
    // A single child is that expression, and a trailing comma turns it into a tuple of one.
    if (named.size() == 1 && !kids.token(",")) return expr(*named[0]);
    std::vector<Expr*> elts;
    for (const Kid* e : named) elts.push_back(expr(*e));
    auto* t = mk<Tuple>(r);
    t->elts = list(elts);
    return t;
  }

  std::vector<Expr*> elements(const Kid& k) {
    // Lowers each named child; enough for lists and sets, where commas do not change the meaning.
    Kids kids(*this, k.node);
    std::vector<Expr*> out;
    for (const Kid* e : kids.named()) out.push_back(expr(*e));
    return out;
  }

  // Lowers one expression node. It is where the recursion of the expression methods meets, so the
  // depth is counted here. Most nodes keep the node's range; parentheses are not part of it and
  // are counted in `parens`.
  Expr* expr(const Kid& k) {
    Depth depth(*this, k.r);
    switch (k.sym) {
      case S::identifier_: {
        auto* n = mk<Name>(k.r);
        n->id = identifier_text(k.r);
        return n;
      }
      case S::integer_:
      case S::float_: return number(k);
      case S::true_:
      case S::false_: {
        auto* b = mk<BoolLit>(k.r);
        b->value = k.is(S::true_);
        return b;
      }
      case S::none_: return mk<NoneLit>(k.r);
      case S::ellipsis_: return mk<EllipsisLit>(k.r);
      case S::string_:
      case S::concatenated_string_: return string(k);
      case S::parenthesized_expression_: {
        Kids kids(*this, k.node);
        auto named = kids.named();
        if (named.size() != 1) invalid(k.r);
        Expr* e = expr(*named[0]);
        // Only the count changes, not the range. It stops at 255 instead of going on, so deeper
        // groups look the same as 255.
        if (e->parens < 255) ++e->parens;
        return e;
      }
      case S::tuple_:
      case S::tuple_pattern_: {
        Kids kids(*this, k.node);
        auto named = kids.named();
        if (k.is(S::tuple_pattern_) && named.size() == 1 && !kids.token(",")) {
          Expr* e = expr(*named[0]);  // `(a) = 1`: a group, not a tuple
          if (e->parens < 255) ++e->parens;
          return e;
        }
        // A tuple's own parentheses are inside its range and are not counted in `parens`.
        auto* t = mk<Tuple>(k.r);
        std::vector<Expr*> elts;
        for (const Kid* e : named) elts.push_back(expr(*e));
        t->elts = list(elts);
        return t;
      }
      case S::expression_list_:
      case S::pattern_list_: return expr_or_tuple(k);
      case S::list_:
      case S::list_pattern_: {
        auto* l = mk<ListExpr>(k.r);
        l->elts = list(elements(k));
        return l;
      }
      case S::set_: {
        auto* s = mk<Set>(k.r);
        s->elts = list(elements(k));
        return s;
      }
      case S::dictionary_: return dict(k);
      case S::list_splat_:
      case S::list_splat_pattern_: {
        Kids kids(*this, k.node);
        auto* s = mk<Starred>(k.r);
        s->value = expr(*kids.named().at(0));
        return s;
      }
      case S::parenthesized_list_splat_: {
        Kids kids(*this, k.node);
        Expr* e = expr(*kids.named().at(0));
        // Marks `(*a)` as parenthesized, which keeps `hoist_star` from moving the star and the
        // index code from wrapping it in a tuple.
        if (e->parens < 255) ++e->parens;
        return e;
      }
      case S::list_comprehension_:
      case S::set_comprehension_:
      case S::dictionary_comprehension_:
      case S::generator_expression_: return comprehension(k);
      case S::binary_operator_: return binary(k);
      case S::boolean_operator_: return boolean(k);
      case S::not_operator_: {
        Kids kids(*this, k.node);
        auto* u = mk<UnaryOp>(k.r);
        u->op = UnaryOpKind::Not;
        u->operand = expr(need(kids.field(f_.argument_)));
        return u;
      }
      case S::unary_operator_: {
        Kids kids(*this, k.node);
        auto* u = mk<UnaryOp>(k.r);
        std::string_view op = kids[0].tok;
        // The operator is the first child; what is neither "-" nor "+" is the inversion `~`.
        u->op = op == "-" ? UnaryOpKind::USub : op == "+" ? UnaryOpKind::UAdd : UnaryOpKind::Invert;
        u->operand = expr(need(kids.field(f_.argument_)));
        return u;
      }
      case S::comparison_operator_: return compare(k);
      case S::conditional_expression_: {
        Kids kids(*this, k.node);
        auto named = kids.named();
        if (named.size() != 3) invalid(k.r);
        auto* e = mk<IfExp>(k.r);
        // The children are in source order, so in `a if b else c` the body comes first and the
        // test second.
        e->body = expr(*named[0]);
        e->test = expr(*named[1]);
        e->orelse = expr(*named[2]);
        return e;
      }
      case S::named_expression_: {
        Kids kids(*this, k.node);
        auto* e = mk<NamedExpr>(k.r);
        e->target = expr(need(kids.field(f_.name_)));
        e->value = expr(need(kids.field(f_.value_)));
        return e;
      }
      case S::lambda_: {
        Kids kids(*this, k.node);
        auto* l = mk<Lambda>(k.r);
        const Kid* params = kids.field(f_.parameters_);
        // A lambda without parameters gets an empty `Arguments`, so `args` is set in both cases.
        l->args = params ? parameters(*params) : arena_.make<Arguments>();
        l->body = expr(need(kids.field(f_.body_)));
        return l;
      }
      case S::call_: {
        Kids kids(*this, k.node);
        auto* c = mk<Call>(k.r);
        c->func = expr(need(kids.field(f_.function_)));
        // Must follow the lowering of the callee, since the star shows only then. From here on,
        // `c->func` is the bare operand and `star`, if set, is what the caller gets.
        Starred* star = hoist_star(c->func, c);
        const Kid* args = kids.field(f_.arguments_);
        // In `f(x for x in y)` the grammar makes the generator itself the argument node, with the
        // call's parentheses as its own.
        if (args->is(S::generator_expression_)) {
          auto one = arena_.array<Expr*>(1);
          one[0] = expr(*args);
          c->args = one;
        } else {
          arguments(*args, c->args, c->keywords);
        }
        // The cast gives both branches of the conditional a common type.
        return star ? star : static_cast<Expr*>(c);
      }
      case S::attribute_: {
        Kids kids(*this, k.node);
        auto* a = mk<Attribute>(k.r);
        a->value = expr(need(kids.field(f_.object_)));
        Starred* star = hoist_star(a->value, a);
        a->attr = ident(need(kids.field(f_.attribute_)));
        return star ? star : static_cast<Expr*>(a);
      }
      case S::subscript_: {
        Kids kids(*this, k.node);
        auto* s = mk<Subscript>(k.r);
        s->value = expr(need(kids.field(f_.value_)));
        Starred* star = hoist_star(s->value, s);
        std::vector<const Kid*> idx;
        bool comma = false;
        for (const Kid& c : kids.all()) {
          if (c.field == f_.subscript_ && c.sym != S::Token) idx.push_back(&c);
          if (c.is(",")) comma = true;
        }
        // `a[b]` indexes with `b`, and `a[b,]` with a tuple of one.
        if (idx.size() == 1 && !comma) {
          s->slice = expr(*idx[0]);
          if (s->slice->kind == ExprKind::Starred && s->slice->parens == 0) {  // a[*b] indexes with a tuple
            auto* t = mk<Tuple>(s->slice->range);
            auto one = arena_.array<Expr*>(1);
            one[0] = s->slice;
            t->elts = one;
            s->slice = t;
          }
        } else {
          std::vector<Expr*> elts;
          for (const Kid* i : idx) elts.push_back(expr(*i));
          // The tuple has no brackets of its own, so its range runs from the first index to a
          // trailing comma: for `a[b, c,]` it is 2 to 7.
          uint32_t end = idx.back()->r.end;
          for (const Kid& c : kids.all())
            if (c.is(",") && c.r.start >= end) end = c.r.end;
          auto* t = mk<Tuple>(Range{idx.front()->r.start, end});
          t->elts = list(elts);
          s->slice = t;
        }
        return star ? star : static_cast<Expr*>(s);
      }
      case S::slice_: {
        Kids kids(*this, k.node);
        auto* s = mk<Slice>(k.r);
        // The colons seen so far tell which part comes next. In `a[::2]` both precede the 2, so it
        // is the step, and the other two parts stay unset.
        int colons = 0;
        for (const Kid& c : kids.all()) {
          if (c.is(":")) ++colons;
          else if (c.sym != S::Token) (colons == 0 ? s->lower : colons == 1 ? s->upper : s->step) = expr(c);
        }
        return s;
      }
      case S::await_: {
        Kids kids(*this, k.node);
        auto* a = mk<Await>(k.r);
        a->value = expr(*kids.named().at(0));
        return a;
      }
      case S::yield_: {
        Kids kids(*this, k.node);
        auto named = kids.named();
        // The token is what separates `yield from x` from `yield x`.
        if (kids.token("from")) {
          auto* y = mk<YieldFrom>(k.r);
          y->value = expr(*named.at(0));
          return y;
        }
        auto* y = mk<Yield>(k.r);
        y->value = named.empty() ? nullptr : expr_or_tuple(*named[0]);
        return y;
      }
      case S::type_: {
        Kids kids(*this, k.node);
        auto named = kids.named();
        // A `type` node only wraps an annotation and adds nothing of its own, so it disappears
        // here.
        if (named.size() != 1) invalid(k.r);
        return expr(*named[0]);
      }
      case S::generic_type_: {
        // `list[int]` in an annotation.
        Kids kids(*this, k.node);
        auto* s = mk<Subscript>(k.r);
        // The first child is the generic's name, and the bracketed part is a node of its own.
        s->value = expr(kids[0]);
        const Kid* params = kids.first(S::type_parameter_);
        Kids pk(*this, params->node);
        auto named = pk.named();
        if (named.size() == 1 && !pk.token(",")) {
          s->slice = expr(*named[0]);
          if (s->slice->kind == ExprKind::Starred && s->slice->parens == 0) {  // list[*Ts] indexes with a tuple
            auto* t = mk<Tuple>(s->slice->range);
            auto one = arena_.array<Expr*>(1);
            one[0] = s->slice;
            t->elts = one;
            s->slice = t;
          }
        } else {
          std::vector<Expr*> elts;
          for (const Kid* e : named) elts.push_back(expr(*e));
          auto* t = mk<Tuple>(Range{named.front()->r.start, named.back()->r.end});
          t->elts = list(elts);
          s->slice = t;
        }
        return s;
      }
      case S::union_type_: {
        Kids kids(*this, k.node);
        auto named = kids.named();
        // `int | str` in an annotation is the same `BinOp` that the expression would give, so
        // later stages see one form.
        auto* b = mk<BinOp>(k.r);
        b->left = expr(*named.at(0));
        b->op = Operator::BitOr;
        b->right = expr(*named.at(1));
        return b;
      }
      case S::member_type_: {
        Kids kids(*this, k.node);
        auto named = kids.named();
        auto* a = mk<Attribute>(k.r);
        a->value = expr(*named.at(0));
        a->attr = ident(*named.at(1));
        return a;
      }
      case S::splat_type_: {
        Kids kids(*this, k.node);
        // `**P` is meaningful only in a type parameter list, which `type_params` reads without
        // coming here.
        if (kids.token("**")) invalid(k.r);
        auto* s = mk<Starred>(k.r);
        s->value = expr(*kids.named().at(0));
        return s;
      }
      // `arguments` takes keyword arguments out before calling `expr`, so one that arrives here
      // stands in a place that allows none.
      case S::keyword_argument_:
        fail(k.r, "invalid syntax. Maybe you meant '==' or ':=' instead of '='?");
      // `with` and `except` take their `as` apart themselves; anywhere else it is not an
      // expression.
      case S::as_pattern_:
        invalid(k.r);
      default:
        invalid(k.r);
    }
  }

  /// The grammar binds `*` tighter than a call, attribute or subscript
  /// (`*a.b()` reads as `(*a).b()`); Python binds it looser. When `value`, the
  /// operand of such a `node`, is an unparenthesized starred expression, the
  /// star moves out: `value` becomes the starred operand, `node` starts there,
  /// and the returned `Starred` (spanning the old range) stands for the node.
  Starred* hoist_star(Expr*& value, Expr* node) {
    // For `*a.b()` this runs twice. The attribute becomes 1 to 4 under a star of 0 to 4; that star
    // is then the callee, so the call becomes 1 to 6 under a star of 0 to 6.
    if (value->kind != ExprKind::Starred || value->parens != 0) return nullptr;
    auto* star = static_cast<Starred*>(value);
    // Copies the old range, so it has to come before the start of `node` is moved.
    auto* out = mk<Starred>(node->range);
    value = star->value;
    node->range.start = value->range.start;
    out->value = node;
    return out;
  }

  // Splits call arguments, or class bases, into positional ones and keywords. `**x` is kept as a
  // keyword without a name. Both lists are written only at the end.
  void arguments(const Kid& k, List<Expr*>& args_out, List<Keyword>& kw_out) {
    Kids kids(*this, k.node);
    std::vector<Expr*> args;
    std::vector<Keyword> kws;
    bool seen_double_star = false;
    for (const Kid* a : kids.named()) {
      if (a->is(S::keyword_argument_)) {
        Kids ak(*this, a->node);
        const Kid* name = ak.field(f_.name_);
        // `f(a.b=1)` parses in the grammar, but Python allows only a plain name before the "=".
        if (!name->is(S::identifier_)) fail(name->r, "expression cannot contain assignment, perhaps you meant \"==\"?");
        kws.push_back(Keyword{ident(*name), expr(need(ak.field(f_.value_))), a->r});
      } else if (a->is(S::dictionary_splat_)) {
        Kids ak(*this, a->node);
        kws.push_back(Keyword{{}, expr(*ak.named().at(0)), a->r});
        seen_double_star = true;
      } else {
        // Tested before the general rule below: `kws` is not empty after `**x` either, so the
        // other message would hide this one.
        if (seen_double_star && !a->is(S::list_splat_)) fail(a->r, "positional argument follows keyword argument unpacking");
        // `f(k=1, *a)` is valid Python, so a splat is exempt.
        if (!kws.empty() && !a->is(S::list_splat_)) fail(a->r, "positional argument follows keyword argument");
        if (a->is(S::generator_expression_) && kids.named().size() > 1 && a->r.start + 1 < a->r.end &&
            src_[a->r.start] != '(') {
          fail(a->r, "Generator expression must be parenthesized");
        }
        args.push_back(expr(*a));
      }
    }
    args_out = list(args);
    kw_out = list(kws);
  }

  Expr* dict(const Kid& k) {
    Kids kids(*this, k.node);
    auto* d = mk<Dict>(k.r);
    std::vector<DictItem> items;
    for (const Kid* c : kids.named()) {
      if (c->is(S::pair_)) {
        Kids pk(*this, c->node);
        items.push_back(DictItem{expr(need(pk.field(f_.key_))), expr(need(pk.field(f_.value_))), c->r});
      } else if (c->is(S::dictionary_splat_)) {
        Kids sk(*this, c->node);
        // A null key marks `**m` inside a dictionary; it keeps its place among the items, as the
        // order decides which value wins.
        items.push_back(DictItem{nullptr, expr(*sk.named().at(0)), c->r});
      } else {
        invalid(c->r);
      }
    }
    d->items = list(items);
    return d;
  }

  // Collects the `for` and `if` clauses into generators and then lowers the element. The four
  // kinds share this and differ in the node made at the end.
  Expr* comprehension(const Kid& k) {
    Kids kids(*this, k.node);
    std::vector<Comprehension> gens;
    for (const Kid& c : kids.all()) {
      if (c.is(S::for_in_clause_)) {
        Kids fk(*this, c.node);
        Comprehension g{};
        g.is_async = fk.token("async") != nullptr;
        g.target = target(need(fk.field(f_.left_)));
        std::vector<const Kid*> rights;
        for (const Kid& r : fk.all())
          if (r.field == f_.right_ && r.sym != S::Token) rights.push_back(&r);
        // Python allows no bare tuple here, so `[x for x in a, b]` fails. Only a comma after the
        // start of the iterable counts, since an earlier one belongs to the target.
        if (rights.size() != 1 || (fk.token(",") && fk.token(",")->r.start > rights[0]->r.start)) invalid(c.r);
        g.iter = expr(*rights[0]);
        g.range = c.r;
        gens.push_back(g);
      } else if (c.is(S::if_clause_)) {
        // A condition belongs to the `for` before it, so one must have been seen.
        if (gens.empty()) invalid(c.r);
        Kids ik(*this, c.node);
        Comprehension& g = gens.back();
        // Arena lists have a fixed size, so a further condition means copying the list, appending
        // and storing it anew.
        std::vector<Expr*> ifs(g.ifs.begin(), g.ifs.end());
        ifs.push_back(expr(*ik.named().at(0)));
        g.ifs = list(ifs);
        // The generator's range grows to take in its conditions.
        g.range.end = c.r.end;
      }
    }
    const Kid* body = kids.field(f_.body_);
    if (k.is(S::dictionary_comprehension_)) {
      auto* d = mk<DictComp>(k.r);
      // A dictionary comprehension must have a `key: value` pair as its body.
      if (!body->is(S::pair_)) invalid(body->r);
      Kids pk(*this, body->node);
      d->key = expr(need(pk.field(f_.key_)));
      d->value = expr(need(pk.field(f_.value_)));
      d->generators = list(gens);
      return d;
    }
    Expr* elt = expr(*body);
    auto gl = list(gens);
    switch (k.sym) {
      case S::list_comprehension_: {
        auto* c = mk<ListComp>(k.r);
        c->elt = elt, c->generators = gl;
        return c;
      }
      case S::set_comprehension_: {
        auto* c = mk<SetComp>(k.r);
        c->elt = elt, c->generators = gl;
        return c;
      }
      default: {
        auto* c = mk<GeneratorExp>(k.r);
        c->elt = elt, c->generators = gl;
        return c;
      }
    }
  }

  // Serves binary expressions and, once the "=" is cut off, augmented assignments.
  Operator operator_of(std::string_view op, Range r) {
    static constexpr std::pair<std::string_view, Operator> ops[] = {
        {"+", Operator::Add},     {"-", Operator::Sub},      {"*", Operator::Mult},   {"@", Operator::MatMult},
        {"/", Operator::Div},     {"%", Operator::Mod},      {"**", Operator::Pow},   {"<<", Operator::LShift},
        {">>", Operator::RShift}, {"|", Operator::BitOr},    {"^", Operator::BitXor}, {"&", Operator::BitAnd},
        {"//", Operator::FloorDiv}};
    for (const auto& [t, o] : ops)
      if (t == op) return o;
    invalid(r);
  }

  /// Binary operators. The grammar gets the precedence of `^` and `&` the
  /// wrong way round, so the operands and operators of a whole unparenthesized
  /// operator tree are read in order (without recursion, as long chains nest
  /// deeply) and re-associated by Python's precedence.
  Expr* binary(const Kid& k) {
    struct Item {
      TSNode node;
      bool is_op;
    };
    // An explicit stack replaces recursion, so a sum of thousands of terms uses neither native
    // stack nor depth levels for its spine.
    std::vector<Item> todo{{k.node, false}};
    std::vector<Item> seq;
    while (!todo.empty()) {
      Item it = todo.back();
      todo.pop_back();
      // Only bare operator nodes are taken apart. A parenthesized expression is another node type,
      // so it stays one operand and its grouping is kept.
      if (!it.is_op && g_.sym[ts_node_symbol(it.node)] == S::binary_operator_) {
        TSNode left = ts_node_child_by_field_id(it.node, f_.left_);
        TSNode op = ts_node_child_by_field_id(it.node, f_.operator_);
        TSNode right = ts_node_child_by_field_id(it.node, f_.right_);
        if (ts_node_is_null(left) || ts_node_is_null(op) || ts_node_is_null(right)) invalid(k.r);
        // Pushed in reverse so that the left side is popped first; `seq` then comes out in source
        // order.
        todo.push_back({right, false});
        todo.push_back({op, true});
        todo.push_back({left, false});
        continue;
      }
      seq.push_back(it);
    }
    struct Operand {
      Expr* e;
      // In `(a) + b` the operand's node spans 1 to 2 but its group 0 to 3, and the sum has to
      // start at 0.
      Range outer;  // with the operand's own parentheses
    };
    std::vector<Operand> operands;
    std::vector<std::pair<Operator, Range>> ops;
    // A higher number binds tighter; the default covers `*`, `@`, `/`, `%` and `//`.
    auto prec = [](Operator op) {
      switch (op) {
        case Operator::BitOr: return 1;
        case Operator::BitXor: return 2;
        case Operator::BitAnd: return 3;
        case Operator::LShift:
        case Operator::RShift: return 4;
        case Operator::Add:
        case Operator::Sub: return 5;
        case Operator::Pow: return 7;
        default: return 6;
      }
    };
    // Joins the top two operands with the top operator and leaves the result in the left one's
    // place, so each call removes one operand and one operator.
    auto reduce = [&] {
      Operand right = operands.back();
      operands.pop_back();
      Operand& left = operands.back();
      auto* b = mk<BinOp>(Range{left.outer.start, right.outer.end});
      b->left = left.e;
      b->op = ops.back().first;
      b->right = right.e;
      ops.pop_back();
      left = Operand{b, b->range};
    };
    for (const Item& it : seq) {
      Kid kid = kid_of(it.node);
      if (!it.is_op) {
        operands.push_back(Operand{expr(kid), kid.r});
        continue;
      }
      // Before an operator is stacked, those that bind tighter are applied. Equal ones are applied
      // too, so `a - b - c` groups from the left; `**` is exempt, so `a ** b ** c` groups from the
      // right. In `a ^ b & c` the `^` has to wait, since 2 is less than 3.
      Operator op = operator_of(kid.tok, kid.r);
      while (!ops.empty() && (prec(ops.back().first) > prec(op) || (prec(ops.back().first) == prec(op) && op != Operator::Pow))) reduce();
      ops.emplace_back(op, kid.r);
    }
    while (!ops.empty()) reduce();
    // What remains must be the one finished tree.
    if (operands.size() != 1) invalid(k.r);
    return operands[0].e;
  }

  // Describes a node that was reached directly and not through `Kids`; its field is therefore
  // unknown and set to 0.
  Kid kid_of(TSNode n) const {
    TSSymbol id = ts_node_symbol(n);
    S s = id < g_.sym.size() ? g_.sym[id] : S::Other;
    return Kid{n, s, 0, s == S::Token ? g_.tok[id] : std::string_view{}, Range{ts_node_start_byte(n), ts_node_end_byte(n)}};
  }

  /// Boolean chains, flattened as CPython does: `a and b and c` is one
  /// `BoolOp`; an operand in parentheses or of the other operator is not merged.
  Expr* boolean(const Kid& k) {
    Kids kids(*this, k.node);
    const Kid* op = nullptr;
    for (const Kid& c : kids.all())
      if (c.field == f_.operator_) op = &c;
    const BoolOpKind kind = op->tok == "and" ? BoolOpKind::And : BoolOpKind::Or;
    // The grammar nests to the left, so the walk follows left children as long as the operator
    // stays the same. For `a and b and c` the spine is the outer node and then the inner one.
    std::vector<TSNode> spine{k.node};
    for (;;) {
      TSNode left = ts_node_child_by_field_id(spine.back(), f_.left_);
      if (ts_node_is_null(left) || g_.sym[ts_node_symbol(left)] != S::boolean_operator_) break;
      TSNode lop = ts_node_child_by_field_id(left, f_.operator_);
      // `a or b and c` and the like stop here, and the other operator's node becomes an operand.
      if (ts_node_is_null(lop) || (g_.tok[ts_node_symbol(lop)] == "and") != (kind == BoolOpKind::And)) break;
      spine.push_back(left);
    }
    std::vector<Expr*> values;
    {
      Kids first(*this, spine.back());
      // The innermost left operand comes first in the source.
      values.push_back(expr(need(first.field(f_.left_))));
    }
    // From the innermost node outwards, each adds its right operand: `b`, then `c`.
    for (size_t i = spine.size(); i-- > 0;) {
      Kids kk(*this, spine[i]);
      values.push_back(expr(need(kk.field(f_.right_))));
    }
    auto* b = mk<BoolOp>(k.r);
    b->op = kind;
    b->values = list(values);
    return b;
  }

  // A chain is flat in the grammar: `a < b <= c` gives operands a, b, c and two operators, which
  // become `left` a and comparators b and c.
  Expr* compare(const Kid& k) {
    Kids kids(*this, k.node);
    std::vector<CmpOp> ops;
    std::vector<Expr*> operands;
    for (const Kid& c : kids.all()) {
      if (c.sym != S::Token) {
        operands.push_back(expr(c));
        continue;
      }
      std::string_view t = c.tok;
      CmpOp op;
      if (t == "<") op = CmpOp::Lt;
      else if (t == "<=") op = CmpOp::LtE;
      else if (t == "==") op = CmpOp::Eq;
      else if (t == "!=") op = CmpOp::NotEq;
      else if (t == ">") op = CmpOp::Gt;
      else if (t == ">=") op = CmpOp::GtE;
      else if (t == "in") op = CmpOp::In;
      else if (t == "not in") op = CmpOp::NotIn;
      else if (t == "is") op = CmpOp::Is;
      else if (t == "is not") op = CmpOp::IsNot;
      else if (t == "<>") fail(c.r, "invalid syntax: '<>' is not an operator, use '!='");
      else invalid(c.r);
      ops.push_back(op);
    }
    // Each operator needs an operand on both sides. This also ensures that there is a first
    // operand to read below.
    if (operands.size() != ops.size() + 1) invalid(k.r);
    auto* c = mk<Compare>(k.r);
    c->left = operands[0];
    c->ops = list(ops);
    c->comparators = list(std::vector<Expr*>(operands.begin() + 1, operands.end()));
    return c;
  }

  Expr* number(const Kid& k) {
    std::string_view t = text(k.r);
    // Tested before the node type, because the suffix makes the number imaginary whether its
    // digits look like an integer or a float.
    const bool imaginary = !t.empty() && (t.back() == 'j' || t.back() == 'J');
    // `fail` does not return, so the return type serves only to allow `return bad(...)` in the
    // branches below.
    auto bad = [&](const LiteralError& e) -> Expr* { fail(k.r, e.message); };
    if (imaginary) {
      auto v = decode_float(t.substr(0, t.size() - 1));
      if (!v) return bad(v.error());
      auto* c = mk<ComplexLit>(k.r);
      c->imag = *v;
      return c;
    }
    if (k.is(S::integer_)) {
      auto v = decode_int(t);
      if (!v) return bad(v.error());
      auto* n = mk<IntLit>(k.r);
      // An empty `digits` means that the value is in `small`. Otherwise the decimal text is the
      // value, and it is copied because `v` is local.
      if (v->digits.empty()) n->value.small = v->small;
      else n->value.big = true, n->value.decimal = arena_.copy(v->digits);
      return n;
    }
    auto v = decode_float(t);
    if (!v) return bad(v.error());
    auto* f = mk<FloatLit>(k.r);
    f->value = *v;
    return f;
  }

  // ------------------------------------------------------------ strings

  Expr* string(const Kid& k) {
    std::vector<StrPart> parts;
    if (k.is(S::concatenated_string_)) {
      Kids kids(*this, k.node);
      for (const Kid& s : kids.all())
        if (s.is(S::string_)) parts.push_back(string_part(s));
    } else {
      parts.push_back(string_part(k));
    }
    bool any_f = false, any_bytes = false, any_str = false;
    for (const StrPart& p : parts) {
      any_f |= p.is_fstring;
      (p.is_bytes ? any_bytes : any_str) = true;
    }
    // An f-string counts as a non-bytes piece, so `b"a" f"b"` is refused as well.
    if (any_bytes && any_str) fail(k.r, "cannot mix bytes and nonbytes literals");
    // One f-string among the pieces makes the whole a `JoinedStr`, which has no single constant
    // value.
    if (any_f) {
      auto* j = mk<JoinedStr>(k.r);
      j->parts = list(parts);
      return j;
    }
    // One piece needs no join, and its value is shared.
    std::string_view value = parts[0].value;
    if (parts.size() > 1) {
      std::string joined;
      for (const StrPart& p : parts) joined += p.value;
      value = arena_.copy(joined);
    }
    if (any_bytes) {
      auto* b = mk<BytesLit>(k.r);
      b->parts = list(parts);
      b->value = value;
      return b;
    }
    auto* s = mk<StringLit>(k.r);
    s->parts = list(parts);
    s->value = value;
    return s;
  }

  // Reads one literal from its offsets: the start token gives prefix and quotes, the end token the
  // closing quotes, and the text between them is the body.
  StrPart string_part(const Kid& k) {
    Kids kids(*this, k.node);
    if (kids.size() < 2 || !kids[0].is(S::string_start_) || !kids[kids.size() - 1].is(S::string_end_)) invalid(k.r);
    StrPart p{};
    p.range = k.r;
    std::string_view start = text(kids[0].r);
    size_t q = start.find_first_of("'\"");
    if (q == std::string_view::npos) invalid(kids[0].r);
    // For `rb'''` the quotes begin at 2 and the token is 5 bytes long, so 3 are left and the
    // string is triple-quoted.
    p.is_triple = start.size() - q == 3;
    for (char c : start.substr(0, q)) {
      // Setting bit 0x20 turns an ASCII capital into its small letter, so `F` and `f` are treated
      // alike.
      switch (c | 0x20) {
        case 'f': p.is_fstring = true; break;
        case 'r': p.is_raw = true; break;
        case 'b': p.is_bytes = true; break;
        case 'u': p.has_u_prefix = true; break;
        default: invalid(kids[0].r);
      }
    }
    const uint32_t body_start = kids[0].r.end;
    // The closing quotes are the end token's last bytes (in a raw string the
    // scanner may fold a final `\\` into that token).
    const uint32_t quotes = p.is_triple ? 3 : 1;
    const Range end_tok = kids[kids.size() - 1].r;
    // Keeps the subtraction below from reaching back before the end token.
    if (end_tok.end - end_tok.start < quotes) invalid(end_tok);
    const uint32_t body_end = end_tok.end - quotes;
    StringMode mode{p.is_raw, p.is_bytes, false};
    if (!p.is_fstring) {
      p.value = decode(Range{body_start, body_end}, mode);
      return p;
    }
    mode.fstring = true;
    std::vector<FStringElement> elements;
    // `pos` is the end of the last field, and the text from there to the next field is a literal
    // piece. In `f"a{x}b"` the pieces are 2 to 3, the field 3 to 6, and 6 to 7.
    uint32_t pos = body_start;
    for (size_t i = 1; i + 1 < kids.size(); ++i) {
      if (!kids[i].is(S::interpolation_)) continue;
      literal_element(Range{pos, kids[i].r.start}, mode, elements);
      elements.push_back(interpolation(kids[i], mode));
      pos = kids[i].r.end;
    }
    literal_element(Range{pos, body_end}, mode, elements);
    p.elements = list(elements);
    return p;
  }

  // Returns a view of the source when the body has nothing to decode. Otherwise the text is
  // decoded into a buffer and copied to the arena.
  std::string_view decode(Range r, StringMode mode) {
    std::string_view body = text(r);
    bool plain = true;
    for (char c : body) {
      if (c == '\\' || c == '\r' || (mode.fstring && (c == '{' || c == '}')) || (mode.bytes && static_cast<unsigned char>(c) >= 0x80)) {
        plain = false;
        break;
      }
    }
    if (plain) return body;  // the common case: the source text is the value
    // The buffer is reused between calls to save allocations, so its content must be copied before
    // the next call.
    scratch_.clear();
    auto ok = decode_string_body(body, mode, scratch_);
    // The decoder reports offsets within the body; adding `r.start` turns them into source
    // offsets.
    if (!ok) fail(Range{r.start + ok.error().offset, r.start + ok.error().offset + ok.error().length}, ok.error().message);
    return arena_.copy(scratch_);
  }

  void literal_element(Range r, StringMode mode, std::vector<FStringElement>& out) {
    // Two fields side by side, or one at the very start, leave an empty gap, which yields no
    // element.
    if (r.start >= r.end) return;
    FStringElement e{};
    e.kind = FStringElement::Kind::Literal;
    e.range = r;
    e.text = decode(r, mode);
    // A piece that decodes to nothing is dropped as well.
    if (!e.text.empty()) out.push_back(e);
  }

  /// The text of `{expr=}` up to the "=", as the interpreter shows it:
  /// comments (of a multi-line field) left out.
  std::string_view debug_text(Range r) {
    std::string_view t = text(r);
    // Without a "#" there can be no comment, so the source text serves as it is.
    if (t.find('#') == std::string_view::npos) return t;
    std::string out;
    // The quote that is open, or 0 outside a string; a "#" inside a string is ordinary text.
    char quote = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      char c = t[i];
      if (quote) {
        // An escaped character is copied along with its backslash, so that `\'` does not end the
        // string.
        if (c == '\\' && i + 1 < t.size()) out += c, c = t[++i];
        else if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '#') {
        while (i + 1 < t.size() && t[i + 1] != '\n' && t[i + 1] != '\r') ++i;
        // The loop above stops before the line end, so the line end itself is kept.
        continue;
      }
      out += c;
    }
    return arena_.copy(out);
  }

  // Lowers a replacement field with its optional "=", conversion and format spec. Fields nested in
  // a format spec come through here as well.
  FStringElement interpolation(const Kid& k, StringMode mode) {
    Kids kids(*this, k.node);
    FStringElement e{};
    e.kind = FStringElement::Kind::Interpolation;
    e.range = k.r;
    std::vector<const Kid*> values;
    for (size_t i = 0; i < kids.size(); ++i) {
      const Kid& c = kids[i];
      if (c.field == f_.expression_ && c.sym != S::Token) values.push_back(&c);
      // The text runs from after the opening brace to the next token after the "=", so the "=" and
      // blanks around it are included: `{x = }` gives "x = ".
      if (c.is("=") && i + 1 < kids.size()) e.debug_text = debug_text(Range{kids[0].r.end, kids[i + 1].r.start});
    }
    if (values.empty()) fail(k.r, "f-string: valid expression required before '}'");
    // Requires that the closing brace follows, and that the walrus is not in parentheses:
    // `{(x:=10)}` is another node type and does assign.
    if (values.size() == 1 && values[0]->is(S::named_expression_) && kids[kids.size() - 1].is("}")) {
      // `{x:=10}` is `x` with the format spec "=10", not an assignment.
      Kids nk(*this, values[0]->node);
      const Kid* walrus = nk.token(":=");
      if (!walrus) invalid(values[0]->r);
      e.value = expr(need(nk.field(f_.name_)));
      e.has_format_spec = true;
      std::vector<FStringElement> spec;
      // The ":" of the walrus opens the spec, so the text starts one byte later, at the "=".
      literal_element(Range{walrus->r.start + 1, kids[kids.size() - 1].r.start}, mode, spec);
      e.format_spec = list(spec);
      return e;
    }
    // `{a, b}` may come as one list node or as several expressions; both end up as a tuple.
    if (values.size() == 1) {
      e.value = expr_or_tuple(*values[0]);
    } else {
      std::vector<Expr*> elts;
      for (const Kid* v : values) elts.push_back(expr(*v));
      auto* t = mk<Tuple>(Range{values.front()->r.start, values.back()->r.end});
      t->elts = list(elts);
      e.value = t;
    }
    if (const Kid* conv = kids.field(f_.type_conversion_)) {
      std::string_view t = text(conv->r);
      // The text is the "!" and one letter, so anything longer, such as `!rr`, fails too.
      if (t.size() != 2 || (t[1] != 'r' && t[1] != 's' && t[1] != 'a')) {
        fail(conv->r, "f-string: invalid conversion character: expected 's', 'r', or 'a'");
      }
      e.conversion = t[1];
    }
    if (const Kid* spec = kids.field(f_.format_specifier_)) {
      e.has_format_spec = true;
      Kids sk(*this, spec->node);
      std::vector<FStringElement> elements;
      uint32_t pos = spec->r.start + 1;  // after ":"
      // The same walk as in `string_part`, with nested fields in place of interpolations. An empty
      // spec, as in `{x:}`, still sets `has_format_spec`.
      for (const Kid& c : sk.all()) {
        if (!c.is(S::format_expression_)) continue;
        literal_element(Range{pos, c.r.start}, mode, elements);
        elements.push_back(interpolation(c, mode));
        pos = c.r.end;
      }
      literal_element(Range{pos, spec->r.end}, mode, elements);
      e.format_spec = list(elements);
    }
    return e;
  }

  const Grammar& g_;
  const Fields& f_;
  // The original source, owned by the arena; nodes may hold views into it.
  std::string_view src_;
  Arena& arena_;
  // Moved only by the constructor of `Kids`, which resets it first.
  TSTreeCursor& cursor_;
  std::vector<std::unique_ptr<std::vector<Kid>>>& pool_;
  // Number of buffers now borrowed; those from this index on are free.
  size_t pool_top_ = 0;
  int depth_ = 0;
  std::string scratch_;
  // Holds the result of `single_type_child` until its next call.
  Kid scratch_kid_{};
};

/// The first ERROR or MISSING node, depth first.
bool find_error(TSTreeCursor& c, Error& out) {
  TSNode n = ts_tree_cursor_current_node(&c);
  // The flag covers the whole subtree, so parts without errors are skipped without a visit.
  if (!ts_node_has_error(n)) return false;
  if (ts_node_is_missing(n)) {
    out.range = Range{ts_node_start_byte(n), ts_node_end_byte(n)};
    out.message = std::string("expected '") + ts_node_type(n) + "'";
    return true;
  }
  if (ts_tree_cursor_goto_first_child(&c)) {
    // Children come before the node itself, so an error inside another one is reported with its
    // narrower range.
    do {
      if (find_error(c, out)) return true;
    } while (ts_tree_cursor_goto_next_sibling(&c));
    // Puts the cursor back on this node, because the caller's loop goes on from here to the next
    // sibling. After a hit the cursor is left where it is.
    ts_tree_cursor_goto_parent(&c);
  }
  // The largest symbol id is the one tree-sitter gives to ERROR nodes.
  if (ts_node_symbol(n) == static_cast<TSSymbol>(-1)) {
    out.range = Range{ts_node_start_byte(n), ts_node_end_byte(n)};
    out.message = "invalid syntax";
    return true;
  }
  return false;
}

}  // namespace

// What is worth keeping between parses: the parser and two sets of buffers. Since each parse
// writes to them, one `TsParser` must not be used from two threads at the same time.
struct TsParser::Impl {
  TSParser* parser = nullptr;
  // Child buffers for `Builder`, which starts each tree with none of them borrowed.
  std::vector<std::unique_ptr<std::vector<Kid>>> pool;
  // The joined text of the current parse; `input` may view it, so it has to stay unchanged until
  // the tree is built.
  std::string joined;

  Impl() {
    parser = ts_parser_new();
    ts_parser_set_language(parser, grammar().lang);
  }
  ~Impl() { ts_parser_delete(parser); }
};

TsParser::TsParser() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the `unique_ptr` needs the complete `Impl`.
TsParser::~TsParser() = default;

// Only tells whether tree-sitter accepts the text as given; lines are not joined and no tree is
// built. The source need not be copied, since nothing refers to it after the return.
bool TsParser::parse_raw(std::string_view source) {
  TSTree* tree = ts_parser_parse_string(impl_->parser, nullptr, source.data(), static_cast<uint32_t>(source.size()));
  bool ok = tree && !ts_node_has_error(ts_tree_root_node(tree));
  ts_tree_delete(tree);
  return ok;
}

std::expected<Tree, Error> TsParser::parse_module(std::string_view source) {
  // Offsets are 32 bits wide, and the largest value serves below as the open end of the range.
  if (source.size() >= UINT32_MAX) {
    return std::unexpected(Error{ErrorKind::TooLarge, {}, "source too large: " + std::to_string(source.size()) + " bytes"});
  }
  auto arena = std::make_unique<Arena>();
  // The tree's names and strings are views into this copy, so the caller may release its own text
  // after the call.
  std::string_view src = arena->copy(source);
  if (auto joined = join_bracketed_lines(src, impl_->joined); !joined) return std::unexpected(joined.error());
  // An empty buffer means that no line was joined, and the source is parsed directly.
  std::string_view input = impl_->joined.empty() ? src : std::string_view(impl_->joined);
  // A leading byte-order mark is not part of the code.
  const uint32_t skip = src.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  // Starting the included range after the mark keeps offsets relative to the full source, so no
  // range has to be shifted later. It is set on each call because the parser remembers it.
  TSRange whole{{0, skip}, {UINT32_MAX, UINT32_MAX}, skip, UINT32_MAX};
  ts_parser_set_included_ranges(impl_->parser, &whole, 1);
  TSTree* tree = ts_parser_parse_string(impl_->parser, nullptr, input.data(), static_cast<uint32_t>(input.size()));
  if (!tree) return std::unexpected(Error{ErrorKind::Internal, {}, "tree-sitter produced no tree"});
  TSNode root = ts_tree_root_node(tree);
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  // A placeholder, replaced on each of the paths below.
  std::expected<Tree, Error> result = std::unexpected(Error{});
  Error err;
  if (find_error(cursor, err)) {
    // Point at the start of the trouble, at most to the end of its line.
    size_t eol = src.find('\n', err.range.start);
    if (eol != std::string_view::npos && err.range.end > eol) err.range.end = static_cast<uint32_t>(eol);
    // An expected but absent token has no width, so the range grows by one byte to have something
    // to show; at the end of the source it stays empty.
    if (err.range.end == err.range.start && err.range.end < src.size()) ++err.range.end;
    result = std::unexpected(std::move(err));
  } else {
    try {
      // Works on `src`, not `input`, so that the nodes refer to text that lives as long as the
      // arena.
      Builder b(grammar(), src, *arena, cursor, impl_->pool);
      const Module* m = b.module(root);
      // Moving the pointer does not move the arena's contents, so `src` and `m` stay valid inside
      // the result.
      result = Tree(std::move(arena), src, m);
    } catch (BuildError& e) {
      result = std::unexpected(Error{ErrorKind::Syntax, e.range, std::move(e.message)});
    } catch (std::out_of_range&) {
      result = std::unexpected(Error{ErrorKind::Syntax, {}, "invalid syntax"});
    }
  }
  // The builder is done by now, and the finished nodes keep offsets and text but no tree-sitter
  // nodes, so both can go.
  ts_tree_cursor_delete(&cursor);
  ts_tree_delete(tree);
  return result;
}

std::expected<Tree, Error> ts_parse_module(std::string_view source) {
  // Sets up a parser for this one call; code that parses many sources can keep a `TsParser` and
  // reuse its buffers.
  TsParser p;
  return p.parse_module(source);
}

}  // namespace quon::py::ast
