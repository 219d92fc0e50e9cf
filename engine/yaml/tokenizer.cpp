/*
 * Splits YAML text into a flat token list in one forward pass. The main loop alternates between
 * two modes chosen by line_start_: measuring the blanks of a new line, or dispatching on the first
 * character of the next token to one of the consume functions. Those functions share the cursor
 * (pos_, line_, column_), which moves through advance() so that positions stay right. flow_depth_
 * tells plain scalars whether a comma ends them, and carried_indent_ hands spaces eaten by a block
 * scalar back to the next indentation measurement. Nothing resets this state, so one Tokenizer
 * serves one run.
 */
#include "yaml/tokenizer.hpp"

#include <fmt/format.h>

#include "infra/debug_quote.hpp"

namespace quon::yaml {

namespace {

// Takes an int so that the -1 from peek() at the end of the text counts as no blank, which stops
// the skipping loops there.
bool is_blank(int c) { return c == ' ' || c == '\t'; }
bool is_blank_or_break(int c) { return c == ' ' || c == '\t' || c == '\n'; }

// Length of a well-formed UTF-8 sequence starting at `i`, or 1.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // Bytes that cannot lead a sequence, such as a stray continuation byte 0x80 to 0xBF, fall
  // through to length 1, so the cursor still moves on.
  std::size_t n = b < 0x80                 ? 1
                  : b >= 0xC2 && b <= 0xDF ? 2
                  : b >= 0xE0 && b <= 0xEF ? 3
                  : b >= 0xF0 && b <= 0xF4 ? 4
                                           : 1;
  // A sequence cut off by the end of the text counts as a single byte, which keeps callers from
  // reading past it.
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if (c < 0x80 || c > 0xBF) return 1;
  }
  return n;
}

// The code point of the sequence at `i` (its byte for a malformed one).
char32_t utf8_decode(std::string_view s, std::size_t i, std::size_t n) {
  auto b = static_cast<unsigned char>(s[i]);
  if (n == 1) return b;
  // Strips the length bits from the lead byte, then adds six bits per continuation byte. For E2 82
  // AC: 0x2, then 0x82, then 0x20AC, the euro sign.
  char32_t cp = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Gives -1 for anything but a hex digit, including the -1 of peek(), so running out of input fails
// like a wrong digit.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_unicode_white_space(char32_t cp) {
  // The first range contains the carriage return, which is why the one in a CRLF line end
  // disappears when a plain scalar or comment is trimmed.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text, bool leading) {
  if (leading) {
    while (!text.empty()) {
      std::size_t n = utf8_len(text, 0);
      if (!is_unicode_white_space(utf8_decode(text, 0, n))) break;
      text.remove_prefix(n);
    }
  }
  while (!text.empty()) {
    // Step back to the start of the last character.
    std::size_t start = text.size() - 1;
    // Goes back over at most three continuation bytes, as the longest sequence has four bytes. For
    // "a" C2 A0 it stops at C2, the pair decodes to U+00A0, and both bytes are removed together.
    for (std::size_t k = 0; k < 3 && start > 0; ++k) {
      auto c = static_cast<unsigned char>(text[start]);
      if (c < 0x80 || c > 0xBF) break;
      --start;
    }
    std::size_t n = utf8_len(text, start);
    // The sequence found does not reach exactly to the end, so the last byte belongs to no
    // character and is judged alone. In "a" 80 the step back lands on "a", whose length 1 leaves
    // 80 uncovered.
    if (start + n != text.size()) {
      start = text.size() - 1;
      n = 1;
    }
    if (!is_unicode_white_space(utf8_decode(text, start, n))) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string_view token_kind_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::DocumentStart: return "DocumentStart";
    case TokenKind::DocumentEnd: return "DocumentEnd";
    case TokenKind::MappingStart: return "MappingStart";
    case TokenKind::MappingEnd: return "MappingEnd";
    case TokenKind::SequenceStart: return "SequenceStart";
    case TokenKind::SequenceEnd: return "SequenceEnd";
    case TokenKind::MappingKey: return "MappingKey";
    case TokenKind::MappingValue: return "MappingValue";
    case TokenKind::SequenceEntry: return "SequenceEntry";
    case TokenKind::Scalar: return "Scalar";
    case TokenKind::Null: return "Null";
    case TokenKind::Comment: return "Comment";
    case TokenKind::Template: return "Template";
    case TokenKind::Newline: return "Newline";
    case TokenKind::Indent: return "Indent";
    case TokenKind::Eof: return "Eof";
  }
  // Reached only by a value outside the enum, since every enumerator returns above.
  return "?";
}

