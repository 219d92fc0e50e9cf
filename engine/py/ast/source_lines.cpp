/*
 * Puts each bracketed stretch of Python source on a single line by overwriting line ends, comments
 * and backslash continuations inside brackets with spaces, byte for byte, so offsets in the result
 * match the source. Joiner walks the bytes once with a stack of open brackets, f-strings,
 * replacement fields and format specs, and the top entry decides which method reads next. The
 * output stays empty until the first change, so an empty output means the source can be used as it
 * is. Brackets that do not match and strings that do not end are reported as syntax errors.
 */
#include "py/ast/source_lines.hpp"

#include <algorithm>
#include <vector>

namespace quon::py::ast {
namespace {

// One entry of the nesting stack. A Field becomes a Spec in place when its colon is met, so a
// field never has two entries; `triple` and `raw` matter for FString alone, and `pos` is where an
// error about the entry points.
struct Open {
  enum Kind : uint8_t { Bracket, FString, Field, Spec } kind;
  char ch;  // the bracket, or the f-string's quote
  bool triple = false;
  bool raw = false;
  uint32_t pos;
};

// Bytes from 0x80 up count as letters, which keeps a UTF-8 name in one piece without decoding it.
bool is_ident_byte(unsigned char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

char closer_of(char open) { return open == '(' ? ')' : open == '[' ? ']' : '}'; }

size_t line_of(std::string_view s, size_t pos) {
  return static_cast<size_t>(std::count(s.begin(), s.begin() + static_cast<ptrdiff_t>(std::min(pos, s.size())), '\n')) + 1;
}

// Holds a view of the source and a reference to the output, so both must outlive it. An object is
// good for one run, since the position and the stack are not reset.
class Joiner {
 public:
  Joiner(std::string_view src, std::string& out) : s_(src), out_(out) { out_.clear(); }

  // Each handler moves `i_` forward by at least one byte when it succeeds, which is what ends the
  // loop. An empty stack is read as code, like a bracket.
  std::expected<void, Error> run() {
    const size_t n = s_.size();
    while (i_ < n) {
      const Open::Kind mode = stack_.empty() ? Open::Bracket : stack_.back().kind;
      bool ok = mode == Open::FString ? fstring_literal() : mode == Open::Spec ? spec_literal() : code();
      if (!ok) return std::unexpected(err_);
    }
    if (!stack_.empty()) {
      const Open& o = stack_.back();
      if (o.kind == Open::Bracket) return fail(o.pos, 1, std::string("'") + o.ch + "' was never closed");
      const Open* f = nullptr;
      // The last match is the innermost f-string, so that is the one reported when the input ends
      // inside a field or a spec.
      for (const Open& e : stack_) if (e.kind == Open::FString) f = &e;
      return fail(f ? f->pos : o.pos, 1, unterminated(f && f->triple));
    }
    return {};
  }

 private:
  // Also keeps the error in `err_`, since the handlers return just a bool and run() fetches the
  // error from there.
  std::unexpected<Error> fail(size_t pos, size_t len, std::string message) {
    err_ = Error{ErrorKind::Syntax, Range{static_cast<uint32_t>(pos), static_cast<uint32_t>(std::min(pos + len, s_.size()))},
                 std::move(message)};
    return std::unexpected(err_);
  }
  std::string unterminated(bool triple) {
    return std::string(triple ? "unterminated triple-quoted string literal" : "unterminated string literal") +
           " (detected at line " + std::to_string(line_of(s_, std::min(i_, s_.size()))) + ")";
  }
  // Makes the copy on the first change. Bytes are replaced one for one, never removed, or later
  // offsets would shift.
  void blank(size_t from, size_t to) {
    if (out_.empty()) out_.assign(s_);
    for (size_t k = from; k < to; ++k) out_[k] = ' ';
  }
  bool in_brackets() const { return !stack_.empty(); }

  // Code: at top level, inside brackets or inside an f-string's replacement field.
  bool code() {
    const size_t n = s_.size();
    const char c = s_[i_];
    switch (c) {
      case '#': {
        size_t end = i_;
        while (end < n && s_[end] != '\n' && s_[end] != '\r') ++end;
        // Once the lines are joined, a comment left here would swallow the rest of the bracket.
        // The line end itself is left to the next call.
        if (in_brackets()) blank(i_, end);
        i_ = end;
        return true;
      }
      case '\n':
      case '\r':
        if (in_brackets()) blank(i_, i_ + 1);
        ++i_;
        return true;
      case '\\': {
        size_t end = i_ + 1;
        if (end < n && s_[end] == '\r') ++end;
        if (end < n && s_[end] == '\n') ++end;
        // True when a line end did follow the backslash; with a carriage return and newline that
        // makes three spaces.
        if (end > i_ + 1 && in_brackets()) blank(i_, end);
        i_ = std::max(end, i_ + 1);
        return true;
      }
      case '(':
      case '[':
      case '{':
        stack_.push_back(Open{Open::Bracket, c, false, false, static_cast<uint32_t>(i_)});
        ++i_;
        return true;
      case ')':
      case ']':
      case '}': {
        if (stack_.empty()) {
          err_ = {};
          fail(i_, 1, std::string("unmatched '") + c + "'");
          return false;
        }
        Open& top = stack_.back();
        // Closing a field needs a brace; a parenthesis or bracket here has no opener inside the
        // field.
        if (top.kind == Open::Field) {
          if (c != '}') {
            fail(i_, 1, std::string("f-string: unmatched '") + c + "'");
            return false;
          }
          stack_.pop_back();
        } else if (closer_of(top.ch) != c) {
          fail(i_, 1, std::string("closing parenthesis '") + c + "' does not match opening parenthesis '" + top.ch + "'");
          return false;
        } else {
          stack_.pop_back();
        }
        ++i_;
        return true;
      }
      case ':':
        // Just a colon directly in the field starts the spec. In `{d[1:2]}` the top entry is the
        // square bracket, so that colon stays code.
        if (!stack_.empty() && stack_.back().kind == Open::Field) stack_.back().kind = Open::Spec;
        ++i_;
        return true;
      case '\'':
      case '"':
        return string_start(i_, false, false, false);
      case '`':
        fail(i_, 1, "invalid syntax");
        return false;
      default:
        break;
    }
    if (is_ident_byte(static_cast<unsigned char>(c))) {
      size_t end = i_;
      while (end < n && is_ident_byte(static_cast<unsigned char>(s_[end]))) ++end;
      // At most two letters right before a quote can be a string prefix. Setting bit 0x20 folds
      // their case; repeated letters, `u` with another letter, and `f` with `b` are turned down
      // and read as an ordinary name.
      if (end < n && (s_[end] == '\'' || s_[end] == '"') && end - i_ <= 2) {
        bool f = false, r = false, b = false, valid = true;
        for (size_t k = i_; k < end; ++k) {
          switch (s_[k] | 0x20) {
            case 'f': valid &= !f; f = true; break;
            case 'r': valid &= !r; r = true; break;
            case 'b': valid &= !b; b = true; break;
            case 'u': valid &= end - i_ == 1; break;
            default: valid = false;
          }
        }
        if (valid && !(f && b)) {
          i_ = end;
          return string_start(end, f, r, b);
        }
      }
      rename_identifier(i_, end);
      i_ = end;
      return true;
    }
    ++i_;
    return true;
  }

  // Identifiers that tree-sitter's grammar reads as keywords where Python does
  // not get another name of the same length (the tree builder reads names from
  // the original text): `type` not followed by a name cannot start a type
  // alias (`type(x).y = 1`), and `__future__` goes through the ordinary
  // from-import rule, which also accepts `from __future__ import *`.
  void rename_identifier(size_t from, size_t to) {
    std::string_view word = s_.substr(from, to - from);
    if (word == "__future__") {
      replace(from, "__futurX__");
    } else if (word == "type") {
      size_t k = to;
      while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t' || s_[k] == '\f')) ++k;
      // `type X` keeps its word, while `type(x)`, `type = 1` and `type` at the end of the input
      // are renamed.
      if (k >= s_.size() || !is_ident_byte(static_cast<unsigned char>(s_[k]))) replace(from, "typX");
    }
  }
  // The new text must be as long as the word it covers, since its own length decides how many
  // bytes are overwritten.
  void replace(size_t at, std::string_view with) {
    if (out_.empty()) out_.assign(s_);
    out_.replace(at, with.size(), with);
  }

  // Reads a plain string to its end in one go, but for an f-string just pushes an entry and leaves
  // the text to fstring_literal, because fields inside it are code.
  bool string_start(size_t quote_pos, bool f, bool raw, bool) {
    const size_t n = s_.size();
    const char q = s_[quote_pos];
    const bool triple = quote_pos + 2 < n && s_[quote_pos + 1] == q && s_[quote_pos + 2] == q;
    i_ = quote_pos + (triple ? 3 : 1);
    if (f) {
      stack_.push_back(Open{Open::FString, q, triple, raw, static_cast<uint32_t>(quote_pos)});
      return true;
    }
    while (i_ < n) {
      const char c = s_[i_];
      if (c == '\\') {
        // The escaped byte is skipped in raw strings too: in r'\'' the second quote does not end
        // the string. This can step past the end of the input, which the loop condition catches.
        i_ += (i_ + 2 < n && s_[i_ + 1] == '\r' && s_[i_ + 2] == '\n') ? 3 : 2;
        continue;
      }
      if (c == q) {
        if (!triple) {
          ++i_;
          return true;
        }
        if (i_ + 2 < n && s_[i_ + 1] == q && s_[i_ + 2] == q) {
          i_ += 3;
          return true;
        }
      } else if ((c == '\n' || c == '\r') && !triple) {
        fail(quote_pos, 1, unterminated(false));
        return false;
      }
      ++i_;
    }
    fail(quote_pos, 1, unterminated(triple));
    return false;
  }

  // The literal text of an f-string.
  bool fstring_literal() {
    const size_t n = s_.size();
    Open& f = stack_.back();
    const char c = s_[i_];
    if (c == '\\') {
      // The braces of a named character such as `\N{DASH}` belong to the escape and must not open
      // a field.
      if (!f.raw && i_ + 1 < n && s_[i_ + 1] == 'N' && i_ + 2 < n && s_[i_ + 2] == '{') {
        size_t close = s_.find('}', i_);
        i_ = close == std::string_view::npos ? n : close + 1;
        return true;
      }
      // Skips the backslash alone, so that the brace after it is still seen as the start or end of
      // a field.
      if (i_ + 1 < n && (s_[i_ + 1] == '{' || s_[i_ + 1] == '}')) {
        ++i_;
        return true;
      }
      i_ += (i_ + 2 < n && s_[i_ + 1] == '\r' && s_[i_ + 2] == '\n') ? 3 : 2;
      return true;
    }
    if (c == '{' || c == '}') {
      if (i_ + 1 < n && s_[i_ + 1] == c) {
        i_ += 2;
        return true;
      }
      if (c == '}') {
        fail(i_, 1, "f-string: single '}' is not allowed");
        return false;
      }
      stack_.push_back(Open{Open::Field, '{', false, false, static_cast<uint32_t>(i_)});
      ++i_;
      return true;
    }
    if (c == f.ch) {
      if (!f.triple) {
        stack_.pop_back();
        ++i_;
        return true;
      }
      if (i_ + 2 < n && s_[i_ + 1] == c && s_[i_ + 2] == c) {
        stack_.pop_back();
        i_ += 3;
        return true;
      }
    } else if ((c == '\n' || c == '\r') && !f.triple) {
      fail(f.pos, 1, unterminated(false));
      return false;
    }
    ++i_;
    return true;
  }

  // The format spec of a replacement field.
  bool spec_literal() {
    const char c = s_[i_];
    if (c == '{') {
      stack_.push_back(Open{Open::Field, '{', false, false, static_cast<uint32_t>(i_)});
    } else if (c == '}') {
      stack_.pop_back();
    } else if (c == '\n' || c == '\r') {
      // A line end ends a single-quoted f-string, even inside a format spec.
      const Open* f = nullptr;
      for (const Open& e : stack_) if (e.kind == Open::FString) f = &e;
      if (f && !f->triple) {
        fail(f->pos, 1, unterminated(false));
        return false;
      }
    } else {
      const Open* f = nullptr;
      for (const Open& e : stack_) if (e.kind == Open::FString) f = &e;
      if (f && c == f->ch && !f->triple) {
        fail(i_, 1, "f-string: expecting '}'");
        return false;
      }
    }
    ++i_;
    return true;
  }

  std::string_view s_;
  std::string& out_;
  size_t i_ = 0;
  std::vector<Open> stack_;
  Error err_;
};

}  // namespace

// The source must not point into `out`, which is cleared before reading starts. After an error
// `out` may hold a partly changed copy.
std::expected<void, Error> join_bracketed_lines(std::string_view source, std::string& out) {
  return Joiner(source, out).run();
}

}  // namespace quon::py::ast
