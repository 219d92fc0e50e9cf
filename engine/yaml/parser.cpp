/*
 * Turns YAML text into a `Value` tree by recursive descent over a token list, filing comments and
 * templates in a `Metadata` store on the way. `path_` follows the key or item being read; lines
 * that precede one wait in `pending_` until its segment is pushed and `flush_pending_above` files
 * them. Block structure is judged by indentation, which `advance` tracks in `indent_`. A block
 * sequence is scanned before it is parsed, since an item's identifier must be known before
 * anything inside it is filed. Errors return at once without unwinding this state, so a `Parser`
 * serves one document.
 */
#include "yaml/parser.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "yaml/tokenizer.hpp"

namespace quon::yaml {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // The shape is checked before conversion, so "12a" or a lone "-" is no integer and goes on to
  // the later type tests.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
  // `from_chars` accepts a leading "-" but not a "+", so only the plus is dropped.
  if (s[0] == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number beyond 64 bits is refused rather than clamped. `type_plain_scalar` then tries it as a
  // float, so 9223372036854775808 becomes a floating value near 9.22e18.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Decimal floats: sign, digits, optional fraction, optional exponent (integer
// or fraction digits may be missing, not both); or inf, infinity, nan in any
// case. Magnitudes beyond the range give an infinity, tiny ones zero.
std::optional<double> parse_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::string lower = lower_ascii(s);
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  const std::size_t int_end = i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, while "." and an empty
  // text do not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    if (i >= s.size() || !is_digit(s[i])) return std::nullopt;
    while (i < s.size() && is_digit(s[i])) {
      // Capping at each digit keeps the multiplication far from overflow however long the exponent
      // is, and the capped value still lies far outside the range of a double.
      exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
      ++i;
    }
    if (exp_negative) exponent = -exponent;
  }
  // Leftover characters make the whole text something other than a number: "1.2.3" stops at the
  // second point and ends up as a string.
  if (i != s.size()) return std::nullopt;

  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal exponent of the
    // first significant digit.
    std::int64_t e10 = 0;
    std::size_t first = s.find_first_not_of("0.");
    if (first == std::string_view::npos || first >= mantissa_end) {
      v = 0;
    } else {
      // For 1e400 the first significant digit stands just before `int_end`, so `e10` is 0 and 0 +
      // 400 gives an infinity. For 0.001e-400 that digit is at index 4 and `int_end` is 1, so
      // `e10` is -3 and the sum of -403 gives zero.
      e10 = first < int_end ? static_cast<std::int64_t>(int_end - first) - 1
                            : -static_cast<std::int64_t>(first - int_end);
      v = e10 + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  // The sign was cut off at the start, so it is put back here for every finite result; "-0.0"
  // keeps its negative zero.
  return negative ? -v : v;
}

// A comment or template line whose owner is not known yet, because the key or item it stands above
// has still to be read.
struct PendingLine {
  bool is_template;
  std::string text;
};

// Where a block sequence item starts (its hyphen) and how it is named.
struct ItemInfo {
  std::size_t hyphen;
  std::optional<Segment> id;
};

class Parser {
 public:
  Parser(std::vector<TokenSpan> tokens, Metadata& metadata) : tokens_(std::move(tokens)), metadata_(metadata) {}

  Result<Value> parse_document();

 private:
  // ---- token access
  const TokenSpan& at(std::size_t i) const { return i < tokens_.size() ? tokens_[i] : past_end_; }
  const TokenSpan& cur() const { return at(pos_); }
  TokenKind kind() const { return cur().token.kind; }
  // Passes the current token (never the Eof); Newline and Indent set `indent_`.
  void advance();
  // Passes Indent tokens; reports whether there were any.
  bool pass_indents();
  // Whether token `i` is the first of its line.
  bool at_line_start(std::size_t i) const {
    return i == 0 || at(i - 1).token.kind == TokenKind::Indent || at(i - 1).token.kind == TokenKind::Newline;
  }
  Error syntax_at(const TokenSpan& t, std::string message) const {
    return Error::syntax(std::move(message), t.line, t.column);
  }
  Error unexpected_token(const TokenSpan& t) const {
    return syntax_at(t, fmt::format("Unexpected token: {}", t.token.debug_string()));
  }

