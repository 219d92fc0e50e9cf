#include "py/ast/parser.hpp"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "infra/lossy_utf8.hpp"
#include "py/ast/literals.hpp"
#include "py/ast/parser_impl.hpp"

namespace quon::py::ast {
namespace {

std::unexpected<Error> syntax(Range r, std::string message) {
  return std::unexpected(Error{ErrorKind::Syntax, r, std::move(message)});
}

/// The encoding a PEP 263 cookie names on line `line` (empty when none).
std::string_view cookie_of(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\f')) ++i;
  if (i >= line.size() || line[i] != '#') return {};
  for (size_t k = line.find("coding", i); k != std::string_view::npos; k = line.find("coding", k + 1)) {
    size_t j = k + 6;
    if (j >= line.size() || (line[j] != ':' && line[j] != '=')) continue;
    ++j;
    while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
    size_t e = j;
    while (e < line.size() &&
           (std::isalnum(static_cast<unsigned char>(line[e])) || line[e] == '-' || line[e] == '_' || line[e] == '.'))
      ++e;
    if (e > j) return line.substr(j, e - j);
  }
  return {};
}

/// The interpreter's normal form of an encoding name: "utf-8", "iso-8859-1", or as given.
std::string normal_encoding(std::string_view name) {
  std::string s;
  for (size_t i = 0; i < name.size() && i < 12; ++i) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    s += c == '_' ? '-' : c;
  }
  if (s == "utf-8" || s.starts_with("utf-8-")) return "utf-8";
  for (std::string_view l : {"latin-1", "iso-8859-1", "iso-latin-1"}) {
    if (s == l || (s.starts_with(l) && s.size() > l.size() && s[l.size()] == '-')) return "iso-8859-1";
  }
  return std::string(name);
}

/// The encoding Python's codec registry finds under a name that is not in
/// the normal form: other spellings of UTF-8 and Latin-1.
std::string codec_of(const std::string& normal) {
  std::string s;
  for (char c : normal) s += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view u : {"utf", "utf8", "u8", "utf8-ucs2", "utf8-ucs4", "cp65001"}) {
    if (s == u) return "utf-8";
  }
  for (std::string_view l : {"latin", "latin1", "l1", "iso8859-1", "8859", "cp819", "iso-ir-100", "ibm819"}) {
    if (s == l) return "iso-8859-1";
  }
  return normal;
}

/// The declared encoding of `src` (after a BOM), "utf-8" by default.
infra::Expected<std::string, Error> declared_encoding(std::string_view src, uint32_t skip) {
  size_t start = skip;
  for (int line = 0; line < 2 && start < src.size(); ++line) {
    size_t end = start;
    while (end < src.size() && src[end] != '\n' && src[end] != '\r') ++end;
    std::string_view text = src.substr(start, end - start);
    std::string_view name = cookie_of(text);
    if (!name.empty()) {
      std::string enc = normal_encoding(name);
      if (skip && enc != "utf-8") {  // a byte-order mark and another name, even a spelling of UTF-8
        return syntax(Range{static_cast<uint32_t>(start), static_cast<uint32_t>(end)},
                      fmt::format("encoding problem: {} with BOM", enc));
      }
      return codec_of(enc);
    }
    // Only a comment or blank first line lets the second one declare.
    size_t k = 0;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\f')) ++k;
    if (k < text.size() && text[k] != '#') break;
    start = end;
    if (start < src.size() && src[start] == '\r') ++start;
    if (start < src.size() && src[start] == '\n') ++start;
  }
  return std::string("utf-8");
}

/// A converter from `encoding` (a name Python's codec registry knows) into
/// UTF-8; (iconv_t)-1 when iconv knows it under none of the spellings tried:
/// as given, with dashes for underscores (Python's "shift_jis" is iconv's
/// "SHIFT-JIS"), without separators ("iso2022_jp", "ISO2022JP"), a code page
/// by its number ("1252"), and the Macintosh and Cyrillic Asian names.
iconv_t open_decoder(const std::string& encoding) {
  std::string dashed;
  std::string bare;
  for (char c : encoding) {
    const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    dashed += l == '_' ? '-' : l;
    if (l != '_' && l != '-') bare += l;
  }
  // (An empty name is iconv's word for the locale's own encoding: never tried.)
  std::vector<std::string> names = {encoding, dashed};
  if (!bare.empty()) names.push_back(bare);
  if (!bare.empty() && std::all_of(bare.begin(), bare.end(), [](char c) { return c >= '0' && c <= '9'; }))
    names.push_back("cp" + bare);
  static constexpr std::pair<std::string_view, std::string_view> OTHER_NAMES[] = {
      {"macroman", "MACINTOSH"},
      {"maclatin2", "MAC-CENTRALEUROPE"},
      {"maccentraleurope", "MAC-CENTRALEUROPE"},
      {"maccenteuro", "MAC-CENTRALEUROPE"},
      {"maciceland", "MAC-IS"},
      {"ptcp154", "PT154"},
      {"cp154", "PT154"},
      {"cyrillicasian", "PT154"},
      {"646", "ASCII"},
  };
  for (const auto& [python, iconv] : OTHER_NAMES) {
    if (bare == python) names.emplace_back(iconv);
  }
  for (const std::string& name : names) {
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd != reinterpret_cast<iconv_t>(-1)) return cd;
  }
  return reinterpret_cast<iconv_t>(-1);
}

