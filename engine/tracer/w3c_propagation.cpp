/*
 * Converts the three header values between text and structures, with a parse and a format function
 * for each. A parser cuts its input into string views that alias the input, checks the pieces with
 * the small predicates at the top, and returns owned copies. The first failed check ends the parse
 * through a local fail lambda, which puts a shortened rendering of the input before the reason.
 * The formatters run no such checks, so valid ids, keys and tracestate values are up to the
 * caller.
 */
#include "tracer/w3c_propagation.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "infra/hex.hpp"
#include "infra/lossy_utf8.hpp"

namespace quon::tracer {

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Gives -1 for a character that is not a hex digit; percent_decode tests for that, while
// parse_lower_hex has already ruled it out.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lower-case hex of exactly out.size() bytes.
template <size_t N>
bool parse_lower_hex(std::string_view text, std::array<uint8_t, N>& out) {
  // Length and characters are checked before any write, so a failed call leaves out untouched and
  // the loop can't read past the text. With N = 1, "0a" gives 0 * 16 + 10 = 10, while "0A" is
  // refused.
  if (text.size() != 2 * N || !std::all_of(text.begin(), text.end(), is_lower_hex)) return false;
  for (size_t i = 0; i < N; ++i)
    out[i] = static_cast<uint8_t>(hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]));
  return true;
}

template <size_t N>
bool all_zero(const std::array<uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    // With no separator left, at is npos and substr takes the whole rest. "a,,b" gives "a", "" and
    // "b", and an empty text gives one empty piece, so callers may read piece 0 without a check.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// A short, printable rendering of outside text for error messages.
std::string shown(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 64)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  if (s.size() > 64) out += "...";
  return out;
}

// tracestate keys: a simple key, or tenant "@" system.
bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' || c == '/';
}
bool is_lcalpha(char c) { return c >= 'a' && c <= 'z'; }

bool valid_tracestate_key(std::string_view k) {
  const size_t at = k.find('@');
  // Without '@' the key must begin with a letter; a tenant may also begin with a digit, so "1a@b"
  // passes and "1a" does not.
  if (at == std::string_view::npos) {
    return !k.empty() && k.size() <= 256 && is_lcalpha(k[0]) && std::all_of(k.begin(), k.end(), is_key_char);
  }
  const std::string_view tenant = k.substr(0, at);
  const std::string_view system = k.substr(at + 1);
  const auto lc_or_digit = [](char c) { return is_lcalpha(c) || (c >= '0' && c <= '9'); };
  return !tenant.empty() && tenant.size() <= 241 && lc_or_digit(tenant[0]) &&
         std::all_of(tenant.begin(), tenant.end(), is_key_char) && !system.empty() && system.size() <= 14 &&
         is_lcalpha(system[0]) && std::all_of(system.begin(), system.end(), is_key_char);
}

bool valid_tracestate_value(std::string_view v) {
  if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7E && c != ',' && c != '='; });
}

// RFC 7230 token characters.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

bool is_baggage_octet(unsigned char c) {
  // The gaps between the ranges leave out the double quote, comma, semicolon and backslash. '%'
  // (0x25) lies inside the second range, so encoded text passes and baggage_encode has to single
  // it out.
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E);
}
bool is_baggage_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return is_baggage_octet(static_cast<unsigned char>(c)); });
}

infra::Expected<std::string, std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist: at i = 0, "%4" has size 2 and fails, while "%41" has size 3 and goes
    // on to give 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= s.size()) return std::unexpected(std::string("truncated percent escape"));
    const int a = hex_value(s[i + 1]);
    const int b = hex_value(s[i + 2]);
    if (a < 0 || b < 0) return std::unexpected(fmt::format("bad percent escape \"{}\"", shown(s.substr(i, 3))));
    out += static_cast<char>(a * 16 + b);
    i += 2;
  }
  // Checked on the finished text because one character may span several escapes, as in "%C3%A9".
  if (!infra::is_valid_utf8(out)) return std::unexpected(std::string("value is not UTF-8"));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// traceparent

bool SpanContext::is_valid() const { return !all_zero(trace_id) && !all_zero(span_id); }

uint64_t SpanContext::span_id_u64() const {
  uint64_t v = 0;
  for (uint8_t b : span_id) v = (v << 8) | b;
  return v;
}

std::string format_traceparent(const SpanContext& ctx) {
  const uint8_t flags[1] = {ctx.trace_flags};
  return fmt::format("00-{}-{}-{}", infra::to_hex(ctx.trace_id), infra::to_hex(ctx.span_id), infra::to_hex(flags));
}

infra::Expected<SpanContext, std::string> parse_traceparent(std::string_view v) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid traceparent \"{}\": {}", shown(v), why));
  };
  // 55 is 2 + 1 + 32 + 1 + 16 + 1 + 2, the four fields with their dashes. The test comes first
  // because everything below reads at fixed offsets.
  if (v.size() < 55) return fail("too short");
  std::array<uint8_t, 1> version{};
  if (!parse_lower_hex(v.substr(0, 2), version)) return fail("bad version");
  if (version[0] == 0xFF) return fail("version ff is not allowed");
  if (v[2] != '-' || v[35] != '-' || v[52] != '-') return fail("bad field separators");
  if (version[0] == 0 && v.size() != 55) return fail("version 00 has exactly four fields");
  // A later version may carry more text after a dash, and that text is ignored. At exactly 55
  // characters there is no v[55] to read, hence the size test.
  if (version[0] != 0 && v.size() > 55 && v[55] != '-') return fail("bad field separators");
  SpanContext ctx;
  std::array<uint8_t, 1> flags{};
  if (!parse_lower_hex(v.substr(3, 32), ctx.trace_id)) return fail("bad trace id");
  if (!parse_lower_hex(v.substr(36, 16), ctx.span_id)) return fail("bad parent id");
  if (!parse_lower_hex(v.substr(53, 2), flags)) return fail("bad trace flags");
  if (all_zero(ctx.trace_id)) return fail("all-zero trace id");
  if (all_zero(ctx.span_id)) return fail("all-zero parent id");
  ctx.trace_flags = flags[0];
  return ctx;
}