std::string_view scalar_style_name(ScalarStyle style) {
  switch (style) {
    case ScalarStyle::Plain: return "Plain";
    case ScalarStyle::SingleQuoted: return "SingleQuoted";
    case ScalarStyle::DoubleQuoted: return "DoubleQuoted";
    case ScalarStyle::Literal: return "Literal";
    case ScalarStyle::Folded: return "Folded";
  }
  return "?";
}

std::string Token::debug_string() const {
  switch (kind) {
    case TokenKind::Scalar: return fmt::format("Scalar({}, {})", scalar_style_name(style), infra::debug_quote(text));
    case TokenKind::Comment:
    case TokenKind::Template: return fmt::format("{}({})", token_kind_name(kind), infra::debug_quote(text));
    case TokenKind::Indent: return fmt::format("Indent({})", width);
    default: return std::string(token_kind_name(kind));
  }
}

int Tokenizer::peek(std::size_t ahead) const {
  std::size_t i = pos_ + ahead;
  // The cast keeps bytes from 0x80 up positive; with a signed char, 0xFF would look like the -1
  // that marks the end.
  return i < text_.size() ? static_cast<unsigned char>(text_[i]) : -1;
}

std::size_t Tokenizer::char_len() const { return utf8_len(text_, pos_); }

void Tokenizer::advance() {
  if (at_end()) return;
  // A line break starts a new line at column 0; any other character, however many bytes it has,
  // adds one column. Does nothing at the end.
  if (text_[pos_] == '\n') {
    ++line_;
    column_ = 0;
    ++pos_;
    return;
  }
  pos_ += char_len();
  ++column_;
}

void Tokenizer::take(std::string& out) {
  // The bytes must be copied before advance(), because both use pos_.
  out.append(text_.substr(pos_, char_len()));
  advance();
}

void Tokenizer::emit(std::vector<TokenSpan>& out, Token token, std::size_t line, std::size_t column) {
  out.push_back(TokenSpan{std::move(token), line, column});
}

// Wants the character three times and then a blank, a line break or the end, so "----" is no
// marker. The column is not looked at: "a: ---" also yields a DocumentStart.
bool Tokenizer::check_document_marker(char c) const {
  if (peek(0) != c || peek(1) != c || peek(2) != c) return false;
  int after = peek(3);
  return after == -1 || is_blank_or_break(after);
}

bool Tokenizer::peek_template() const { return peek(0) == '{' && peek(1) == '{'; }

