// The Python tokenizer: UTF-8 source text into the token stream the parser
// reads, following the interpreter's own tokenizer.
//
// - Line ends are "\n", "\r\n" or a lone "\r"; a form feed in indentation
//   resets the column; tabs advance to the next multiple of 8, and an
//   indentation that compares differently with tabs counted as one column is
//   an error ("inconsistent use of tabs and spaces in indentation").
// - NEWLINE, INDENT and DEDENT are produced as the interpreter does: none for
//   blank and comment-only lines nor inside brackets, a NEWLINE before the end
//   when the last line has no line end.
// - Strings: a plain string or bytes literal is one `String` token (prefix and
//   quotes included). An f-string is tokenized as the interpreter does since
//   3.12: `FStringStart`, literal pieces (`FStringMiddle`, raw text with "{{"
//   and "}}" as written), and for each replacement field "{", the tokens of its
//   expression, an optional "=", "!" NAME, ":" with the format spec's pieces
//   and nested fields, and "}"; then `FStringEnd`. For 3.10 and 3.11 the same
//   tokens are produced, with the older rules checked (no backslash or comment
//   in an expression, no reuse of an enclosing quote).
// - Nesting limits as the interpreter's: 200 open brackets ("too many nested
//   parentheses"), 100 indentation levels, 150 nested f-strings.
//
// Tokens keep byte offsets only; the parser reads the text from the source.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "infra/result.hpp"
#include "py/ast/error.hpp"

namespace quon::py::ast {

enum class Tok : uint8_t {
  EndMarker,
  Name,
  Number,
  String,
  FStringStart,
  FStringMiddle,
  FStringEnd,
  Newline,
  Indent,
  Dedent,
  Op,
};

/// Operators and delimiters (`Tok::Op`).
enum class Op : uint8_t {
  None,
  LPar,
  RPar,
  LSqb,
  RSqb,
  LBrace,
  RBrace,
  Colon,
  Comma,
  Semi,
  Dot,
  Ellipsis,
  Arrow,
  ColonEqual,
  Equal,
  Exclamation,
  Tilde,
  // binary operators, in the order of `Operator` ("@" is also the decorator sign)
  Plus,
  Minus,
  Star,
  At,
  Slash,
  Percent,
  DoubleStar,
  LeftShift,
  RightShift,
  VBar,
  Circumflex,
  Amper,
  DoubleSlash,
  // augmented assignments, in the order of `Operator`
  PlusEqual,
  MinEqual,
  StarEqual,
  AtEqual,
  SlashEqual,
  PercentEqual,
  DoubleStarEqual,
  LeftShiftEqual,
  RightShiftEqual,
  VBarEqual,
  CircumflexEqual,
  AmperEqual,
  DoubleSlashEqual,
  // comparisons
  EqEqual,
  NotEqual,
  Less,
  LessEqual,
  Greater,
  GreaterEqual,
  // "<>": a token of its own that no rule accepts
  LessGreater,
};

/// Keywords (`Tok::Name` tokens that are reserved), and soft keywords.
enum class Kw : uint8_t {
  None,
  False,
  NoneKw,
  True,
  And,
  As,
  Assert,
  Async,
  Await,
  Break,
  Class,
  Continue,
  Def,
  Del,
  Elif,
  Else,
  Except,
  Finally,
  For,
  From,
  Global,
  If,
  Import,
  In,
  Is,
  Lambda,
  Nonlocal,
  Not,
  Or,
  Pass,
  Raise,
  Return,
  Try,
  While,
  With,
  Yield,
  // soft keywords: plain names outside their statements
  Match,
  Case,
  Type,
  Underscore,
};
inline bool is_hard_keyword(Kw k) { return k != Kw::None && k < Kw::Match; }

struct Token {
  Tok kind;
  uint8_t code = 0;  // `Op` for Tok::Op, `Kw` for Tok::Name
  uint32_t start = 0;
  uint32_t end = 0;
  Op op() const { return kind == Tok::Op ? static_cast<Op>(code) : Op::None; }
  Kw kw() const { return kind == Tok::Name ? static_cast<Kw>(code) : Kw::None; }
};

/// The grammar version: the minor number of Python 3 (10 to 13).
struct Version {
  int minor = 13;
};

/// Tokenizes `source` (UTF-8, byte-order mark already removed or skipped
/// from `skip`) into `out`. Fails with a syntax error at the offending text.
infra::Expected<void, Error> tokenize(std::string_view source, uint32_t skip, Version version, std::vector<Token>& out);

/// The keyword a name spells, or Kw::None.
Kw keyword_of(std::string_view name);

}  // namespace quon::py::ast