std::atomic<SourceDecoder> installed_decoder{nullptr};

/// Python's escape codecs ("unicode_escape", "raw_unicode_escape", in any
/// case, with dashes or underscores): whether `encoding` names one, and whether
/// it is the raw one.
std::optional<bool> escape_codec(const std::string& encoding) {
  std::string s;
  for (char c : encoding)
    s += c == '-' || c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "unicode_escape") return false;
  if (s == "raw_unicode_escape") return true;
  return std::nullopt;
}

/// `src` read by an escape codec: bytes as Latin-1, escapes resolved (all of a
/// string literal's, or only \uXXXX and \UXXXXXXXX after an odd run of
/// backslashes for the raw codec).
infra::Expected<std::string, Error> decode_escapes(std::string_view src, bool raw) {
  std::string latin1;
  latin1.reserve(src.size());
  for (char c : src) infra::append_utf8(latin1, static_cast<unsigned char>(c));
  std::string out;
  const char* codec = raw ? "rawunicodeescape" : "unicodeescape";
  if (!raw) {
    if (auto ok = decode_string_body(latin1, StringMode{}, out); !ok) {
      return syntax(Range{},
                    fmt::format("(unicode error) '{}' codec can't decode bytes: {}", codec, ok.error().message));
    }
    return out;
  }
  for (size_t i = 0; i < latin1.size();) {
    if (latin1[i] != '\\') {
      out.push_back(latin1[i++]);
      continue;
    }
    size_t run = i;
    while (run < latin1.size() && latin1[run] == '\\') ++run;
    const size_t count = run - i;
    const bool escape = count % 2 == 1 && run < latin1.size() && (latin1[run] == 'u' || latin1[run] == 'U');
    out.append(escape ? count - 1 : count, '\\');
    i = run;
    if (!escape) continue;
    const size_t digits = latin1[run] == 'u' ? 4 : 8;
    uint32_t cp = 0;
    for (size_t k = 0; k < digits; ++k) {
      const size_t at = run + 1 + k;
      const char c = at < latin1.size() ? latin1[at] : '\0';
      const int v = c >= '0' && c <= '9'                     ? c - '0'
                    : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                             : -1;
      if (v < 0) {
        return syntax(Range{}, fmt::format("(unicode error) '{}' codec can't decode bytes: truncated \\{}XXXX escape",
                                           codec, latin1[run]));
      }
      cp = cp * 16 + static_cast<uint32_t>(v);
    }
    if (cp > 0x10FFFF) {
      return syntax(Range{},
                    fmt::format("(unicode error) '{}' codec can't decode bytes: illegal Unicode character", codec));
    }
    infra::append_utf8(out, cp);
    i = run + 1 + digits;
  }
  return out;
}

