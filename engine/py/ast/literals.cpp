/*
 * Turns the source text of Python literals into values, one pass from left to right over the text.
 * The string decoder appends to the caller's buffer and resolves named characters through ICU
 * first and a sorted alias table second. The integer decoder validates and collects digits, tries
 * 64-bit arithmetic, and only on overflow builds text: the digits themselves for decimal, or a bit
 * sequence rendered as decimal or hexadecimal for the other bases. Floats lose their underscores
 * and go to the C library under a fixed locale. Invalid literals come back as a LiteralError whose
 * range is relative to the text passed in, so a caller must add its own base offset.
 */
#include "py/ast/literals.hpp"

#include <unicode/uchar.h>

#include <locale.h>
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <vector>

namespace quon::py::ast {
namespace {

// Narrows both numbers to 32 bits, so a range is exact only for text shorter than 4 GiB.
LiteralError error_at(size_t offset, size_t length, std::string message) {
  return LiteralError{static_cast<uint32_t>(offset), static_cast<uint32_t>(length), std::move(message)};
}

// Gives -1 for a non-digit, which callers test before any arithmetic. decode_int uses it for every
// base and compares the result with the base, so 'a' is a digit worth 10 that decimal then
// refuses.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Values below 2^14284 have at most 4300 decimal digits.
constexpr size_t MAX_DECIMAL_BITS = 14284;

}  // namespace

int32_t lookup_unicode_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return -1;
  std::string upper(name);
  // Only ASCII letters are folded, and a byte from 0x80 up ends the search at once. The original
  // spelling stays in `name` for the capitals check below.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (static_cast<unsigned char>(c) >= 0x80) return -1;
  }
  // The interpreter spells out the names it computes (Hangul syllables, CJK
  // unified ideographs) in capitals only; other names match in any case.
  if ((upper.starts_with("HANGUL SYLLABLE ") || upper.starts_with("CJK UNIFIED IDEOGRAPH-")) && upper != name)
    return -1;
  // Formal names are tried before aliases. The error code is fresh for each try because ICU
  // functions return immediately when handed a code that already reports failure.
  for (UCharNameChoice choice : {U_UNICODE_CHAR_NAME, U_CHAR_NAME_ALIAS}) {
    UErrorCode err = U_ZERO_ERROR;
    UChar32 cp = u_charFromName(choice, upper.c_str(), &err);
    if (U_SUCCESS(err)) return cp;
  }
  // Aliases ICU does not resolve (controls, abbreviations, figments).
  struct Alias {
    std::string_view name;
    int32_t cp;
  };
  static constexpr Alias aliases[] = {
#include "py/ast/unicode_aliases.inc"
  };
  // The binary search needs the table sorted by byte order and written in capitals. It yields the
  // first entry not less than the name, so the equality test after it is what tells a hit from a
  // neighbour.
  auto it = std::lower_bound(std::begin(aliases), std::end(aliases), upper,
                             [](const Alias& a, const std::string& n) { return a.name < n; });
  if (it != std::end(aliases) && it->name == upper) return it->cp;
  return -1;
}