Result<std::vector<TokenSpan>> Tokenizer::tokenize() {
  std::vector<TokenSpan> out;
  for (;;) {
    if (line_start_) {
      // Begins with the spaces a block scalar already consumed on this line. Resetting the carry
      // at once keeps it from being added to a later line.
      std::size_t width = carried_indent_;
      carried_indent_ = 0;
      while (is_blank(peek())) {
        width += peek() == ' ' ? 1 : 2;
        advance();
      }
      // Blanks before the end of the text yield only the Eof, without an Indent.
      if (at_end()) {
        emit(out, Token::simple(TokenKind::Eof), line_, column_);
        return out;
      }
      // A blank line yields just its Newline. line_start_ stays true, so the next line is measured
      // in turn.
      if (peek() == '\n') {
        emit(out, Token::simple(TokenKind::Newline), line_, column_);
        advance();
        continue;
      }
      line_start_ = false;
      emit(out, Token::indent(width), line_, column_);
      continue;
    }

    while (is_blank(peek())) advance();
    // Saved before anything is consumed, because a token is placed at its first character while
    // the cursor may end up lines further on.
    const std::size_t line = line_;
    const std::size_t column = column_;
    const int c = peek();
    switch (c) {
      case -1: emit(out, Token::simple(TokenKind::Eof), line, column); return out;
      case '\n':
        advance();
        emit(out, Token::simple(TokenKind::Newline), line, column);
        line_start_ = true;
        break;
      case '#': emit(out, consume_comment(), line, column); break;
      case '"': {
        auto t = QUON_TRY(consume_double_quoted());
        emit(out, std::move(t), line, column);
        break;
      }
      case '\'': {
        auto t = QUON_TRY(consume_single_quoted());
        emit(out, std::move(t), line, column);
        break;
      }
      case '-':
        // The marker is tested first, since "---" would otherwise pass the next test and become a
        // plain scalar. After that "-5" is a scalar, while "- x" or a lone "-" is a SequenceEntry.
        if (check_document_marker('-')) {
          advance();
          advance();
          advance();
          emit(out, Token::simple(TokenKind::DocumentStart), line, column);
        } else if (peek(1) != -1 && !is_blank_or_break(peek(1))) {
          emit(out, consume_plain_scalar(), line, column);
        } else {
          advance();
          emit(out, Token::simple(TokenKind::SequenceEntry), line, column);
        }
        break;
      case '.':
        if (check_document_marker('.')) {
          advance();
          advance();
          advance();
          emit(out, Token::simple(TokenKind::DocumentEnd), line, column);
        } else {
          emit(out, consume_plain_scalar(), line, column);
        }
        break;
      // At the start of a token the colon needs no blank after it: "\"a\":1" gives the quoted
      // scalar, a MappingValue and the scalar 1.
      case ':':
        advance();
        emit(out, Token::simple(TokenKind::MappingValue), line, column);
        break;
      case '?':
        advance();
        emit(out, Token::simple(TokenKind::MappingKey), line, column);
        break;
      case '[':
        advance();
        ++flow_depth_;
        emit(out, Token::simple(TokenKind::SequenceStart), line, column);
        break;
      case ']':
        advance();
        // The counter is unsigned, so an unmatched closing bracket must not decrement it below
        // zero. Both bracket kinds share it; whether they pair up is not checked here.
        if (flow_depth_ > 0) --flow_depth_;
        emit(out, Token::simple(TokenKind::SequenceEnd), line, column);
        break;
      case '{':
        // Has to be tested before the single brace. A template leaves flow_depth_ alone, so a
        // comma after it is treated as it was before.
        if (peek_template()) {
          auto t = QUON_TRY(consume_template());
          emit(out, std::move(t), line, column);
        } else {
          advance();
          ++flow_depth_;
          emit(out, Token::simple(TokenKind::MappingStart), line, column);
        }
        break;
      case '}':
        advance();
        if (flow_depth_ > 0) --flow_depth_;
        emit(out, Token::simple(TokenKind::MappingEnd), line, column);
        break;
      // A comma leaves no token; it only separates. "[a,,b]" therefore yields the same kinds and
      // texts as "[a, b]".
      case ',': advance(); break;
      case '|':
      case '>': {
        advance();
        BlockEnd end;
        std::size_t spaces = 0;
        emit(out, consume_block_scalar(c == '>', end, spaces), line, column);
        // The line break before the ending line was consumed with the block, so no Newline appears
        // between the scalar and that line's Indent.
        if (end == BlockEnd::AtLessIndentedLine) {
          // The line that ended the block gets its own Indent, so that the
          // parser measures it afresh.
          line_start_ = true;
          carried_indent_ = spaces;
        }
        break;
      }
      // Only the first character of a token is refused. Inside a plain scalar these characters are
      // ordinary text, as in "a*b".
      case '!': return std::unexpected(Error::unsupported("Tags are not supported"));
      case '&':
      case '*': return std::unexpected(Error::unsupported("Anchors and aliases are not supported"));
      // A character that gets here is none of those that end a plain scalar, so at least one is
      // consumed and the loop always makes progress.
      default: emit(out, consume_plain_scalar(), line, column); break;
    }
  }
}

Token Tokenizer::consume_comment() {
  advance();  // "#"
  std::size_t start = pos_;
  while (!at_end() && peek() != '\n') advance();
  return Token::comment(std::string(trim_white_space(text_.substr(start, pos_ - start), true)));
}

