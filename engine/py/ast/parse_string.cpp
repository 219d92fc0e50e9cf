// String literals: implicitly concatenated parts, their decoded values, and
// f-strings with their replacement fields.
#include <fmt/format.h>

#include "py/ast/literals.hpp"
#include "py/ast/parser_impl.hpp"

namespace quon::py::ast::detail {
namespace {

// Turns a run of adjacent string tokens into one literal node. strings() drives it: each plain
// token goes through string_part(), each f-string through fstring_part(), which alternates literal
// text with interpolation(), and that calls itself for fields inside a format spec. Unfinished
// parts and elements sit on stacks in b_ that nested literals share, so each level records a mark,
// takes only what lies above it, and pushes its own result afterwards. Text that needs decoding is
// built in the scratch string b_.text and copied to the arena before the next use overwrites it.
struct Prefix {
  bool raw = false, bytes = false, f = false, u = false;
  uint32_t len = 0;  // prefix letters
  uint32_t quotes = 1;
};

Prefix prefix_of(std::string_view s) {
  Prefix p;
  size_t i = 0;
  for (; i < s.size() && s[i] != '\'' && s[i] != '"'; ++i) {
    // Setting bit 0x20 folds upper case to lower, so R and r count alike.
    switch (s[i] | 0x20) {
      case 'r': p.raw = true; break;
      case 'b': p.bytes = true; break;
      case 'f': p.f = true; break;
      case 'u': p.u = true; break;
      default: break;
    }
  }
  p.len = static_cast<uint32_t>(i);
  // An empty literal such as '' has no third character after its first quote, so the size test
  // keeps it at one quote instead of three.
  if (i + 2 < s.size() && s[i + 1] == s[i] && s[i + 2] == s[i]) p.quotes = 3;
  return p;
}

}  // namespace

std::string_view Impl::decode(Range r, bool raw, bool bytes, bool fstring) {
  std::string_view body = text(r);
  bool plain = true;
  for (char c : body) {
    // A backslash leaves the fast path even in a raw literal; the decoder gets the mode and
    // settles what it means.
    if (c == '\\' || c == '\r' || (fstring && (c == '{' || c == '}')) ||
        (bytes && static_cast<unsigned char>(c) >= 0x80)) {
      plain = false;
      break;
    }
  }
  if (plain) return body;  // the common case: the source text is the value
  b_.text.clear();
  auto ok = decode_string_body(body, StringMode{raw, bytes, fstring}, b_.text);
  // The decoder's offset counts from the start of the body, so r.start turns it into a source
  // position: a body at 13 with an error at offset 4, length 2, reports 17 to 19.
  if (!ok)
    fail(Range{r.start + ok.error().offset, r.start + ok.error().offset + ok.error().length}, ok.error().message);
  return arena_.copy(b_.text);
}

void Impl::string_part(const Token& t) {
  std::string_view s = text(t);
  Prefix pf = prefix_of(s);
  StrPart p{};
  p.range = Range{t.start, t.end};
  p.is_raw = pf.raw;
  p.is_bytes = pf.bytes;
  p.has_u_prefix = pf.u;
  p.is_triple = pf.quotes == 3;
  // Cuts off prefix and quotes: rb'ab' at 10 to 16 has two letters and one quote, leaving 13 to
  // 15.
  p.value = decode(Range{t.start + pf.len + pf.quotes, t.end - pf.quotes}, pf.raw, pf.bytes, false);
  b_.parts.push(p);
}

void Impl::fstring_literal(const Token& t, bool raw) {
  FStringElement e{};
  e.kind = FStringElement::Kind::Literal;
  e.range = Range{t.start, t.end};
  e.text = decode(e.range, raw, false, true);
  // Text can decode to nothing, as a lone backslash-newline does, and then no element is kept.
  if (!e.text.empty()) b_.elements.push(e);
}

void Impl::fstring_part() {
  const Token& st = tok();
  Prefix pf = prefix_of(text(st));
  advance();
  // An f-string inside a replacement field overwrites this flag, so the outer value is put back at
  // the end; interpolation() reads it for debug text and format specs.
  const bool outer_raw = fstring_raw_;
  fstring_raw_ = pf.raw;
  StrPart p{};
  p.is_fstring = true;
  p.is_raw = pf.raw;
  p.is_triple = pf.quotes == 3;
  const size_t mark = b_.elements.mark();
  while (true) {
    if (at(Tok::FStringMiddle)) {
      fstring_literal(tok(), pf.raw);
      advance();
    } else if (at(Op::LBrace)) {
      FStringElement e = interpolation();
      b_.elements.push(e);
    } else if (at(Tok::FStringEnd)) {
      advance();
      break;
    } else {
      invalid();
    }
  }
  fstring_raw_ = outer_raw;
  p.elements = b_.elements.take(arena_, mark);
  p.range = from(st.start);
  // Pushed only now because strings inside the fields use the same stack and have taken their own
  // parts off it, which keeps the parts of the enclosing literal adjacent.
  b_.parts.push(p);
}

/// The text of `{expr=}` up to and with the "=" and the spaces after it, as
/// the interpreter shows it: comments (of a multi-line field) left out.
std::string_view Impl::debug_text(Range r) {
  std::string_view t = text(r);
  if (t.find('#') == std::string_view::npos) return t;
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (quote) {
      // Inside quotes a backslash and the character after it are copied together, so an escaped
      // quote does not end the string and expose a later '#'.
      if (c == '\\' && i + 1 < t.size())
        out += c, c = t[++i];
      else if (c == quote)
        quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '#') {
      while (i + 1 < t.size() && t[i + 1] != '\n' && t[i + 1] != '\r') ++i;
      // The skip stops before the line break, which is kept: "x # c", newline, "=" becomes "x ",
      // newline, "=".
      continue;
    }
    out += c;
  }
  return arena_.copy(out);
}