/// `src` decoded from `encoding` into UTF-8.
infra::Expected<std::string, Error> transcode(std::string_view src, const std::string& encoding) {
  if (SourceDecoder decoder = installed_decoder.load(std::memory_order_acquire)) {
    auto text = decoder(src, encoding);
    if (!text) return syntax(Range{}, std::move(text.error()));
    return std::move(*text);
  }
  if (auto escapes = escape_codec(encoding)) return decode_escapes(src, *escapes);
  iconv_t cd = open_decoder(encoding == "iso-8859-1" ? "ISO-8859-1" : encoding);
  if (cd == reinterpret_cast<iconv_t>(-1)) return syntax(Range{}, fmt::format("unknown encoding: {}", encoding));
  std::string out(src.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(src.data());
  size_t in_left = src.size();
  char* o = out.data();
  size_t out_left = out.size();
  const size_t rc = iconv(cd, &in, &in_left, &o, &out_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) {
    const auto at = static_cast<uint32_t>(src.size() - in_left);
    return syntax(Range{at, at + 1}, fmt::format("(unicode error) '{}' codec can't decode byte 0x{:02x} in position {}",
                                                 encoding, static_cast<unsigned char>(src[at]), at));
  }
  out.resize(out.size() - out_left);
  return out;
}

/// `source` unless it is not valid UTF-8 (worded as the interpreter's codec).
infra::Expected<void, Error> check_utf8(std::string_view source) {
  if (auto fault = infra::find_utf8_fault(source)) {
    const auto at = static_cast<uint32_t>(fault->valid_up_to);
    return syntax(Range{at, at + 1},
                  fmt::format("(unicode error) 'utf-8' codec can't decode byte 0x{:02x} in position {}: {}",
                              static_cast<unsigned char>(source[at]), at,
                              fault->error_len == 0 ? "unexpected end of data" : "invalid start byte"));
  }
  return {};
}

/// `source` (not valid UTF-8) with its invalid bytes replaced by '?', when
/// they all stand in comments: the interpreter's parser never decodes a
/// comment, so it takes such a source. Otherwise the error of the first
/// invalid byte (`error`, or that of one inside a token).
infra::Expected<std::string, Error> without_faults_in_comments(std::string_view source, uint32_t skip, Version version,
                                                               Error error) {
  std::string copy(source);
  std::vector<size_t> faults;
  for (size_t at = 0;;) {
    auto fault = infra::find_utf8_fault(std::string_view(copy).substr(at));
    if (!fault) break;
    const size_t pos = at + fault->valid_up_to;
    const size_t len = std::max<size_t>(fault->error_len, 1);
    for (size_t k = pos; k < pos + len && k < copy.size(); ++k) copy[k] = '?';
    faults.push_back(pos);
    at = pos + len;
  }
  // '?' is no token of the language: a fault outside comments and strings
  // fails the tokenizer; one inside a token shows in the token's range.
  std::vector<Token> tokens;
  if (!tokenize(copy, skip, version, tokens)) return std::unexpected(std::move(error));
  for (const size_t pos : faults) {
    auto after =
        std::upper_bound(tokens.begin(), tokens.end(), pos, [](size_t p, const Token& t) { return p < t.start; });
    if (after != tokens.begin() && pos < std::prev(after)->end) {
      const auto at = static_cast<uint32_t>(pos);
      return syntax(Range{at, at + 1},
                    fmt::format("(unicode error) 'utf-8' codec can't decode byte 0x{:02x} in position {}: "
                                "invalid start byte",
                                static_cast<unsigned char>(source[pos]), pos));
    }
  }
  return copy;
}

infra::Expected<void, Error> check_size(std::string_view source) {
  if (source.size() >= UINT32_MAX / 2) {
    return std::unexpected(
        Error{ErrorKind::TooLarge, {}, "source too large: " + std::to_string(source.size()) + " bytes"});
  }
  return {};
}

/// Parses `src` (UTF-8, owned by `arena`), whose first `skip` bytes are a
/// byte-order mark.
infra::Expected<Tree, Error> parse_utf8(std::unique_ptr<Arena> arena, std::string_view src, uint32_t skip,
                                        Version version, detail::Buffers& b) {
  if (const void* nul = src.empty() ? nullptr : std::memchr(src.data(), 0, src.size())) {
    const auto at = static_cast<uint32_t>(static_cast<const char*>(nul) - src.data());
    return syntax(Range{at, at + 1}, "source code cannot contain null bytes");
  }
  b.reset();
  QUON_TRY(tokenize(src, skip, version, b.tokens));
  try {
    detail::Impl p(src, version, *arena, b);
    const Module* m = p.module();
    return Tree(std::move(arena), src, m);
  } catch (detail::SyntaxFail& e) {
    return syntax(e.range, std::move(e.message));
  }
}

uint32_t bom_size(std::string_view source) { return source.starts_with("\xEF\xBB\xBF") ? 3 : 0; }

}  // namespace

void set_source_decoder(SourceDecoder decoder) { installed_decoder.store(decoder, std::memory_order_release); }

infra::Expected<std::string, Error> decode_source(std::string_view source) {
  const uint32_t skip = bom_size(source);
  auto encoding = QUON_TRY(declared_encoding(source, skip));
  if (encoding != "utf-8") return transcode(source, encoding);
  QUON_TRY(check_utf8(source));
  return std::string(source.substr(skip));
}

struct Parser::Impl {
  detail::Buffers buffers;
};

Parser::Parser() : impl_(std::make_unique<Impl>()) {}
Parser::~Parser() = default;

infra::Expected<Tree, Error> Parser::parse_module(std::string_view source, Version version) {
  QUON_TRY(check_size(source));
  auto arena = std::make_unique<Arena>();
  const uint32_t skip = bom_size(source);
  auto encoding = QUON_TRY(declared_encoding(source, skip));
  std::string_view src;
  if (encoding != "utf-8") {
    auto text = QUON_TRY(transcode(source, encoding));
    src = arena->copy(text);
  } else if (auto ok = check_utf8(source); !ok) {
    auto clean = QUON_TRY(without_faults_in_comments(source, skip, version, ok.error()));
    src = arena->copy(clean);
  } else {
    src = arena->copy(source);
  }
  return parse_utf8(std::move(arena), src, skip, version, impl_->buffers);
}

infra::Expected<Tree, Error> Parser::parse_text(std::string_view text, Version version) {
  QUON_TRY(check_size(text));
  QUON_TRY(check_utf8(text));
  auto arena = std::make_unique<Arena>();
  const std::string_view src = arena->copy(text);
  return parse_utf8(std::move(arena), src, bom_size(text), version, impl_->buffers);
}

infra::Expected<Tree, Error> parse_module(std::string_view source, Version version) {
  Parser p;
  return p.parse_module(source, version);
}

}  // namespace quon::py::ast