Token Tokenizer::consume_plain_scalar() {
  const bool in_flow = flow_depth_ > 0;
  std::string text;
  bool after_blank = false;
  while (!at_end()) {
    int c = peek();
    if (c == '\n') break;
    // Needs a blank just before it, so "a#b" stays whole and "a #b" ends after "a".
    if (c == '#' && after_blank) break;
    if (c == ':' && (peek(1) == -1 || is_blank_or_break(peek(1)))) break;
    if (c == ',' && in_flow) break;
    // Brackets and braces end the scalar outside flow collections too: "foo {bar}" gives "foo" and
    // then a MappingStart.
    if (c == '[' || c == ']' || c == '{' || c == '}') break;
    if (is_blank(c)) {
      // Looks past the whole run of blanks; when a template follows, the scalar ends before the
      // first of them.
      std::size_t k = pos_;
      while (k < text_.size() && is_blank(static_cast<unsigned char>(text_[k]))) ++k;
      if (k + 1 < text_.size() && text_[k] == '{' && text_[k + 1] == '{') break;
      after_blank = true;
    } else {
      after_blank = false;
    }
    take(text);
  }
  std::string_view trimmed = trim_white_space(text, false);
  // The comparison is exact, so "Null" stays a scalar. Quoted text never comes through here, so
  // 'null' in quotes remains a string. A lone carriage return trims to nothing and becomes Null.
  if (trimmed.empty() || trimmed == "~" || trimmed == "null") return Token::simple(TokenKind::Null);
  return Token::scalar(ScalarStyle::Plain, std::string(trimmed));
}

Result<Token> Tokenizer::consume_single_quoted() {
  advance();  // opening quote
  std::string text;
  for (;;) {
    if (at_end()) return std::unexpected(Error::unexpected_eof("single-quoted string"));
    if (peek() == '\'') {
      // The doubled quote must be recognised before the closing one: 'it''s' gives it's rather
      // than ending after "it".
      if (peek(1) == '\'') {
        text.push_back('\'');
        advance();
        advance();
        continue;
      }
      advance();
      return Token::scalar(ScalarStyle::SingleQuoted, std::move(text));
    }
    take(text);
  }
}

Result<Token> Tokenizer::consume_double_quoted() {
  advance();  // opening quote
  std::string text;
  for (;;) {
    if (at_end()) return std::unexpected(Error::unexpected_eof("double-quoted string"));
    int c = peek();
    if (c == '"') {
      advance();
      return Token::scalar(ScalarStyle::DoubleQuoted, std::move(text));
    }
    if (c != '\\') {
      take(text);
      continue;
    }
    advance();  // backslash
    if (at_end()) return std::unexpected(Error::unexpected_eof("escape sequence"));
    int e = peek();
    char32_t cp = 0;
    int digits = 0;
    switch (e) {
      case '0': cp = 0x00; break;
      case 'a': cp = 0x07; break;
      case 'b': cp = 0x08; break;
      case 't': cp = 0x09; break;
      case 'n': cp = 0x0A; break;
      case 'v': cp = 0x0B; break;
      case 'f': cp = 0x0C; break;
      case 'r': cp = 0x0D; break;
      case 'e': cp = 0x1B; break;
      case ' ': cp = ' '; break;
      case '"': cp = '"'; break;
      case '/': cp = '/'; break;
      case '\\': cp = '\\'; break;
      case 'N': cp = 0x85; break;
      case '_': cp = 0xA0; break;
      case 'L': cp = 0x2028; break;
      case 'P': cp = 0x2029; break;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      // A line break after a backslash lands here as well, so both characters are kept. take() has
      // already consumed the character, hence the continue past the advance() below.
      default:
        // Not an escape: the backslash and the character stay as written.
        text.push_back('\\');
        take(text);
        continue;
    }
    // Must happen before the digits are read, as consume_unicode_escape expects the cursor on the
    // first of them.
    advance();  // the escape letter
    if (digits > 0) {
      auto r = QUON_TRY(consume_unicode_escape(digits));
      cp = r;
    }
    append_utf8(text, cp);
  }
}

Result<char32_t> Tokenizer::consume_unicode_escape(int digits) {
  // Eight hex digits can reach 0xFFFFFFFF; the 64-bit value holds that unchanged for the range
  // check and the message.
  std::uint64_t value = 0;
  for (int i = 0; i < digits; ++i) {
    int h = hex_value(peek());
    if (h < 0) {
      return std::unexpected(
          Error::syntax(fmt::format("Invalid unicode escape: expected {} hex digits", digits), line_, column_));
    }
    value = value * 16 + static_cast<std::uint64_t>(h);
    advance();
  }
  if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    return std::unexpected(Error::syntax(fmt::format("Invalid unicode code point: U+{:X}", value), line_, column_));
  }
  return static_cast<char32_t>(value);
}

