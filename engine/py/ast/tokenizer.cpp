/*
 * Scans Python source into a flat list of tokens that hold byte offsets, stopping at the first
 * syntax error. `tokenize` clears the output and runs a `Tokenizer`, whose loop picks a scanner by
 * state: literal text when an f-string or format spec is innermost, indentation at the start of a
 * logical line, ordinary tokens otherwise. The scanners share the read position and three stacks,
 * for indentation, open brackets and open f-strings with their replacement fields. A failure is
 * only recorded, so the loop looks for it before going on. At the end of input, `finish` rejects
 * what is still open and adds the closing tokens.
 */
#include "py/ast/tokenizer.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include <fmt/format.h>

namespace quon::py::ast {
namespace {

constexpr int MAX_PARENS = 200;    // the interpreter's MAXLEVEL
constexpr int MAX_INDENT = 100;    // MAXINDENT
// Applies from 3.12 on; for older versions `string` uses a limit of 2 instead.
constexpr int MAX_FSTRINGS = 150;  // MAX_EXPR_NESTING
// A tab moves to the next multiple of this: from column 3 to 8, from column 8 to 16.
constexpr int TAB_SIZE = 8;

struct KwEntry {
  std::string_view text;
  Kw kw;
};
constexpr KwEntry KEYWORDS[] = {
    {"False", Kw::False},
    {"None", Kw::NoneKw},
    {"True", Kw::True},
    {"and", Kw::And},
    {"as", Kw::As},
    {"assert", Kw::Assert},
    {"async", Kw::Async},
    {"await", Kw::Await},
    {"break", Kw::Break},
    {"class", Kw::Class},
    {"continue", Kw::Continue},
    {"def", Kw::Def},
    {"del", Kw::Del},
    {"elif", Kw::Elif},
    {"else", Kw::Else},
    {"except", Kw::Except},
    {"finally", Kw::Finally},
    {"for", Kw::For},
    {"from", Kw::From},
    {"global", Kw::Global},
    {"if", Kw::If},
    {"import", Kw::Import},
    {"in", Kw::In},
    {"is", Kw::Is},
    {"lambda", Kw::Lambda},
    {"nonlocal", Kw::Nonlocal},
    {"not", Kw::Not},
    {"or", Kw::Or},
    {"pass", Kw::Pass},
    {"raise", Kw::Raise},
    {"return", Kw::Return},
    {"try", Kw::Try},
    {"while", Kw::While},
    {"with", Kw::With},
    {"yield", Kw::Yield},
    {"match", Kw::Match},
    {"case", Kw::Case},
    {"type", Kw::Type},
    {"_", Kw::Underscore},
};

// The keywords ordered by their text, and per first byte the range of those
// starting with it: a name is compared with at most five keywords.
constexpr auto KEYWORDS_SORTED = [] {
  std::array<KwEntry, std::size(KEYWORDS)> a{};
  std::copy(std::begin(KEYWORDS), std::end(KEYWORDS), a.begin());
  // Sorting by text puts keywords with the same first byte next to each other, which
  // `KEYWORD_RANGES` depends on.
  std::sort(a.begin(), a.end(), [](const KwEntry& x, const KwEntry& y) { return x.text < y.text; });
  return a;
}();
// Half-open index range into `KEYWORDS_SORTED`; 0 and 0 mean that no keyword starts with the byte.
struct KwRange {
  uint8_t begin = 0;
  uint8_t end = 0;
};
constexpr auto KEYWORD_RANGES = [] {
  std::array<KwRange, 128> r{};
  for (size_t i = 0; i < KEYWORDS_SORTED.size(); ++i) {
    KwRange& k = r[static_cast<unsigned char>(KEYWORDS_SORTED[i].text[0])];
    // A stored `end` is at least 1, so 0 marks a byte not met before, and only its first keyword
    // sets `begin`. For 'a' the sorted entries 4 to 8 ("and" to "await") give begin 4 and end 9.
    if (k.end == 0) k.begin = static_cast<uint8_t>(i);
    k.end = static_cast<uint8_t>(i + 1);
  }
  return r;
}();

// Setting bit 0x20 folds upper case onto lower case. Bytes from 0x80 up keep their high bit and so
// fall outside the range.
bool is_ascii_ident_start(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? true : c == '_'; }
bool is_ascii_ident(unsigned char c) { return is_ascii_ident_start(c) || (c >= '0' && c <= '9'); }

// The interpreter's printable characters (str.isprintable): all but controls,
// format characters, surrogates, private use, unassigned code points and
// separators other than the space.
bool is_printable(char32_t cp) {
  if (cp == ' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// Decodes one UTF-8 sequence (the source is valid UTF-8); returns its length.
int decode_cp(std::string_view s, size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the input is shortened, so the loop below does not read past
  // it.
  if (i + static_cast<size_t>(len) > s.size()) len = static_cast<int>(s.size() - i);
  // The lead byte gives its payload bits and each following byte adds six: C3 A9 gives 3, then 3 *
  // 64 + 0x29 = 0xE9.
  cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
  return len;
}

/// One open f-string, or one open replacement field of an f-string.
struct Frame {
  // Tells which group of members below is in use; the other group keeps its defaults.
  bool is_field = false;
  // f-string
  char quote = 0;
  bool triple = false;
  bool raw = false;
  // Offset of the prefix, where an unterminated f-string is reported.
  uint32_t start = 0;
  // field
  int paren_base = 0;
  // Set once the field's own colon has been read; from then on `run` hands the text to
  // `fstring_literal` rather than `next_token`.
  bool in_spec = false;
};

// Made for a single `run`: the position and the stacks are not reset afterwards. It keeps a view
// of the source and a reference to the output, so both must outlive it.
class Tokenizer {
 public:
  // `skip` is only where scanning starts; token offsets and line numbers still count from the
  // beginning of `src`.
  Tokenizer(std::string_view src, uint32_t skip, Version v, std::vector<Token>& out)
      : s_(src), n_(src.size()), pos_(skip), v_(v), out_(out) {}

  infra::Expected<void, Error> run() {
    out_.reserve(n_ / 4 + 16);
    // The base level is never popped, since both popping loops stop at size 1, so
    // `indents_.back()` is valid throughout.
    indents_.push_back({0, 0});
    while (true) {
      if (!err_.message.empty()) return std::unexpected(err_);
      // This test comes first because white space, '#' and line ends are plain text there. A field
      // still in its expression part falls through to `next_token`.
      if (!frames_.empty() && (!frames_.back().is_field || frames_.back().in_spec)) {
        fstring_literal();
        continue;
      }
      if (at_bol_ && parens_.empty() && frames_.empty()) {
        indentation();
        if (!err_.message.empty()) return std::unexpected(err_);
        if (pos_ >= n_) break;
        continue;
      }
      // False means either the end of the input or a failure; the check after the loop tells them
      // apart. Some failures return true and are caught at the top of the loop.
      if (!next_token()) break;
    }
    if (!err_.message.empty()) return std::unexpected(err_);
    return finish();
  }

 private:
  // ------------------------------------------------------------ errors

  uint32_t line_of(size_t offset) const {
    // Lines count from 1, and "\r\n" counts once, at its '\n'. The scan starts from the beginning
    // on each call, which is acceptable because it is used only to build error messages.
    uint32_t line = 1;
    for (size_t i = 0; i < offset && i < n_; ++i) {
      if (s_[i] == '\n')
        ++line;
      else if (s_[i] == '\r' && !(i + 1 < n_ && s_[i + 1] == '\n'))
        ++line;
    }
    return line;
  }
  void fail(size_t start, size_t end, std::string message) {
    // The first failure wins. An empty message stands for "no error", so `message` must not be
    // empty.
    if (!err_.message.empty()) return;
    err_.kind = ErrorKind::Syntax;
    err_.range = Range{static_cast<uint32_t>(start), static_cast<uint32_t>(std::max(end, start))};
    err_.message = std::move(message);
  }

  // The meaning of `code` depends on `kind`: an `Op` for operators, a `Kw` for names, 0 for the
  // rest.
  void emit(Tok kind, size_t start, size_t end, uint8_t code = 0) {
    out_.push_back(Token{kind, code, static_cast<uint32_t>(start), static_cast<uint32_t>(end)});
  }
  void emit_op(Op op, size_t start, size_t end) { emit(Tok::Op, start, end, static_cast<uint8_t>(op)); }

  // Looks at the innermost frame only, so it is false in an f-string nested inside a field, until
  // that one opens a field of its own.
  bool in_field_expr() const { return !frames_.empty() && frames_.back().is_field && !frames_.back().in_spec; }
  // Open f-strings count as brackets, so a line end within a replacement field gives no Newline
  // token.
  bool inside_brackets() const { return !parens_.empty() || !frames_.empty(); }

  /// Length of the line end at `i` (0 when none).
  size_t eol_len(size_t i) const {
    if (i >= n_) return 0;
    if (s_[i] == '\n') return 1;
    if (s_[i] == '\r') return i + 1 < n_ && s_[i + 1] == '\n' ? 2 : 1;
    return 0;
  }

  // ------------------------------------------------------------ lines

  /// Whether a backslash continuation whose line end stops at `end`, the end
  /// of the input, is taken: only by 3.10 and 3.11, and only when the line end
  /// is "\r\n" (their reader turns it into "\n" after the check).
  bool eof_continuation_ok(size_t end) const {
    return v_.minor <= 11 && end >= 2 && s_[end - 2] == '\r' && s_[end - 1] == '\n';
  }

  // Measures the line in two ways: `col` with tab stops of 8, `altcol` with a tab counted as one
  // column. Both must compare alike with the enclosing level, or the nesting would depend on the
  // tab width. A line indented by a tab (8 and 1) after one indented by eight spaces (8 and 8) is
  // therefore an error.
  void indentation() {
    at_bol_ = false;
    size_t col = 0, altcol = 0;
    // A backslash continuation inside the indentation: the column where the
    // first one stands is the line's indentation (or, at column 0, the
    // indentation of the line it continues onto).
    size_t cont_col = 0;
    size_t i = pos_;
    size_t cont_end = SIZE_MAX;  // where the last continuation ended
    while (i < n_) {
      char c = s_[i];
      if (c == ' ')
        ++col, ++altcol;
      else if (c == '\t')
        col = (col / TAB_SIZE + 1) * TAB_SIZE, ++altcol;
      else if (c == '\f')
        col = altcol = 0;
      else if (c == '\\' && eol_len(i + 1)) {
        cont_col = cont_col ? cont_col : col;
        i += 1 + eol_len(i + 1);
        cont_end = i;
        continue;
      } else
        break;
      ++i;
    }
    const size_t line_start = pos_;
    pos_ = i;
    // Only white space was left: no token is added here, and `finish` closes the open blocks.
    if (i >= n_) {
      // A continuation with nothing after it, as after a statement's.
      if (cont_end == n_ && !eof_continuation_ok(n_)) fail(n_ - 1, n_, "unexpected EOF while parsing");
      return;
    }
    // The comment and its line end are consumed without a token, and `at_bol_` is set again so
    // that the next line is measured afresh.
    if (s_[i] == '#' || s_[i] == '\n' || s_[i] == '\r') {  // blank line: no indentation change
      skip_comment();
      size_t e = eol_len(pos_);
      pos_ += e;
      at_bol_ = true;
      return;
    }
    // With two spaces, a backslash and six spaces on the next line, `col` has reached 8, but the
    // line counts as indented by 2.
    if (cont_col) col = altcol = cont_col;
    auto [top, alttop] = indents_.back();
    if (col == top) {
      if (altcol != alttop) return tab_error(line_start, i);
    } else if (col > top) {
      // The size includes the base level, so at most 99 nested indents are accepted.
      if (indents_.size() >= MAX_INDENT) return fail(line_start, i, "too many levels of indentation");
      if (altcol <= alttop) return tab_error(line_start, i);
      indents_.push_back({col, altcol});
      // Indent and Dedent tokens are empty and stand at the first character of the line's text.
      emit(Tok::Indent, i, i);
    } else {
      // Each closed level gives one Dedent. With levels 0, 4 and 8, column 4 closes one level;
      // column 6 also closes the 8 but then differs from 4 and fails below.
      while (indents_.size() > 1 && col < indents_.back().first) {
        indents_.pop_back();
        emit(Tok::Dedent, i, i);
      }
      if (col != indents_.back().first) {
        return fail(line_start, i, "unindent does not match any outer indentation level");
      }
      if (altcol != indents_.back().second) return tab_error(line_start, i);
    }
  }
  void tab_error(size_t start, size_t end) { fail(start, end, "inconsistent use of tabs and spaces in indentation"); }

  void skip_comment() {
    if (pos_ < n_ && s_[pos_] == '#') {
      while (pos_ < n_ && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
    }
  }

  // Runs after the input has been read without a failure. Open f-strings are checked before
  // brackets, so an f-string left open is reported even when a bracket inside its field is open
  // too.
  infra::Expected<void, Error> finish() {
    if (!frames_.empty()) {
      // an f-string left open: reported by the literal scanner at the end
      const Frame* f = nullptr;
      for (auto it = frames_.rbegin(); it != frames_.rend(); ++it)
        if (!it->is_field) {
          f = &*it;
          break;
        }
      uint32_t at = f ? f->start : static_cast<uint32_t>(n_);
      return std::unexpected(Error{ErrorKind::Syntax, Range{at, at + 1},
                                   fmt::format("unterminated f-string literal (detected at line {})", line_of(at))});
    }
    if (!parens_.empty()) {
      // The innermost open bracket is reported: for "([" that is the '['.
      auto [c, at] = parens_.back();
      return std::unexpected(Error{ErrorKind::Syntax, Range{at, at + 1}, fmt::format("'{}' was never closed", c)});
    }
    const uint32_t end = static_cast<uint32_t>(n_);
    // Ends the last statement when the source has no final line end. Empty input, and input whose
    // last token already closes a line or block, gets no extra Newline.
    if (!out_.empty() && out_.back().kind != Tok::Newline && out_.back().kind != Tok::Dedent &&
        out_.back().kind != Tok::Indent) {
      emit(Tok::Newline, end, end);
    }
    // Closes the blocks still open, so Indent and Dedent tokens balance before the EndMarker.
    while (indents_.size() > 1) {
      indents_.pop_back();
      emit(Tok::Dedent, end, end);
    }
    emit(Tok::EndMarker, end, end);
    return {};
  }

  // ------------------------------------------------------------ tokens

  /// Reads one token (or skips white space, a comment or a line end); false at
  /// the end of the input.
  bool next_token() {
    while (pos_ < n_) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\f') {
        ++pos_;
        continue;
      }
      if (c == '#') {
        if (v_.minor < 12 && in_any_field()) {
          fail(pos_, pos_ + 1, "f-string expression part cannot include '#'");
          return false;
        }
        skip_comment();
        continue;
      }
      if (c == '\\') {
        if (v_.minor < 12 && in_any_field()) {
          fail(pos_, pos_ + 1, "f-string expression part cannot include a backslash");
          return false;
        }
        // The line end must follow the backslash directly; even a space between them is an error.
        size_t e = eol_len(pos_ + 1);
        if (e == 0) {
          if (pos_ + 1 >= n_)
            fail(pos_, pos_ + 1, "unexpected EOF while parsing");
          else
            fail(pos_ + 1, pos_ + 2, "unexpected character after line continuation character");
          return false;
        }
        pos_ += 1 + e;
        if (pos_ >= n_ && !eof_continuation_ok(pos_)) {
          fail(pos_ - 1, pos_, "unexpected EOF while parsing");
          return false;
        }
        continue;
      }
      if (c == '\n' || c == '\r') {
        size_t e = eol_len(pos_);
        if (v_.minor < 12 && in_single_quoted_fstring()) {  // the f-string was one string token then
          fail(pos_, pos_ + e, fmt::format("unterminated string literal (detected at line {})", line_of(pos_)));
          return false;
        }
        // Only a line end outside brackets and f-strings ends a statement. Setting `at_bol_` makes
        // `run` measure the indentation before it reads another token.
        if (!inside_brackets()) {
          emit(Tok::Newline, pos_, pos_ + e);
          at_bol_ = true;
          pos_ += e;
          return true;
        }
        pos_ += e;
        continue;
      }
      break;
    }
    if (pos_ >= n_) return false;
    const size_t start = pos_;
    const auto c = static_cast<unsigned char>(s_[pos_]);
    // A dot starts a number only when a digit follows, so ".5" is one token while ".x" starts with
    // an operator.
    if (is_digit(static_cast<char>(c)) || (c == '.' && pos_ + 1 < n_ && is_digit(s_[pos_ + 1]))) {
      number();
      return true;
    }
    // Any non-ASCII byte goes to the name scanner, which decides whether the character may stand
    // in a name.
    if (is_ascii_ident_start(c) || c >= 0x80) {
      name_or_string();
      return true;
    }
    if (c == '"' || c == '\'') {
      string(start, start, false, false, false);
      return true;
    }
    return op(start);
  }

  bool in_any_field() const {
    // Searches the whole stack, because a nested f-string puts its own frame on top of the field
    // that holds it.
    for (const Frame& f : frames_)
      if (f.is_field) return true;
    return false;
  }
  /// Whether the innermost f-string stands in a replacement field of another.
  bool nested_in_field() const {
    // Skips the fields of the innermost f-string, then that f-string itself; a field found below
    // it belongs to an enclosing one.
    auto it = frames_.rbegin();
    while (it != frames_.rend() && it->is_field) ++it;
    if (it == frames_.rend()) return false;
    for (++it; it != frames_.rend(); ++it)
      if (it->is_field) return true;
    return false;
  }
  /// How many format specs of the innermost f-string enclose the position.
  int spec_depth() const {
    int depth = 0;
    // The walk stops at the innermost f-string. In f"{a:{b:{c}}}" both outer fields are in their
    // specs when the third brace is met, so the depth is 2.
    for (auto it = frames_.rbegin(); it != frames_.rend() && it->is_field; ++it) depth += it->in_spec;
    return depth;
  }
  bool in_single_quoted_fstring() const {
    for (const Frame& f : frames_)
      if (!f.is_field && !f.triple) return true;
    return false;
  }

  // A string prefix looks like a name until the quote is seen, so the letters are read first and
  // classified afterwards.
  void name_or_string() {
    const size_t start = pos_;
    bool ascii = true;
    while (pos_ < n_) {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c < 0x80) {
        if (!is_ascii_ident(c)) break;
        ++pos_;
        continue;
      }
      char32_t cp;
      int len = decode_cp(s_, pos_, cp);
      // As the interpreter checks a name before normalising it: XID_Start
      // first, XID_Continue after (both closed under NFKC, so the normal
      // form is an identifier too).
      const bool ok =
          u_hasBinaryProperty(static_cast<UChar32>(cp), pos_ == start ? UCHAR_XID_START : UCHAR_XID_CONTINUE);
      if (!ok) {
        std::string ch(s_.substr(pos_, static_cast<size_t>(len)));
        if (is_printable(cp))
          fail(pos_, pos_ + static_cast<size_t>(len),
               fmt::format("invalid character '{}' (U+{:04X})", ch, static_cast<uint32_t>(cp)));
        else
          fail(pos_, pos_ + static_cast<size_t>(len),
               fmt::format("invalid non-printable character U+{:04X}", static_cast<uint32_t>(cp)));
        return;
      }
      ascii = false;
      pos_ += static_cast<size_t>(len);
    }
    const size_t len = pos_ - start;
    // No valid prefix is longer than two letters, and the quote must follow without a space.
    if (ascii && len <= 2 && pos_ < n_ && (s_[pos_] == '"' || s_[pos_] == '\'')) {
      bool raw = false, bytes = false, f = false, u = false, ok = true;
      for (size_t i = start; i < pos_; ++i) {
        switch (s_[i] | 0x20) {
          case 'r':
            ok &= !raw;
            raw = true;
            break;
          case 'b':
            ok &= !bytes;
            bytes = true;
            break;
          case 'f':
            ok &= !f;
            f = true;
            break;
          case 'u':
            ok &= !u;
            u = true;
            break;
          default: ok = false;
        }
      }
      // Each letter may appear once, 'u' only alone, and 'b' not with 'f': "rb" and "fr" pass,
      // "ur" and "bf" do not. After a refused prefix the letters become a name, and the quote
      // starts a string of its own.
      ok &= !(u && (raw || bytes || f)) && !(bytes && f);
      if (ok) {
        string(start, pos_, raw, bytes, f);
        return;
      }
    }
    // The code is set from the spelling alone, so `match`, `case`, `type` and `_` carry theirs
    // even where they serve as plain names.
    Kw kw = ascii ? keyword_of(s_.substr(start, len)) : Kw::None;
    emit(Tok::Name, start, pos_, static_cast<uint8_t>(kw));
  }

  void number() {
    const size_t start = pos_;
    auto digits = [&](auto pred) {
      while (pos_ < n_ && (pred(s_[pos_]) || s_[pos_] == '_')) ++pos_;
    };
    // Used only in the error message below.
    const char* kind = "decimal";
    bool imag = false;
    if (s_[pos_] == '0' && pos_ + 1 < n_ &&
        ((s_[pos_ + 1] | 0x20) == 'x' || (s_[pos_ + 1] | 0x20) == 'o' || (s_[pos_ + 1] | 0x20) == 'b')) {
      char p = static_cast<char>(s_[pos_ + 1] | 0x20);
      kind = p == 'x' ? "hexadecimal" : p == 'o' ? "octal" : "binary";
      pos_ += 2;
      if (p == 'x')
        digits([](char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); });
      else
        digits([](char c) { return is_digit(c); });
    } else {
      // Reads nothing for a number such as ".5", which then continues at the dot.
      digits(is_digit);
      if (pos_ < n_ && s_[pos_] == '.') {
        ++pos_;
        digits(is_digit);
      }
      if (pos_ < n_ && (s_[pos_] | 0x20) == 'e') {
        size_t k = pos_ + 1;
        if (k < n_ && (s_[k] == '+' || s_[k] == '-')) ++k;
        // The exponent is taken only when a digit follows the optional sign, so "1e-5" is one
        // number while the 'e' of "1else" is left unread.
        if (k < n_ && is_digit(s_[k])) {
          pos_ = k;
          digits(is_digit);
        }
        // else the "e" starts the next token (`0else`), checked below
      }
      if (pos_ < n_ && (s_[pos_] | 0x20) == 'j') {
        ++pos_;
        imag = true;
      }
    }
    // A name may not follow a number directly, except for the keywords the
    // interpreter still accepts there (`1if x else y`).
    if (pos_ < n_ &&
        (is_ascii_ident_start(static_cast<unsigned char>(s_[pos_])) || static_cast<unsigned char>(s_[pos_]) >= 0x80)) {
      static constexpr std::string_view allowed[] = {"and", "else", "for", "if", "in", "is", "not", "or"};
      bool ok = false;
      for (std::string_view k : allowed) {
        // Compares only the start of what follows; the word itself is read as the next token.
        if (s_.substr(pos_, k.size()) == k) ok = true;
      }
      if (!ok) {
        fail(start, pos_ + 1, imag ? "invalid imaginary literal" : fmt::format("invalid {} literal", kind));
        return;
      }
    }
    emit(Tok::Number, start, pos_);
  }