FStringElement Impl::interpolation() {
  const uint32_t lbrace = tok().start;
  advance();  // {
  if (at(Op::RBrace)) fail_here("f-string: valid expression required before '}'");
  FStringElement e{};
  e.kind = FStringElement::Kind::Interpolation;
  e.value = at(Kw::Yield) ? yield_expr() : star_expressions();
  if (at(Op::Equal)) {
    advance();
    // Ending at the start of the token after "=" keeps the spaces between them.
    e.debug_text = debug_text(Range{lbrace + 1, tok().start});
    if (v_.minor >= 12 && !fstring_raw_) {
      // Since 3.12 the text is read as the f-string's own literal text:
      // escapes and backslash continuations are decoded.
      b_.text.clear();
      // A failed decode is not reported; the debug text then stays as written.
      if (decode_string_body(e.debug_text, StringMode{false, false, false}, b_.text))
        e.debug_text = arena_.copy(b_.text);
    }
  }
  if (at(Op::Exclamation)) {
    advance();
    const Token& c = tok();
    std::string_view name = c.kind == Tok::Name ? text(c) : std::string_view{};
    // prev_end_ is the end of the "!", so a space before the conversion letter is refused too.
    if (name.empty() || c.start != prev_end_) fail_here("f-string: missing conversion character");
    if (name != "r" && name != "s" && name != "a") {
      fail(Range{c.start, c.end},
           fmt::format("f-string: invalid conversion character '{}': expected 's', 'r', or 'a'", name));
    }
    e.conversion = name[0];
    advance();
  }
  if (at(Op::Colon)) {
    advance();
    // Tells {x:} from {x}, since both have an empty list of spec elements.
    e.has_format_spec = true;
    const size_t mark = b_.elements.mark();
    while (true) {
      if (at(Tok::FStringMiddle)) {
        fstring_literal(tok(), fstring_raw_);  // a format spec reads as its string does
        advance();
      } else if (at(Op::LBrace)) {
        FStringElement inner = interpolation();
        b_.elements.push(inner);
      } else {
        break;
      }
    }
    e.format_spec = b_.elements.take(arena_, mark);
  }
  if (!at(Op::RBrace)) fail_here("f-string: expecting '}'");
  advance();
  e.range = from(lbrace);
  return e;
}

Expr* Impl::strings() {
  const uint32_t start = tok().start;
  const size_t mark = b_.parts.mark();
  while (true) {
    if (at(Tok::String)) {
      string_part(tok());
      advance();
    } else if (at(Tok::FStringStart)) {
      fstring_part();
    } else {
      break;
    }
  }
  const Range r = from(start);
  bool any_f = false, any_bytes = false, any_str = false;
  const size_t n = b_.parts.size_from(mark);
  for (size_t k = 0; k < n; ++k) {
    const StrPart& p = b_.parts.at(mark + k);
    any_f |= p.is_fstring;
    (p.is_bytes ? any_bytes : any_str) = true;
  }
  // An f-string part is never marked as bytes, so it counts as str here and b"a" f"b" is refused.
  if (any_bytes && any_str) fail(r, "cannot mix bytes and nonbytes literals");
  std::string_view value;
  if (!any_f) {
    if (n == 1) {
      value = b_.parts.at(mark).value;
    } else {
      // Sizes are summed first so that one arena block holds the joined value: "ab" "c" needs 3
      // bytes, written at offsets 0 and 2. If all parts are empty, nothing is allocated.
      size_t len = 0;
      for (size_t k = 0; k < n; ++k) len += b_.parts.at(mark + k).value.size();
      if (len) {
        char* out = static_cast<char*>(arena_.allocate(len, 1));
        size_t at_ = 0;
        for (size_t k = 0; k < n; ++k) {
          std::string_view v = b_.parts.at(mark + k).value;
          std::copy(v.begin(), v.end(), out + at_);
          at_ += v.size();
        }
        value = std::string_view(out, len);
      }
    }
  }
  // Must follow the joining above, because take() removes the parts from the stack that it reads.
  List<StrPart> parts = b_.parts.take(arena_, mark);
  if (any_f) {
    auto* j = mk<JoinedStr>(r);
    j->parts = parts;
    return j;
  }
  if (any_bytes) {
    auto* b = mk<BytesLit>(r);
    b->parts = parts;
    b->value = value;
    return b;
  }
  auto* s = mk<StringLit>(r);
  s->parts = parts;
  s->value = value;
  return s;
}

}  // namespace quon::py::ast::detail