// ---------------------------------------------------------------------------
// tracestate

std::string format_tracestate(const TraceState& state) {
  std::string out;
  for (const auto& [k, v] : state) {
    if (!out.empty()) out += ',';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

infra::Expected<TraceState, std::string> parse_tracestate(std::string_view v) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid tracestate \"{}\": {}", shown(v), why));
  };
  TraceState state;
  for (std::string_view member : split(v, ',')) {
    member = trim_ows(member);
    // Empty members are skipped and don't count toward the limit, so "a=1,,b=2," gives two.
    if (member.empty()) continue;
    const size_t eq = member.find('=');
    if (eq == std::string_view::npos) return fail("member without '='");
    const std::string_view key = member.substr(0, eq);
    const std::string_view value = member.substr(eq + 1);
    if (!valid_tracestate_key(key)) return fail("bad key");
    if (!valid_tracestate_value(value)) return fail("bad value");
    if (std::any_of(state.begin(), state.end(), [&](const auto& kv) { return kv.first == key; })) {
      return fail("duplicate key");
    }
    // Tested after the duplicate check and before the append: the 32nd member is still stored, and
    // a further distinct one fails the whole header.
    if (state.size() == 32) return fail("more than 32 members");
    state.emplace_back(std::string(key), std::string(value));
  }
  return state;
}

// ---------------------------------------------------------------------------
// baggage

void Baggage::set(std::string key, std::string value, std::string properties) {
  for (BaggageEntry& e : entries_) {
    if (e.key == key) {
      e.value = std::move(value);
      e.properties = std::move(properties);
      return;
    }
  }
  entries_.push_back({std::move(key), std::move(value), std::move(properties)});
}

// Gives null when the key is absent. The pointer leads into entries_, so a later set may change
// the text behind it, or leave it dangling when the vector grows.
const std::string* Baggage::get(std::string_view key) const {
  for (const BaggageEntry& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

std::string baggage_encode(std::string_view value) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // Taken as unsigned so that bytes from 0x80 up don't turn negative where char is signed, which
    // would break the index into digits. A space, 0x20, becomes "%20" from digits[2] and
    // digits[0].
    const auto c = static_cast<unsigned char>(ch);
    if (is_baggage_octet(c) && c != '%') {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string format_baggage(const Baggage& baggage) {
  std::string out;
  for (const BaggageEntry& e : baggage.entries()) {
    if (!out.empty()) out += ',';
    out += e.key;
    out += '=';
    out += baggage_encode(e.value);
    if (!e.properties.empty()) {
      out += ';';
      out += e.properties;
    }
  }
  return out;
}

infra::Expected<Baggage, std::string> parse_baggage(std::string_view v) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid baggage \"{}\": {}", shown(v), why));
  };
  Baggage baggage;
  // A blank header is an empty baggage, not an error. Past this point an empty member does fail,
  // unlike in parse_tracestate: "a=1," is refused for its second piece.
  if (trim_ows(v).empty()) return baggage;
  if (v.size() > Baggage::MAX_BYTES) return fail("longer than 8192 bytes");
  const std::vector<std::string_view> members = split(v, ',');
  if (members.size() > Baggage::MAX_MEMBERS) return fail("more than 64 members");
  for (std::string_view member : members) {
    // Cutting before decoding keeps an encoded "%2C" or "%3B" inside its value instead of letting
    // it act as a separator.
    const std::vector<std::string_view> parts = split(member, ';');
    const std::string_view kv = trim_ows(parts[0]);
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) return fail("member without '='");
    const std::string_view key = trim_ows(kv.substr(0, eq));
    const std::string_view raw = trim_ows(kv.substr(eq + 1));
    if (!is_token(key)) return fail("bad key");
    if (!is_baggage_value(raw)) return fail("bad value");
    auto value = percent_decode(raw);
    if (!value) return fail(value.error());
    std::string properties;
    for (size_t i = 1; i < parts.size(); ++i) {
      const std::string_view prop = trim_ows(parts[i]);
      const size_t peq = prop.find('=');
      // Without '=' peq is npos and the whole property is the key. A stray ';' leaves an empty
      // key, which is no token and fails.
      const std::string_view pkey = trim_ows(prop.substr(0, peq));
      if (!is_token(pkey)) return fail("bad property");
      if (peq != std::string_view::npos && !is_baggage_value(trim_ows(prop.substr(peq + 1)))) {
        return fail("bad property");
      }
      if (!properties.empty()) properties += ';';
      // Spaces around each part are dropped but the text stays encoded, which is why
      // format_baggage writes it back as it is: "k=v; p ; q=1" stores "p;q=1".
      properties += prop;
    }
    baggage.set(std::string(key), std::move(*value), std::move(properties));
  }
  return baggage;
}

}  // namespace quon::tracer