  /// A string literal starting at `start` (prefix) whose quote is at `q`.
  void string(size_t start, size_t q, bool raw, bool bytes, bool f) {
    (void)bytes;
    const char quote = s_[q];
    // An empty string such as "" has two quotes but no third, so it is not triple and closes at
    // once in the loop below.
    const bool triple = q + 2 < n_ && s_[q + 1] == quote && s_[q + 2] == quote;
    const size_t qlen = triple ? 3 : 1;
    if (v_.minor < 12) {
      for (const Frame& fr : frames_) {
        // Before 3.12 the enclosing f-string ended at its own quote, even inside a field. So
        // f"{"a"}" is refused, while a one-character quote inside a triple-quoted f-string is
        // accepted.
        if (!fr.is_field && fr.quote == quote && (!fr.triple || triple)) {
          fail(q, q + 1, "f-string: expecting '}'");
          return;
        }
      }
    }
    if (f) {
      int depth = 0;
      // Counts f-strings but not fields, so before 3.12 a third nested f-string is refused.
      for (const Frame& fr : frames_) depth += !fr.is_field;
      if (depth >= (v_.minor < 12 ? 2 : MAX_FSTRINGS)) {
        fail(start, q + qlen, "f-string: expressions nested too deeply");
        return;
      }
      // Only the prefix and opening quote are consumed here. The pushed frame makes `run` call
      // `fstring_literal` next.
      emit(Tok::FStringStart, start, q + qlen);
      Frame fr;
      fr.quote = quote;
      fr.triple = triple;
      fr.raw = raw;
      fr.start = static_cast<uint32_t>(start);
      frames_.push_back(fr);
      pos_ = q + qlen;
      return;
    }
    size_t i = q + qlen;
    while (true) {
      if (i >= n_) {
        fail(start, start + 1,
             fmt::format(fmt::runtime(triple ? "unterminated triple-quoted string literal (detected at line {})"
                                             : "unterminated string literal (detected at line {})"),
                         line_of(triple ? n_ : i)));
        return;
      }
      char c = s_[i];
      if (c == quote) {
        if (!triple) break;
        // In both cases `i` stops on the first closing quote, so adding `qlen` gives the end. One
        // or two quotes inside a triple-quoted string are plain text.
        if (i + 2 < n_ && s_[i + 1] == quote && s_[i + 2] == quote) break;
        ++i;
        continue;
      }
      if (c == '\\') {
        if (v_.minor < 12 && in_any_field()) {
          fail(i, i + 1, "f-string expression part cannot include a backslash");
          return;
        }
        size_t e = eol_len(i + 1);
        // Skips the escaped character in raw strings too, so an escaped quote does not close the
        // literal. A backslash before "\r\n" skips three bytes, which lets a single-quoted string
        // go on to the next line. A step past the end is caught at the top of the loop.
        i += e ? 1 + e : 2;
        continue;
      }
      if ((c == '\n' || c == '\r') && !triple) {
        if (in_any_field())
          fail(i, i + 1, "f-string: expecting '}'");
        else
          fail(start, start + 1, fmt::format("unterminated string literal (detected at line {})", line_of(start)));
        return;
      }
      ++i;
    }
    pos_ = i + qlen;
    emit(Tok::String, start, pos_);
  }