  // ---- nesting guard
  std::optional<Error> enter();
  void leave() { --depth_; }

  // ---- comments and templates
  void skip_whitespace_and_collect(bool defer);
  void flush_pending_above();

  // ---- values
  Result<Value> parse_value(std::size_t min_indent);
  Result<Value> parse_value_inner(std::size_t min_indent);
  Result<Value> parse_scalar_with_templates();
  Result<Value> parse_scalar_or_mapping(std::size_t min_indent);
  Result<Value> parse_template_value(std::size_t min_indent);
  bool comment_line_within_mapping(std::size_t p, std::size_t line_indent, std::size_t mapping_indent);

  // ---- sequences and flow collections
  Result<Value> parse_block_sequence(std::size_t min_indent);
  Result<std::vector<ItemInfo>> scan_sequence_items(std::size_t seq_indent) const;
  std::size_t comment_lines_within_item(std::size_t p, std::size_t seq_indent) const;
  Result<Value> parse_flow_mapping();
  Result<Value> parse_flow_sequence();
  Result<std::string> consume_flow_mapping_as_literal();
  Result<std::string> consume_flow_sequence_as_literal();

  std::vector<TokenSpan> tokens_;
  // Stands in for every index beyond the list. Lookahead can therefore run ahead without bounds
  // checks, and a loop that stops at Eof is sure to end.
  TokenSpan past_end_{Token::simple(TokenKind::Eof), 0, 0};
  std::size_t pos_ = 0;
  // Each push is matched by a pop once the key or item has been read, so after a successful value
  // the path is back where it was.
  Path path_;
  // Kept in document order across both kinds of line. Entries may outlive the mapping or list that
  // collected them and then go to the next key or item that flushes.
  std::vector<PendingLine> pending_;
  Metadata& metadata_;
  // Width of the last Indent passed by `advance`, or 0 after a Newline. A nested parser that stops
  // at a following line leaves that line's width here for its caller.
  std::size_t indent_ = 0;
  std::size_t depth_ = 0;
  // The end of the last run of comment and template lines found to lie
  // within a mapping of indentation `comment_run_indent_`.
  std::size_t comment_run_end_ = 0;
  std::size_t comment_run_indent_ = 0;
};

void Parser::advance() {
  if (pos_ >= tokens_.size() || kind() == TokenKind::Eof) return;
  if (kind() == TokenKind::Newline) indent_ = 0;
  if (kind() == TokenKind::Indent) indent_ = cur().token.width;
  ++pos_;
}

bool Parser::pass_indents() {
  bool any = false;
  while (kind() == TokenKind::Indent) {
    advance();
    any = true;
  }
  return any;
}

// Bounds the recursion, so that deeply nested input yields a syntax error instead of exhausting
// the stack. A successful call needs one matching `leave`; a refused call has not raised `depth_`
// and needs none.
std::optional<Error> Parser::enter() {
  if (depth_ >= MAX_NESTING_DEPTH) {
    return syntax_at(cur(), fmt::format("Nesting too deep: more than {} levels", MAX_NESTING_DEPTH));
  }
  ++depth_;
  return std::nullopt;
}

Result<Value> Parser::parse_document() {
  // Lines before the first key are deferred, so they end up above that key and not above the root.
  skip_whitespace_and_collect(true);
  if (kind() == TokenKind::DocumentStart) {
    advance();
    skip_whitespace_and_collect(true);
  }
  auto value = QUON_TRY(parse_value(0));
  // Lines that the value collected but no later key or item took stay with
  // the document, like the lines after it: comments above the root, template
  // lines at its end.
  for (PendingLine& line : pending_) {
    if (line.is_template) {
      metadata_.add_trailing_template(path_, std::move(line.text));
    } else {
      metadata_.add_comment_above(path_, std::move(line.text));
    }
  }
  pending_.clear();
  // `path_` is empty again here, so the remaining lines can be filed directly at the root without
  // waiting for an owner.
  skip_whitespace_and_collect(false);
  if (kind() == TokenKind::DocumentEnd) {
    advance();
    skip_whitespace_and_collect(false);
  }
  if (kind() != TokenKind::Eof) return std::unexpected(unexpected_token(cur()));
  return value;
}

// Passes everything that carries no content and stops at the first token that does. With `defer`
// the lines wait in `pending_` for the next key or item; without it they are filed at the current
// path, comments above it and templates as trailing lines.
void Parser::skip_whitespace_and_collect(bool defer) {
  for (;;) {
    switch (kind()) {
      case TokenKind::Comment:
        if (defer) {
          pending_.push_back({false, cur().token.text});
        } else {
          metadata_.add_comment_above(path_, cur().token.text);
        }
        break;
      case TokenKind::Template:
        if (defer) {
          pending_.push_back({true, cur().token.text});
        } else {
          metadata_.add_trailing_template(path_, cur().token.text);
        }
        break;
      case TokenKind::Newline:
      case TokenKind::Indent: break;
      default: return;
    }
    advance();
  }
}

// Call this right after pushing the segment that owns the lines, since they are filed under
// `path_` as it stands. Clearing the list keeps a later key from receiving them a second time.
void Parser::flush_pending_above() {
  for (PendingLine& line : pending_) {
    if (line.is_template) {
      metadata_.add_template_above(path_, std::move(line.text));
    } else {
      metadata_.add_comment_above(path_, std::move(line.text));
    }
  }
  pending_.clear();
}

// Comment tokens are not skipped here and would be reported as unexpected, so a caller standing
// before possible comment lines collects them first. `min_indent` is the least indentation that a
// mapping starting here is taken to have.
Result<Value> Parser::parse_value(std::size_t min_indent) {
  while (kind() == TokenKind::Newline || kind() == TokenKind::Indent) advance();
  if (auto err = enter()) return std::unexpected(std::move(*err));
  auto v = parse_value_inner(min_indent);
  // The result is held in `v` first, so the depth is lowered on failure as well as on success.
  leave();
  return v;
}

Result<Value> Parser::parse_value_inner(std::size_t min_indent) {
  switch (kind()) {
    case TokenKind::Scalar: return parse_scalar_or_mapping(min_indent);
    case TokenKind::SequenceEntry: return parse_block_sequence(min_indent);
    case TokenKind::MappingStart: return parse_flow_mapping();
    case TokenKind::SequenceStart: return parse_flow_sequence();
    case TokenKind::Template: return parse_template_value(min_indent);
    case TokenKind::Null: advance(); return Value();
    // A missing value at the end of the text reads as null, and the Eof stays in place for the
    // callers that test for it.
    case TokenKind::Eof: return Value();
    default: return std::unexpected(unexpected_token(cur()));
  }
}

Result<Value> Parser::parse_scalar_with_templates() {
  if (kind() != TokenKind::Scalar) return std::unexpected(syntax_at(cur(), "Expected scalar"));
  const Token& scalar = cur().token;
  // Only a plain scalar is given a type from its spelling: an unquoted 80 becomes an integer, a
  // quoted "80" stays a string.
  Value value = scalar.style == ScalarStyle::Plain ? type_plain_scalar(scalar.text) : Value::string(scalar.text);
  const std::string first_text = scalar.text;
  advance();

  TemplateString parts;
  bool any_template = false;
  while (kind() == TokenKind::Template) {
    if (parts.parts.empty() && value.is_string()) parts.parts.push_back(TemplatePart::literal(first_text));
    parts.parts.push_back(TemplatePart::template_part(cur().token.text));
    any_template = true;
    advance();
    if (kind() == TokenKind::Scalar) {
      parts.parts.push_back(TemplatePart::literal(cur().token.text));
      advance();
    }
  }
  if (any_template) metadata_.set_template_value(path_, std::move(parts));
  return value;
}

// A comment or template line whose indentation differs from the mapping's own
// still belongs to the mapping when the next content line is one of its keys.
// The answer holds for the whole run of such lines, so a run is scanned once.
bool Parser::comment_line_within_mapping(std::size_t p, std::size_t line_indent, std::size_t mapping_indent) {
  // The position only moves forward, so a line before the stored end belongs to the run already
  // scanned. Without this, every line of a long comment block would scan the rest of the block
  // again. The indentation must match too, because an outer mapping would get a different answer.
  if (p < comment_run_end_ && mapping_indent == comment_run_indent_) return true;
  std::size_t indent = line_indent;
  for (;; ++p) {
    const TokenKind k = at(p).token.kind;
    if (k == TokenKind::Comment || k == TokenKind::Template) continue;
    if (k == TokenKind::Newline) {
      indent = 0;
    } else if (k == TokenKind::Indent) {
      indent = at(p).token.width;
    } else if (k == TokenKind::Scalar && indent == mapping_indent) {
      comment_run_end_ = p;
      comment_run_indent_ = mapping_indent;
      return true;
    } else {
      return false;
    }
  }
}

// A scalar may turn out to be the first key of a mapping, which shows only when a ":" follows it.
// Until then nothing is pushed on the path, so a bare scalar returns with the path unchanged.
Result<Value> Parser::parse_scalar_or_mapping(std::size_t min_indent) {
  // The column at which further keys must stand. In a list at indentation 0, the item "- name:
  // web" gets `min_indent` 2 while `indent_` may still be 0, so a "port" key on the next line is
  // matched at column 2.
  const std::size_t i = std::max(min_indent, indent_);
  Value first = QUON_TRY(parse_scalar_with_templates());
  pass_indents();
  if (kind() != TokenKind::MappingValue) return first;

  Value::Mapping entries;
  Value key = std::move(first);
  for (;;) {
    // One entry; the current token is its ":".
    advance();
    std::string key_text = scalar_to_string(key);
    path_.push(Segment::key(key_text));
    // The segment must be on the path first. In "a:" followed by an indented comment and then "b:
    // 1", the comment is collected after a was pushed and is filed at a.b, not at a.
    flush_pending_above();
    pass_indents();
    Value value;
    if (kind() == TokenKind::Newline) {
      skip_whitespace_and_collect(true);
      // Only deeper content belongs to this key. In "a:" followed by "b: 1" at the same column, a
      // stays null and b is read as the next entry; comment lines between them remain pending and
      // go to b.
      if (indent_ > i) {
        value = QUON_TRY(parse_value(indent_));
      }
    } else {
      value = QUON_TRY(parse_value(i));
      // A comment on the value's line is its tail; one that starts a line
      // (after a block scalar) is a comment line for what follows.
      pass_indents();
      if (kind() == TokenKind::Comment && !at_line_start(pos_)) {
        metadata_.set_tail(path_, cur().token.text);
        advance();
      }
    }
    path_.pop();
    entries.emplace_back(std::move(key_text), std::move(value));

    // The next entry, or the end of the mapping.
    bool next_entry = false;
    while (!next_entry) {
      while (kind() == TokenKind::Newline) advance();
      const bool has_indent = kind() == TokenKind::Indent;
      // Without an Indent token the width comes from `indent_`: 0 after a Newline, or what a
      // nested value left when it had already passed this line's Indent. A present Indent is only
      // looked at, so if the return below ends this mapping, an outer one can measure the same
      // line again.
      const std::size_t line_indent = has_indent ? cur().token.width : kind() == TokenKind::Eof ? 0 : indent_;
      const std::size_t first_pos = pos_ + (has_indent ? 1 : 0);
      const TokenSpan& first_token = at(first_pos);
      const TokenKind first_kind = first_token.token.kind;
      // A different column normally ends the mapping. Comment and template lines are the
      // exception: with keys at column 2, a comment at column 0 stays inside if the next content
      // is a scalar at column 2.
      if (line_indent != i) {
        const bool comment_line = first_kind == TokenKind::Comment || first_kind == TokenKind::Template;
        if (!comment_line || !comment_line_within_mapping(first_pos, line_indent, i)) {
          return Value::mapping(std::move(entries));
        }
      }
      if (has_indent) ++pos_;  // passed without changing `indent_`
      switch (first_kind) {
        case TokenKind::Scalar: {
          auto k = QUON_TRY(parse_scalar_with_templates());
          pass_indents();
          if (kind() != TokenKind::MappingValue) {
            // The error points at the scalar that should have been a key, not at the later token
            // where the ":" was missed.
            return std::unexpected(syntax_at(first_token, "could not find expected ':' after scalar key"));
          }
          key = std::move(k);
          next_entry = true;
          break;
        }
        case TokenKind::Template:
          // The loop goes on after such a line; the next key takes it in `flush_pending_above`,
          // or, if the mapping ends first, whoever flushes next.
          pending_.push_back({true, cur().token.text});
          advance();
          break;
        case TokenKind::Comment:
          pending_.push_back({false, cur().token.text});
          advance();
          break;
        // A token that cannot start a key ends the mapping without an error here; the caller
        // decides whether it is allowed at that place.
        default: return Value::mapping(std::move(entries));
      }
    }
  }
}

// Handles a value that begins with a template. The typed result is null, since the text is unknown
// until the template is filled in; the full sequence of parts is filed at the current path
// instead.
Result<Value> Parser::parse_template_value(std::size_t min_indent) {
  TemplateString parts;
  parts.parts.push_back(TemplatePart::template_part(cur().token.text));
  advance();
  for (bool more = true; more;) {
    switch (kind()) {
      case TokenKind::Template:
        parts.parts.push_back(TemplatePart::template_part(cur().token.text));
        advance();
        break;
      case TokenKind::Scalar:
        parts.parts.push_back(TemplatePart::literal(cur().token.text));
        advance();
        break;
      case TokenKind::MappingStart: {
        // After a template, a brace is part of the surrounding text, so the collection is turned
        // back into text and builds no `Value`.
        auto text = QUON_TRY(consume_flow_mapping_as_literal());
        parts.parts.push_back(TemplatePart::literal(std::move(text)));
        break;
      }
      case TokenKind::SequenceStart: {
        auto text = QUON_TRY(consume_flow_sequence_as_literal());
        parts.parts.push_back(TemplatePart::literal(std::move(text)));
        break;
      }
      case TokenKind::Newline: {
        // A continuation line that is indented deeper and starts with a
        // template carries the value on.
        std::size_t q = pos_ + 1;
        if (at(q).token.kind == TokenKind::Indent && at(q).token.width > min_indent) ++q;
        if (at(q).token.kind != TokenKind::Template) {
          // The Newline is left unread, so the caller still sees the line boundary and can measure
          // the next line.
          more = false;
          break;
        }
        parts.parts.push_back(TemplatePart::literal("\n"));
        advance();
        if (kind() == TokenKind::Indent) {
          const std::size_t n = cur().token.width;
          // The line's indentation is kept inside the value as one tab for every two columns and a
          // space for an odd one: a width of 5 gives two tabs and one space.
          parts.parts.push_back(TemplatePart::literal(std::string(n / 2, '\t') + std::string(n % 2, ' ')));
          advance();
        }
        break;
      }
      default: more = false; break;
    }
  }
  metadata_.set_template_value(path_, std::move(parts));
  return Value();
}

// ---------------------------------------------------------------------------
// Block sequences

// An Indent at or left of the sequence's hyphens that starts a comment or
// template line does not end the item when the item's content goes on after
// such lines (deeper than the hyphens). Returns the position of that content,
// or 0 when the item ends here.
std::size_t Parser::comment_lines_within_item(std::size_t p, std::size_t seq_indent) const {
  // `p` must be the position of an Indent token; its width is the starting indentation below.
  const TokenKind first = at(p + 1).token.kind;
  if (first != TokenKind::Comment && first != TokenKind::Template) return 0;
  std::size_t indent = at(p).token.width;
  for (std::size_t q = p + 1;; ++q) {
    const TokenKind k = at(q).token.kind;
    if (k == TokenKind::Comment || k == TokenKind::Template) continue;
    if (k == TokenKind::Newline) {
      indent = 0;
    } else if (k == TokenKind::Indent) {
      indent = at(q).token.width;
    } else {
      // With hyphens at column 2, a comment at column 2 followed by "b: 2" at column 4 returns the
      // position of b, so the item goes on. If another hyphen at column 2 follows instead, 2 is
      // not deeper than 2 and the item ends. A real position is at least 1, which leaves 0 free to
      // mean "ends here".
      return k != TokenKind::Eof && indent > seq_indent ? q : 0;
    }
  }
}

// First pass over a block sequence: where each item starts and its "id" or
// "name", without reading any value.
Result<std::vector<ItemInfo>> Parser::scan_sequence_items(std::size_t s) const {
  // Works on its own index and leaves `pos_` alone, so the parse proper starts again from the
  // first hyphen. The scan is needed because "name" may come after other keys whose comments
  // already need the item's path, and because a list of one item is addressed differently from a
  // longer one.
  std::vector<ItemInfo> items;
  std::size_t p = pos_;
  std::size_t line_indent = s;
  for (;;) {
    bool lines_before = false;
    for (bool boundary = true; boundary;) {
      switch (at(p).token.kind) {
        case TokenKind::Comment:
        case TokenKind::Template:
          lines_before = true;
          ++p;
          break;
        case TokenKind::Newline:
          line_indent = 0;
          ++p;
          break;
        case TokenKind::Indent:
          line_indent = at(p).token.width;
          ++p;
          break;
        default: boundary = false; break;
      }
    }
    if (at(p).token.kind != TokenKind::SequenceEntry || line_indent < s) break;
    ItemInfo info{p, std::nullopt};
    ++p;
    while (at(p).token.kind == TokenKind::Indent) line_indent = at(p++).token.width;

    bool is_mapping = false;
    bool has_metadata = lines_before;
    bool seen_key = false;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::size_t flow = 0;
    std::size_t comment_run_end = 0;
    for (;; ++p) {
      const Token& t = at(p).token;
      if (t.kind == TokenKind::Eof) break;
      if (t.kind == TokenKind::Indent) {
        // Inside a flow collection indentation carries no meaning, so line starts are ignored
        // while `flow` is above 0. Indents before `comment_run_end` were already judged as part of
        // a comment run that continues the item.
        if (flow == 0 && t.width <= s && p >= comment_run_end) {
          comment_run_end = comment_lines_within_item(p, s);
          if (comment_run_end == 0) break;
        }
        line_indent = t.width;
        continue;
      }
      if (t.kind == TokenKind::SequenceEntry && flow == 0 && line_indent <= s) break;
      switch (t.kind) {
        case TokenKind::Newline: line_indent = 0; break;
        case TokenKind::Comment:
        case TokenKind::Template:
          // Only lines above the item or before its first key count here. Later ones stand next to
          // a key that can own them.
          if (!seen_key) has_metadata = true;
          break;
        case TokenKind::SequenceStart:
        case TokenKind::MappingStart: ++flow; break;
        case TokenKind::SequenceEnd:
        case TokenKind::MappingEnd:
          if (flow > 0) --flow;
          break;
        case TokenKind::Scalar: {
          std::size_t q = p + 1;
          while (at(q).token.kind == TokenKind::Indent) ++q;
          // A scalar counts as a key only if a ":" follows, possibly after Indent tokens;
          // otherwise a plain item such as "- name" would be taken for a mapping.
          if (at(q).token.kind != TokenKind::MappingValue) break;
          seen_key = true;
          is_mapping = true;
          if (t.text != "id" && t.text != "name") break;
          std::size_t r = q + 1;
          while (at(r).token.kind == TokenKind::Indent) ++r;
          if (at(r).token.kind == TokenKind::Scalar) (t.text == "id" ? id : name) = at(r).token.text;
          break;
        }
        default: break;
      }
    }
    // "id" has precedence whatever the order of the keys: an item with name web and id 7 is
    // addressed as [id=7].
    if (id) {
      info.id = Segment::id_item("id", *id);
    } else if (name) {
      info.id = Segment::id_item("name", *name);
    } else if (is_mapping && has_metadata) {
      // This applies to a list of one item as well. The position reported is the token at which
      // the scan of the item stopped, not its hyphen.
      return std::unexpected(
          syntax_at(at(p), "Sequence item mapping with comments/templates must have 'id' or 'name' attribute"));
    }
    items.push_back(std::move(info));
  }
  return items;
}

Result<Value> Parser::parse_block_sequence(std::size_t min_indent) {
  // A list that starts a line stands at the line's indentation; one that
  // follows another hyphen on its line ("- - a") at the indentation its
  // items' content is expected at.
  const std::size_t s = at_line_start(pos_) ? indent_ : std::max(indent_, min_indent);
  auto scanned = QUON_TRY(scan_sequence_items(s));
  const std::vector<ItemInfo>& items = scanned;

  Value::Sequence values;
  std::size_t next_info = 0;
  std::size_t line_indent = s;
  for (;;) {
    for (bool boundary = true; boundary;) {
      switch (kind()) {
        case TokenKind::Comment:
          pending_.push_back({false, cur().token.text});
          advance();
          break;
        case TokenKind::Template:
          pending_.push_back({true, cur().token.text});
          advance();
          break;
        case TokenKind::Newline:
        case TokenKind::Indent:
          advance();
          line_indent = indent_;
          break;
        default: boundary = false; break;
      }
    }
    // The line break and indentation have been passed by now, and `indent_` tells the enclosing
    // mapping where the line stands. Lines collected just before stay pending for the next key.
    if (kind() != TokenKind::SequenceEntry || line_indent < s) break;

    // The first pass found this item by its hyphen; an item it did not see
    // (the content read differently from the scan) has no identifier.
    const ItemInfo* info = nullptr;
    while (next_info < items.size() && items[next_info].hyphen < pos_) ++next_info;
    if (next_info < items.size() && items[next_info].hyphen == pos_) info = &items[next_info++];

    advance();
    if (pass_indents()) line_indent = indent_;
    std::optional<Segment> segment;
    // A single item is addressed as "[]" even when it has an identifier.
    if (items.size() == 1) {
      segment = Segment::any_item();
    } else if (info && info->id) {
      segment = *info->id;
    }
    if (segment) {
      path_.push(*segment);
      flush_pending_above();
    } else if (!pending_.empty()) {
      // Lines above an item without identifier (never a mapping: the first
      // pass refused those) stay above it, by its position; left pending they
      // would drift to whatever key or item comes next, or to the top of the
      // document.
      path_.push(Segment::index_item(values.size()));
      flush_pending_above();
      path_.pop();
    }
    if (kind() == TokenKind::Newline) skip_whitespace_and_collect(true);
    // Content after "- " starts two columns right of the hyphen, so with hyphens at column 4 the
    // keys of an item's mapping are expected at column 6 unless the line's own indentation is
    // larger.
    values.push_back(QUON_TRY(parse_value(s + 2)));
    if (segment) path_.pop();
    // A value that ended at a line start left that line's indentation behind.
    if (at_line_start(pos_)) line_indent = indent_;
  }
  return Value::sequence(std::move(values));
}

// ---------------------------------------------------------------------------
// Flow collections

Result<Value> Parser::parse_flow_mapping() {
  advance();  // "{"
  skip_whitespace_and_collect(true);
  Value::Mapping entries;
  for (;;) {
    if (kind() == TokenKind::MappingEnd) {
      advance();
      break;
    }
    if (kind() == TokenKind::Eof) break;
    const Value key = QUON_TRY(parse_scalar_with_templates());
    pass_indents();
    if (kind() != TokenKind::MappingValue) return std::unexpected(syntax_at(cur(), "Expected ':' in flow mapping"));
    advance();
    std::string key_text = scalar_to_string(key);
    path_.push(Segment::key(key_text));
    flush_pending_above();
    skip_whitespace_and_collect(true);
    // Indentation does not structure a flow collection, so the value starts with no minimum.
    Value v = QUON_TRY(parse_value(0));
    entries.emplace_back(std::move(key_text), std::move(v));
    path_.pop();
    // Lines found after a value are deferred to the next key; if the brace closes first, they wait
    // for a later owner outside the mapping.
    skip_whitespace_and_collect(true);
  }
  return Value::mapping(std::move(entries));
}

Result<Value> Parser::parse_flow_sequence() {
  advance();  // "["
  skip_whitespace_and_collect(true);
  Value::Sequence items;
  for (;;) {
    if (kind() == TokenKind::SequenceEnd) {
      advance();
      break;
    }
    if (kind() == TokenKind::Eof) break;
    // The item is read before its segment is pushed. Lines above an item that is itself a flow
    // mapping with keys are therefore taken by its first key, and the flush below files at "[]"
    // only what the item left over.
    items.push_back(QUON_TRY(parse_value(0)));
    path_.push(Segment::any_item());
    flush_pending_above();
    path_.pop();
    skip_whitespace_and_collect(true);
  }
  return Value::sequence(std::move(items));
}

// Rebuilds the text from tokens, so the spacing is uniform and scalar values gain quotes: {a: 1,
// b: x} comes out as {a: "1", b: "x"}. The keys are written without quotes.
Result<std::string> Parser::consume_flow_mapping_as_literal() {
  if (auto err = enter()) return std::unexpected(std::move(*err));
  std::string out = "{";
  advance();
  for (bool first = true;; first = false) {
    if (kind() == TokenKind::MappingEnd) {
      advance();
      break;
    }
    if (kind() == TokenKind::Eof) break;
    if (!first) out += ", ";
    if (kind() == TokenKind::Scalar) {
      out += cur().token.text;
      advance();
    }
    if (kind() == TokenKind::MappingValue) {
      out += ": ";
      advance();
    }
    switch (kind()) {
      case TokenKind::MappingStart:
      case TokenKind::SequenceStart: {
        auto nested =
            kind() == TokenKind::MappingStart ? consume_flow_mapping_as_literal() : consume_flow_sequence_as_literal();
        if (!nested) {
          // The depth is lowered by hand before this early return, to keep `enter` and `leave`
          // paired on the failure path too.
          leave();
          return nested;
        }
        out += *nested;
        break;
      }
      case TokenKind::Scalar:
        out += "\"" + cur().token.text + "\"";
        advance();
        break;
      case TokenKind::MappingEnd:  // closes the mapping: left for the loop
      case TokenKind::Eof: break;
      default: advance(); break;
    }
  }
  out += "}";
  leave();
  return out;
}

// Follows the same scheme as the mapping version, and the two call each other for nested
// collections: [1, {a: 2}] becomes ["1", {a: "2"}].
Result<std::string> Parser::consume_flow_sequence_as_literal() {
  if (auto err = enter()) return std::unexpected(std::move(*err));
  std::string out = "[";
  advance();
  for (bool first = true;; first = false) {
    if (kind() == TokenKind::SequenceEnd) {
      advance();
      break;
    }
    if (kind() == TokenKind::Eof) break;
    if (!first) out += ", ";
    switch (kind()) {
      case TokenKind::MappingStart:
      case TokenKind::SequenceStart: {
        auto nested =
            kind() == TokenKind::MappingStart ? consume_flow_mapping_as_literal() : consume_flow_sequence_as_literal();
        if (!nested) {
          leave();
          return nested;
        }
        out += *nested;
        break;
      }
      case TokenKind::Scalar:
        out += "\"" + cur().token.text + "\"";
        advance();
        break;
      default: advance(); break;
    }
  }
  out += "]";
  leave();
  return out;
}

}  // namespace

// The order of the tests matters: 12 would also pass as a float, so integers are tried first. Null
// and the booleans are recognised in three letter cases only, so "tRUE" is a string, while "NaN"
// matches in any case. Whatever fits no test, such as "yes" or "0x10", stays a string.
Value type_plain_scalar(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return Value();
  if (text == "true" || text == "True" || text == "TRUE") return Value::boolean(true);
  if (text == "false" || text == "False" || text == "FALSE") return Value::boolean(false);
  if (auto i = parse_int(text)) return Value::integer(*i);
  if (auto d = parse_float(text)) return Value::floating(*d);
  return Value::string(std::string(text));
}

// `metadata` is filled while the text is read, so after an error it may already hold entries from
// the part before the failure.
Result<Value> parse(std::string_view text, Metadata& metadata) {
  // A UTF-8 byte order mark is not content; left in place it would stand before the first token.
  if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto tokens = QUON_TRY(Tokenizer(text).tokenize());
  Parser parser(std::move(tokens), metadata);
  return parser.parse_document();
}

}  // namespace quon::yaml
