#include "infra/redact.hpp"

#include <array>
#include <cctype>

namespace quon::infra {

namespace {

constexpr std::array<std::string_view, 8> SECRET_KEYS = {"password", "passwd", "pwd",     "secret",
                                                         "token",    "apikey", "api_key", "api-key"};

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-'; }

bool ends_value(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '&' || c == ',' || c == ';' || c == '"' || c == '\'';
}

// A secret's name, alone or as the last word of a longer name ("DB_PASSWORD",
// "--token", "x-api-key").
bool is_secret_key(std::string_view name) {
  for (std::string_view k : SECRET_KEYS) {
    if (name.size() < k.size() || !iequals(name.substr(name.size() - k.size()), k)) continue;
    if (name.size() == k.size()) return true;
    const char before = name[name.size() - k.size() - 1];
    if (before == '_' || before == '-') return true;
  }
  return false;
}

// The length of the user information ending in '@' right after "://" at `at`
// (the authority runs to the next '/', white space or end), or 0.
size_t userinfo_len(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
         std::isspace(static_cast<unsigned char>(text[end])) == 0 && text[end] != '"' && text[end] != '\'')
    ++end;
  const size_t atsign = text.substr(at, end - at).rfind('@');
  return atsign == std::string_view::npos ? 0 : atsign;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // URL user information.
    if (text.compare(i, 3, "://") == 0) {
      out += "://";
      i += 3;
      if (const size_t n = userinfo_len(text, i); n > 0) {
        out += REDACTED;
        i += n;
      }
      continue;
    }
    // An Authorization header: the rest of the line.
    if (is_name_char(text[i]) && (i == 0 || !is_name_char(text[i - 1]))) {
      size_t j = i;
      while (j < text.size() && is_name_char(text[j])) ++j;
      const std::string_view name = text.substr(i, j - i);
      if ((iequals(name, "authorization") || iequals(name, "proxy-authorization")) && j < text.size() &&
          text[j] == ':') {
        out.append(name);
        out += ": ";
        out += REDACTED;
        i = j + 1;
        while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
        continue;
      }
      // key=value or key: value
      if (is_secret_key(name) && j < text.size() && (text[j] == '=' || text[j] == ':')) {
        size_t v = j + 1;
        while (v < text.size() && text[v] == ' ' && text[j] == ':') ++v;
        size_t e = v;
        while (e < text.size() && !ends_value(text[e])) ++e;
        out.append(text.substr(i, v - i));
        if (e > v) out += REDACTED;
        i = e;
        continue;
      }
      out.append(name);
      i = j;
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::string redact_argv(std::span<const std::string> argv) {
  std::string out;
  bool mask_next = false;
  for (const std::string& arg : argv) {
    if (!out.empty()) out += ' ';
    if (mask_next) {
      out += REDACTED;
      mask_next = false;
      continue;
    }
    std::string_view name = arg;
    while (!name.empty() && name.front() == '-') name.remove_prefix(1);
    if (name.size() < arg.size() && name.find_first_of("=:") == std::string_view::npos && is_secret_key(name)) {
      out += arg;
      mask_next = true;
      continue;
    }
    out += redact_secrets(arg);
  }
  return out;
}

}  // namespace quon::infra
