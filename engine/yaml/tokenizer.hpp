// The first stage of the YAML reader: text to a flat list of tokens.
//
// The configuration files use a restricted YAML that must survive a
// read-modify-write cycle with its comments and "{{" ... "}}" templates, so
// comments, line breaks, line indentation and templates are tokens of their
// own. The tokenizer makes one pass over the characters with one character of
// look-ahead and knows no nesting beyond a counter of open flow brackets:
// indentation reaches the parser only as an `Indent` token at each line start
// (a space counts 1, a tab 2), also on the line that ends a block scalar.
//
// Tags, anchors and aliases are refused; plain scalars never continue on a
// second line; quoted scalars are never folded. "#" starts a comment at the
// start of a token or after a blank, so a#b is one scalar. Positions are a
// 1-based line and a 0-based column counted in characters (a tab is one).
//
//   auto tokens = Tokenizer("a: 1\n").tokenize();
//   // Indent(0) Scalar(Plain, "a") MappingValue Scalar(Plain, "1") Newline Eof
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "infra/lossy_utf8.hpp"
#include "yaml/error.hpp"

namespace quon::yaml {

enum class ScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

enum class TokenKind {
  DocumentStart,  // "---" followed by a blank, a line break or the end
  DocumentEnd,    // "..." likewise
  MappingStart,   // "{" not followed by another "{"
  MappingEnd,     // "}"
  SequenceStart,  // "["
  SequenceEnd,    // "]"
  MappingKey,     // "?"
  MappingValue,   // ":" at the start of a token
  SequenceEntry,  // "-" followed by a blank, a line break or the end
  Scalar,         // style and text
  Null,           // a plain scalar "", "~" or "null"
  Comment,        // text after "#", trimmed
  Template,       // text between the outer "{{" and "}}", untrimmed
  Newline,        // a line break
  Indent,         // width of the blanks at a line start
  Eof,
};

struct Token {
  TokenKind kind = TokenKind::Eof;
  ScalarStyle style = ScalarStyle::Plain;  // Scalar only
  std::string text;                        // Scalar, Comment, Template
  std::size_t width = 0;                   // Indent only

  static Token simple(TokenKind kind) { return Token{kind, ScalarStyle::Plain, {}, 0}; }
  static Token scalar(ScalarStyle style, std::string text) {
    return Token{TokenKind::Scalar, style, std::move(text), 0};
  }
  static Token comment(std::string text) { return Token{TokenKind::Comment, ScalarStyle::Plain, std::move(text), 0}; }
  static Token template_token(std::string text) {
    return Token{TokenKind::Template, ScalarStyle::Plain, std::move(text), 0};
  }
  static Token indent(std::size_t width) { return Token{TokenKind::Indent, ScalarStyle::Plain, {}, width}; }

  // The diagnostic form: the kind's name, then for kinds with a payload the
  // payload in parentheses: Scalar(Plain, "a b"), Comment("x"), Indent(4).
  std::string debug_string() const;

  bool operator==(const Token&) const = default;
};

// A token with the position of its first character (for Indent: where the
// indentation ends).
struct TokenSpan {
  Token token;
  std::size_t line = 0;
  std::size_t column = 0;
};

std::string_view token_kind_name(TokenKind kind);
std::string_view scalar_style_name(ScalarStyle style);

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  // The whole token list, ending with exactly one Eof, or the first error.
  Result<std::vector<TokenSpan>> tokenize();

 private:
  enum class BlockEnd { AtEof, AtLessIndentedLine };

  bool at_end() const { return pos_ >= text_.size(); }
  // The byte `ahead` bytes past the current one, or -1 past the end. Every
  // character the tokenizer looks ahead for is ASCII, so bytes suffice.
  int peek(std::size_t ahead = 0) const;
  // Byte length of the current character (1 for a malformed sequence).
  std::size_t char_len() const;
  // Consumes the current character.
  void advance();
  // Consumes the current character and appends its bytes to `out`.
  void take(std::string& out);

  void emit(std::vector<TokenSpan>& out, Token token, std::size_t line, std::size_t column);

  bool check_document_marker(char c) const;
  bool peek_template() const;
  Token consume_comment();
  Token consume_plain_scalar();
  Result<Token> consume_single_quoted();
  Result<Token> consume_double_quoted();
  Result<Token> consume_template();
  // After the "|" or ">" was consumed. Reports whether the block ended at a
  // less-indented line (whose leading spaces it consumed) or at the end.
  Token consume_block_scalar(bool folded, BlockEnd& end, std::size_t& spaces_consumed);
  Result<char32_t> consume_unicode_escape(int digits);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
  std::size_t flow_depth_ = 0;
  bool line_start_ = true;
  // Spaces of the current line already consumed by a block scalar that ended
  // there; they count towards that line's Indent.
  std::size_t carried_indent_ = 0;
};

// Appends the UTF-8 encoding of a code point.
using infra::append_utf8;

// Whether the code point is Unicode White_Space.
bool is_unicode_white_space(char32_t cp);

// `text` without leading (if `leading`) and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view text, bool leading);

}  // namespace quon::yaml