  /// Literal text of an f-string, or of a format spec: up to the closing
  /// quote, a replacement field, or (in a spec) the end of the field.
  void fstring_literal() {
    // `run` calls this with a field on top only when that field is in its format spec.
    const bool in_spec = frames_.back().is_field;
    const Frame* fs = nullptr;
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it)
      if (!it->is_field) {
        fs = &*it;
        break;
      }
    // These are copies because `fs` points into `frames_`, which is pushed and popped below; `fs`
    // must not be used after that.
    const char quote = fs->quote;
    const bool triple = fs->triple, raw = fs->raw;
    const size_t start = pos_;
    // Empty text gives no token: f"{x}" is FStringStart, LBrace, Name, RBrace, FStringEnd.
    auto middle = [&](size_t end) {
      if (end > start) emit(Tok::FStringMiddle, start, end);
    };
    size_t i = pos_;
    while (true) {
      if (i >= n_) {
        fail(fs->start, fs->start + 1,
             fmt::format("unterminated {}f-string literal (detected at line {})", triple ? "triple-quoted " : "",
                         line_of(n_)));
        return;
      }
      char c = s_[i];
      if (c == quote && (!triple || (i + 2 < n_ && s_[i + 1] == quote && s_[i + 2] == quote))) {
        if (in_spec) {
          fail(i, i + 1, "f-string: expecting '}'");
          return;
        }
        middle(i);
        const size_t qlen = triple ? 3 : 1;
        emit(Tok::FStringEnd, i, i + qlen);
        frames_.pop_back();
        pos_ = i + qlen;
        return;
      }
      if (c == '\n' || c == '\r') {
        if (!triple && in_spec && v_.minor >= 12) {
          // From 3.12 a line break ends a single-quoted f-string's format
          // spec: the field goes on as expression text (white space, then
          // its closing brace).
          middle(i);
          frames_.back().in_spec = false;
          pos_ = i;
          return;
        }
        if (!triple) {
          if (in_spec)
            fail(i, i + 1, "f-string: expecting '}'");
          else
            fail(fs->start, fs->start + 1,
                 fmt::format("unterminated f-string literal (detected at line {})", line_of(i)));
          return;
        }
        i += eol_len(i);
        continue;
      }
      if (c == '\\') {
        if (v_.minor < 12 && nested_in_field()) {
          fail(i, i + 1, "f-string expression part cannot include a backslash");
          return;
        }
        // Skips the backslash alone, so the brace is handled as usual and "\{x}" still opens a
        // field.
        if (i + 1 < n_ && (s_[i + 1] == '{' || s_[i + 1] == '}')) {
          ++i;
          continue;
        }
        // The braces of a named character escape are text, not a field. A raw f-string has no
        // escapes, so there the brace opens a field. Without a closing brace before the quote or
        // line end, only the two bytes "\N" are skipped.
        if (!raw && i + 2 < n_ && s_[i + 1] == 'N' && s_[i + 2] == '{') {
          size_t close = i + 3;
          while (close < n_ && s_[close] != '}' && s_[close] != quote && s_[close] != '\n') ++close;
          if (close < n_ && s_[close] == '}') {
            i = close + 1;
            continue;
          }
        }
        size_t e = eol_len(i + 1);
        i += e ? 1 + e : 2;
        continue;
      }
      if (c == '{') {
        // A doubled brace is an escape only in the f-string's own text; in a format spec each '{'
        // opens a nested field.
        if (!in_spec && i + 1 < n_ && s_[i + 1] == '{') {
          i += 2;
          continue;
        }
        if (v_.minor < 12 && in_spec && spec_depth() >= 2) {
          fail(i, i + 1, "f-string: expressions nested too deeply");
          return;
        }
        middle(i);
        emit_op(Op::LBrace, i, i + 1);
        Frame fr;
        fr.is_field = true;
        // Records how many brackets are open outside the field. The field's own brace is not put
        // on `parens_`, so '}' or ':' at exactly this depth belongs to the field.
        fr.paren_base = static_cast<int>(parens_.size());
        frames_.push_back(fr);
        pos_ = i + 1;
        return;
      }
      if (c == '}') {
        // The field ends straight from its spec, and scanning returns to the literal text around
        // it.
        if (in_spec) {
          middle(i);
          emit_op(Op::RBrace, i, i + 1);
          frames_.pop_back();
          pos_ = i + 1;
          return;
        }
        if (i + 1 < n_ && s_[i + 1] == '}') {
          i += 2;
          continue;
        }
        fail(i, i + 1, "f-string: single '}' is not allowed");
        return;
      }
      ++i;
    }
  }