Result<Token> Tokenizer::consume_template() {
  advance();
  advance();  // "{{"
  std::string text;
  int depth = 1;
  for (;;) {
    if (at_end()) return std::unexpected(Error::unexpected_eof("template"));
    // Inner pairs are copied into the text and counted, so "{{ a {{ b }} c }}" goes from depth 1
    // to 2 and back, then returns " a {{ b }} c " without the outer braces. Single braces are
    // ordinary text.
    if (peek() == '{' && peek(1) == '{') {
      advance();
      advance();
      text += "{{";
      ++depth;
    } else if (peek() == '}' && peek(1) == '}') {
      advance();
      advance();
      if (depth == 1) return Token::template_token(std::move(text));
      text += "}}";
      --depth;
    } else {
      take(text);
    }
  }
}

Token Tokenizer::consume_block_scalar(bool folded, BlockEnd& end, std::size_t& spaces_consumed) {
  enum class Chomp { Clip, Keep, Strip };
  Chomp chomp = Chomp::Clip;
  std::size_t indent = 0;
  bool indent_given = false;

  // Header: indicators, blanks and an optional comment up to the line break.
  for (;;) {
    int c = peek();
    if (is_blank(c)) {
      advance();
    } else if (c == '+') {
      advance();
      chomp = Chomp::Keep;
    } else if (c == '-') {
      advance();
      chomp = Chomp::Strip;
    } else if (c >= '0' && c <= '9') {
      advance();
      // The digit is the number of spaces cut from a line: with "|2" a line indented by 4 keeps 2
      // of them.
      indent = static_cast<std::size_t>(c - '0');
      indent_given = true;
    } else if (c == '#') {
      consume_comment();
      break;
    } else {
      break;
    }
  }
  // If other text stopped the header loop, there is no break to skip and that text becomes the
  // first content line.
  if (peek() == '\n') advance();

  // Without a digit the first non-blank line sets the indentation. This only looks ahead; the
  // count restarts at each line break, so blank lines before it do not matter.
  if (!indent_given) {
    std::size_t count = 0;
    for (std::size_t k = pos_; k < text_.size(); ++k) {
      if (text_[k] == ' ') {
        ++count;
      } else if (text_[k] == '\n') {
        count = 0;
      } else {
        break;
      }
    }
    indent = count;
  }

  std::vector<std::string> lines;
  std::string current;
  bool at_line_start = true;
  std::size_t spaces = 0;
  end = BlockEnd::AtEof;
  while (!at_end()) {
    int c = peek();
    if (at_line_start) {
      if (c == ' ') {
        advance();
        ++spaces;
      } else if (c == '\n') {
        advance();
        // A blank line keeps only the spaces beyond the indentation; a shorter one becomes empty.
        lines.push_back(spaces < indent ? std::string() : std::string(spaces - indent, ' '));
        spaces = 0;
      } else if (spaces < indent) {
        end = BlockEnd::AtLessIndentedLine;
        spaces_consumed = spaces;
        break;
      } else {
        current.assign(spaces - indent, ' ');
        at_line_start = false;
      }
    } else if (c == '\n') {
      advance();
      lines.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before the next line uses
      // it.
      current.clear();
      at_line_start = true;
      spaces = 0;
    } else {
      take(current);
    }
  }
  // Adds a last line that had no line break; one that had a break was stored in the loop.
  if (!current.empty()) lines.push_back(std::move(current));

  std::string text;
  // Breaks go between lines, not after the last, so "a" and "b" give "a\nb" even when the source
  // ended in a break.
  if (!folded) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) text.push_back('\n');
      text += lines[i];
    }
  } else {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // An empty line stands for one break, and the line after it gets no joining space. The lines
      // "a", "b", "", "c" become "a b\nc".
      if (lines[i].empty()) {
        text.push_back('\n');
        continue;
      }
      if (!text.empty() && i > 0 && !lines[i - 1].empty()) text.push_back(' ');
      text += lines[i];
    }
  }

  switch (chomp) {
    case Chomp::Clip: {
      std::size_t keep = text.find_last_not_of('\n');
      keep = keep == std::string::npos ? 0 : keep + 1;
      // Keeps one trailing break if there is any: in "a\nb\n\n" the last other character is at 2,
      // so keep is 3 and the text is cut to 4 characters.
      if (keep < text.size()) text.resize(keep + 1);
      break;
    }
    case Chomp::Strip: {
      std::size_t keep = text.find_last_not_of('\n');
      text.resize(keep == std::string::npos ? 0 : keep + 1);
      break;
    }
    case Chomp::Keep: break;
  }
  return Token::scalar(folded ? ScalarStyle::Folded : ScalarStyle::Literal, std::move(text));
}

}  // namespace quon::yaml