// Each turn of the loop consumes at least one byte and handles line ends, the bytes check, braces
// and raw backslashes before escapes. On failure `out` keeps whatever was appended before the bad
// text, so callers should discard it.
infra::Expected<void, LiteralError> decode_string_body(std::string_view s, StringMode mode, std::string& out) {
  out.reserve(out.size() + s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    char c = s[i];
    if (c == '\r') {  // line ends read as "\n"
      out.push_back('\n');
      i += (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    // Tested ahead of the raw branch, so raw bytes literals are held to ASCII too.
    if (mode.bytes && static_cast<unsigned char>(c) >= 0x80) {
      return std::unexpected(error_at(i, 1, "bytes can only contain ASCII literal characters"));
    }
    if (mode.fstring && (c == '{' || c == '}')) {
      // "{{" / "}}": the builder hands over only literal text, so a brace here is doubled.
      out.push_back(c);
      i += (i + 1 < n && s[i + 1] == c) ? 2 : 1;
      continue;
    }
    // A backslash that is the last byte has nothing to escape and is kept as text; past this test
    // s[i + 1] is known to exist.
    if (c != '\\' || i + 1 >= n) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (mode.raw) {  // a backslash is itself; what follows is read as usual
      out.push_back('\\');
      ++i;
      continue;
    }
    // Error ranges begin at the backslash, and the default case rewinds to here.
    const size_t start = i;
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case '\n': break;
      case '\r':
        if (i < n && s[i] == '\n') ++i;
        break;
      case '\\': out.push_back('\\'); break;
      case '\'': out.push_back('\''); break;
      case '"': out.push_back('"'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        uint32_t v = static_cast<uint32_t>(e - '0');
        // Takes at most three octal digits in all and stops early at anything else, so \18 is the
        // character 1 followed by the text "8". \777 gives 7*64 + 7*8 + 7 = 511, which is U+01FF
        // in a str and 0xFF once masked in bytes.
        for (int k = 0; k < 2 && i < n && is_octal(s[i]); ++k, ++i) v = v * 8 + static_cast<uint32_t>(s[i] - '0');
        if (mode.bytes)
          out.push_back(static_cast<char>(v & 0xFF));
        else
          append_utf8(out, v);
        break;
      }
      case 'x': {
        // Reading past the end counts as a bad digit, so a cut-off escape and a wrong character
        // take the same error path. The reported range is then just the two bytes of "\x".
        int h1 = i < n ? hex_value(s[i]) : -1;
        int h2 = i + 1 < n ? hex_value(s[i + 1]) : -1;
        if (h1 < 0 || h2 < 0) {
          return std::unexpected(
              error_at(start, i - start,
                       mode.bytes ? "(value error) invalid \\x escape" : "(unicode error) truncated \\xXX escape"));
        }
        i += 2;
        // In a str, values from 0x80 up are code points and become two UTF-8 bytes; in bytes the
        // same value is one raw byte.
        uint32_t v = static_cast<uint32_t>(h1 * 16 + h2);
        if (mode.bytes)
          out.push_back(static_cast<char>(v));
        else
          append_utf8(out, v);
        break;
      }
      case 'u':
      case 'U': {
        // Only the backslash and the letter are copied; the digits after them are read as ordinary
        // text by the next turns of the loop.
        if (mode.bytes) {
          out.push_back('\\');
          out.push_back(e);
          break;
        }
        const size_t digits = e == 'u' ? 4 : 8;
        uint32_t v = 0;
        for (size_t k = 0; k < digits; ++k) {
          int h = i + k < n ? hex_value(s[i + k]) : -1;
          if (h < 0) {
            return std::unexpected(error_at(start, i + k - start,
                                            e == 'u' ? "(unicode error) truncated \\uXXXX escape"
                                                     : "(unicode error) truncated \\UXXXXXXXX escape"));
          }
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += digits;
        if (v > 0x10FFFF)
          return std::unexpected(error_at(start, i - start, "(unicode error) illegal Unicode character"));
        append_utf8(out, v);
        break;
      }
      case 'N': {
        if (mode.bytes) {
          out.push_back('\\');
          out.push_back('N');
          break;
        }
        // The name runs to the first closing brace. These braces are consumed here, so in an
        // f-string they never reach the doubled-brace branch.
        size_t close = i < n && s[i] == '{' ? s.find('}', i) : std::string_view::npos;
        if (close == std::string_view::npos) {
          return std::unexpected(error_at(start, i - start, "(unicode error) malformed \\N character escape"));
        }
        int32_t cp = lookup_unicode_name(s.substr(i + 1, close - i - 1));
        if (cp < 0) {
          return std::unexpected(error_at(start, close + 1 - start, "(unicode error) unknown Unicode character name"));
        }
        append_utf8(out, static_cast<uint32_t>(cp));
        i = close + 1;
        break;
      }
      default:
        // An unknown escape keeps its backslash (the interpreter only warns).
        out.push_back('\\');
        // Rewinding to the character after the backslash sends it through the normal checks: a
        // non-ASCII byte is still refused in bytes, and "{{" after a backslash still becomes one
        // brace in an f-string.
        i = start + 1;
        break;
    }
  }
  return {};
}

infra::Expected<IntDecoded, LiteralError> decode_int(std::string_view text) {
  auto invalid = [&](std::string message) { return std::unexpected(error_at(0, text.size(), std::move(message))); };
  unsigned base = 10;
  size_t i = 0;
  const char* kind = "decimal";
  if (text.size() >= 2 && text[0] == '0') {
    // Setting bit 0x20 lowers a letter and leaves a digit as it is, so "0X" and "0x" match alike.
    char p = static_cast<char>(text[1] | 0x20);
    if (p == 'x')
      base = 16, kind = "hexadecimal";
    else if (p == 'o')
      base = 8, kind = "octal";
    else if (p == 'b')
      base = 2, kind = "binary";
    if (base != 10) i = 2;
  }
  std::string digits;
  digits.reserve(text.size());
  // "0x_1" is valid, "1_" and "1__0" are not: after a prefix an underscore may follow.
  bool last_underscore = false;
  bool prev_digit = base != 10;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      if (!prev_digit || last_underscore) return invalid(std::string("invalid ") + kind + " literal");
      last_underscore = true;
      continue;
    }
    int v = hex_value(c);
    if (v < 0 || static_cast<unsigned>(v) >= base) {
      // A decimal digit too large for octal or binary is named in the message, as the 8 in "0o8";
      // letters and other characters get the general message.
      if (v >= 0 && base <= 8 && v < 10)
        return invalid(std::string("invalid digit '") + c + "' in " + kind + " literal");
      return invalid(std::string("invalid ") + kind + " literal");
    }
    digits.push_back(c);
    prev_digit = true;
    last_underscore = false;
  }
  // Catches a bare prefix such as "0x", and a trailing underscore, which the loop cannot judge
  // until the text ends.
  if (digits.empty() || last_underscore) return invalid(std::string("invalid ") + kind + " literal");
  // Zero may be written with several digits, so "00" passes while "0777" does not. Underscores are
  // already gone, so "0_7" is refused as well.
  if (base == 10 && digits.size() > 1 && digits[0] == '0' && digits.find_first_not_of('0') != std::string::npos) {
    return invalid("leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal integers");
  }
  // The interpreter refuses to convert more decimal digits than this (its
  // default `sys.get_int_max_str_digits()`), which also keeps the
  // conversion below quadratic blow-up.
  constexpr size_t MAX_DECIMAL_DIGITS = 4300;
  if (base == 10 && digits.size() > MAX_DECIMAL_DIGITS) {
    return invalid("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                   std::to_string(digits.size()) +
                   " digits; use sys.set_int_max_str_digits() to increase the limit - Consider hexadecimal for huge "
                   "integer literals to avoid decimal conversion limits.");
  }
  IntDecoded out;
  // Fast path: fits 64 bits.
  bool overflow = false;
  uint64_t v = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(hex_value(c));
    // Both steps can overflow: for 18446744073709551616 the multiplication still fits and adding
    // the final 6 does not. The partial value is then dropped and `small` stays 0.
    if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v)) {
      overflow = true;
      break;
    }
  }
  if (!overflow) {
    out.small = v;
    return out;
  }
  // A decimal literal has no leading zeros: its digits are its value.
  if (base == 10) {
    out.digits = std::move(digits);
    return out;
  }
  // A power-of-two base: every digit is a fixed number of bits, so the value's
  // bits come in one linear pass (most significant first, leading zeros gone).
  const unsigned bits_per_digit = base == 16 ? 4 : base == 8 ? 3 : 1;
  std::vector<bool> bits;
  bits.reserve(digits.size() * bits_per_digit);
  // Skipping zeros until the first set bit makes the size of `bits` the true bit length: "0x1"
  // followed by sixteen zeros gives 1 + 64 = 65 bits.
  for (char c : digits) {
    const unsigned d = static_cast<unsigned>(hex_value(c));
    for (unsigned b = bits_per_digit; b-- > 0;) {
      const bool bit = (d >> b) & 1u;
      if (bit || !bits.empty()) bits.push_back(bit);
    }
  }
  // Decimal text costs time quadratic in the length; like the interpreter's own
  // int-to-str limit (4300 digits), a value past it is written in hexadecimal.
  if (bits.size() > MAX_DECIMAL_BITS) {
    out.digits = "0x";
    out.digits.reserve(2 + (bits.size() + 3) / 4);
    size_t k = 0;
    // The odd bits go first, so that all later groups are full. With 14286 bits the first hex
    // digit holds two bits and 3571 whole digits follow.
    const size_t head = bits.size() % 4;
    auto nibble = [&](size_t count) {
      unsigned d = 0;
      for (size_t j = 0; j < count; ++j) d = d * 2 + (bits[k++] ? 1u : 0u);
      out.digits.push_back("0123456789abcdef"[d]);
    };
    if (head) nibble(head);
    while (k < bits.size()) nibble(4);
    return out;
  }
  // Decimal: little-endian limbs of 10^9, fed 32 bits at a time.
  std::vector<uint32_t> limbs{0};
  size_t k = 0;
  // As above, a short first group leaves only full ones: 65 bits are fed as 1, 32 and 32.
  const size_t head = bits.size() % 32;
  while (k < bits.size()) {
    const size_t count = k == 0 && head ? head : 32;
    uint64_t carry = 0;
    for (size_t j = 0; j < count; ++j) carry = carry * 2 + (bits[k++] ? 1u : 0u);
    for (uint32_t& limb : limbs) {
      // Multiplies the number by 2^count and adds the new bits. A limb is below 10^9 and the carry
      // below 2^32, so the sum stays under 10^9 * 2^32 and fits 64 bits.
      const uint64_t x = (static_cast<uint64_t>(limb) << count) + carry;
      limb = static_cast<uint32_t>(x % 1000000000u);
      carry = x / 1000000000u;
    }
    // The remaining carry can exceed one limb: 4294967295 is stored as 294967295 and then 4.
    while (carry) {
      limbs.push_back(static_cast<uint32_t>(carry % 1000000000u));
      carry /= 1000000000u;
    }
  }
  out.digits = std::to_string(limbs.back());
  // Limbs below the top one need their leading zeros, or digits would vanish: a limb of 7 is
  // written "000000007". For 2^64 the pieces are 18, 446744073 and 709551616.
  for (size_t j = limbs.size() - 1; j-- > 0;) {
    std::string part = std::to_string(limbs[j]);
    out.digits.append(9 - part.size(), '0');
    out.digits += part;
  }
  return out;
}

infra::Expected<double, LiteralError> decode_float(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  char prev = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      // An underscore needs a digit on both sides, which refuses "1_.0", "1__0" and a trailing
      // one.
      bool ok = prev >= '0' && prev <= '9' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9';
      if (!ok) return std::unexpected(error_at(0, text.size(), "invalid decimal literal"));
    } else {
      clean.push_back(c);
    }
    prev = c;
  }
  // strtod follows the process locale, where the decimal point may be a comma and "1.5" would stop
  // after the 1. The locale object is made once, on first use, and kept for the life of the
  // process.
  static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  char* end = nullptr;
  errno = 0;
  double v = strtod_l(clean.c_str(), &end, c_locale);
  // The number must use up the whole text; leftover characters make it invalid.
  if (clean.empty() || end != clean.c_str() + clean.size()) {
    return std::unexpected(error_at(0, text.size(), "invalid decimal literal"));
  }
  return v;  // overflow reads as inf, underflow as 0, as the interpreter does
}

}  // namespace quon::py::ast