  bool op(size_t start) {
    // Gives '\0' past the end, so looking ahead needs no bounds checks. The first character does
    // exist, so '\0' there is a real null byte in the source.
    auto at = [&](size_t k) { return pos_ + k < n_ ? s_[pos_ + k] : '\0'; };
    const char c = at(0), c1 = at(1), c2 = at(2);
    Op op = Op::None;
    size_t len = 1;
    switch (c) {
      case '(':
      case '[':
      case '{': {
        if (c == '{' && false) break;
        if (parens_.size() >= MAX_PARENS) {
          fail(start, start + 1, "too many nested parentheses");
          return false;
        }
        parens_.push_back({c, static_cast<uint32_t>(start)});
        op = c == '(' ? Op::LPar : c == '[' ? Op::LSqb : Op::LBrace;
        break;
      }
      case ')':
      case ']':
      case '}': {
        // In f"{ {1: 2}[1] }" the dictionary's brace raises the depth above `paren_base`, so its
        // ':' and '}' are ordinary and only the last '}' closes the field.
        if (c == '}' && in_field_expr() && static_cast<int>(parens_.size()) == frames_.back().paren_base) {
          emit_op(Op::RBrace, start, start + 1);
          frames_.pop_back();
          pos_ = start + 1;
          return true;
        }
        // A field may not close a bracket opened before it: in (f"{)}") the ')' is unmatched
        // although a '(' is open outside.
        if (parens_.empty() || (in_field_expr() && static_cast<int>(parens_.size()) == frames_.back().paren_base)) {
          fail(start, start + 1,
               fmt::format(fmt::runtime(in_field_expr() ? "f-string: unmatched '{}'" : "unmatched '{}'"), c));
          return false;
        }
        const char open = parens_.back().first;
        const char want = open == '(' ? ')' : open == '[' ? ']' : '}';
        if (c != want) {
          fail(start, start + 1,
               fmt::format("closing parenthesis '{}' does not match opening parenthesis '{}'", c, open));
          return false;
        }
        parens_.pop_back();
        op = c == ')' ? Op::RPar : c == ']' ? Op::RSqb : Op::RBrace;
        break;
      }
      case ':':
        // Must come before the test for ":=": f"{x:=5}" has the format spec "=5", whereas inside
        // parentheses in a field the same characters are one operator.
        if (in_field_expr() && static_cast<int>(parens_.size()) == frames_.back().paren_base) {
          emit_op(Op::Colon, start, start + 1);
          frames_.back().in_spec = true;
          pos_ = start + 1;
          return true;
        }
        if (c1 == '=')
          op = Op::ColonEqual, len = 2;
        else
          op = Op::Colon;
        break;
      case ',': op = Op::Comma; break;
      case ';': op = Op::Semi; break;
      case '~': op = Op::Tilde; break;
      case '.':
        // Two dots without a third are read as two separate Dot tokens.
        if (c1 == '.' && c2 == '.')
          op = Op::Ellipsis, len = 3;
        else
          op = Op::Dot;
        break;
      // The comma expression sets the length along with the operator; `len` stays 1 for the short
      // form.
      case '+': op = c1 == '=' ? (len = 2, Op::PlusEqual) : Op::Plus; break;
      case '-':
        if (c1 == '=')
          op = Op::MinEqual, len = 2;
        else if (c1 == '>')
          op = Op::Arrow, len = 2;
        else
          op = Op::Minus;
        break;
      case '*':
        // The longest form wins: "**=" is one token of three bytes, not "**" followed by "=".
        if (c1 == '*')
          op = c2 == '=' ? (len = 3, Op::DoubleStarEqual) : (len = 2, Op::DoubleStar);
        else
          op = c1 == '=' ? (len = 2, Op::StarEqual) : Op::Star;
        break;
      case '/':
        if (c1 == '/')
          op = c2 == '=' ? (len = 3, Op::DoubleSlashEqual) : (len = 2, Op::DoubleSlash);
        else
          op = c1 == '=' ? (len = 2, Op::SlashEqual) : Op::Slash;
        break;
      case '%': op = c1 == '=' ? (len = 2, Op::PercentEqual) : Op::Percent; break;
      case '@': op = c1 == '=' ? (len = 2, Op::AtEqual) : Op::At; break;
      case '|': op = c1 == '=' ? (len = 2, Op::VBarEqual) : Op::VBar; break;
      case '&': op = c1 == '=' ? (len = 2, Op::AmperEqual) : Op::Amper; break;
      case '^': op = c1 == '=' ? (len = 2, Op::CircumflexEqual) : Op::Circumflex; break;
      case '=': op = c1 == '=' ? (len = 2, Op::EqEqual) : Op::Equal; break;
      // A lone '!' is accepted anywhere at this stage, as in the conversion of f"{x!r}"; its place
      // is not checked here.
      case '!': op = c1 == '=' ? (len = 2, Op::NotEqual) : Op::Exclamation; break;
      case '<':
        if (c1 == '<')
          op = c2 == '=' ? (len = 3, Op::LeftShiftEqual) : (len = 2, Op::LeftShift);
        else if (c1 == '=')
          op = Op::LessEqual, len = 2;
        else if (c1 == '>')
          op = Op::LessGreater, len = 2;
        else
          op = Op::Less;
        break;
      case '>':
        if (c1 == '>')
          op = c2 == '=' ? (len = 3, Op::RightShiftEqual) : (len = 2, Op::RightShift);
        else if (c1 == '=')
          op = Op::GreaterEqual, len = 2;
        else
          op = Op::Greater;
        break;
      case '\0': fail(start, start + 1, "source code cannot contain null bytes"); return false;
      default: break;
    }
    // Reached by characters that start no token, such as '$' or '?'.
    if (op == Op::None) {
      fail(start, start + 1, "invalid syntax");
      return false;
    }
    emit_op(op, start, start + len);
    pos_ = start + len;
    return true;
  }

  std::string_view s_;
  size_t n_;
  size_t pos_;
  Version v_;
  std::vector<Token>& out_;
  // Starts true so that the first line's indentation is measured as well.
  bool at_bol_ = true;
  // Pairs of `col` and `altcol`, both strictly increasing from the base pair of zeros.
  std::vector<std::pair<size_t, size_t>> indents_;
  // Each open bracket with its offset, which the "never closed" error points at.
  std::vector<std::pair<char, uint32_t>> parens_;
  // The bottom entry is an f-string; a field lies on its f-string or on a field whose spec
  // contains it.
  std::vector<Frame> frames_;
  Error err_;
};

}  // namespace

Kw keyword_of(std::string_view name) {
  // The longest keywords, "continue" and "nonlocal", have 8 characters. The lower bound keeps
  // `name[0]` valid.
  if (name.size() < 1 || name.size() > 8) return Kw::None;
  const auto first = static_cast<unsigned char>(name[0]);
  // The table covers ASCII only, so a larger first byte must not be used as an index.
  if (first >= KEYWORD_RANGES.size()) return Kw::None;
  for (size_t i = KEYWORD_RANGES[first].begin; i < KEYWORD_RANGES[first].end; ++i)
    if (KEYWORDS_SORTED[i].text == name) return KEYWORDS_SORTED[i].kw;
  return Kw::None;
}

infra::Expected<void, Error> tokenize(std::string_view source, uint32_t skip, Version version,
                                      std::vector<Token>& out) {
  // Tokens from an earlier call are dropped. After a failure `out` keeps those read before the
  // error, so check the result before using them.
  out.clear();
  Tokenizer t(source, skip, version, out);
  return t.run();
}

}  // namespace quon::py::ast
