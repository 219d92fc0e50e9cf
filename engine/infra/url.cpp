/*
 * Cuts addresses apart as text and joins the pieces into new ones. Where the scheme matters, one
 * split at the first separator feeds the rest of the work, and it keeps a missing scheme distinct
 * from an empty one. The getters return views into the caller's text, which must outlive them,
 * while the functions that build an address return their own string.
 */
#include "infra/url.hpp"

#include <fmt/format.h>

namespace quon::infra {
namespace {

constexpr std::string_view SEP = "://";

struct Split {
  std::optional<std::string_view> scheme;
  std::string_view rest;
};

Split split_scheme(std::string_view url) {
  size_t at = url.find(SEP);
  if (at == std::string_view::npos) return {std::nullopt, url};
  return {url.substr(0, at), url.substr(at + SEP.size())};
}

}  // namespace

std::string ensure_scheme(std::string_view url, std::string_view scheme) {
  if (url.find(SEP) != std::string_view::npos) return std::string(url);
  return fmt::format("{}://{}", scheme, url);
}

std::optional<std::string_view> get_url_scheme(std::string_view url) { return split_scheme(url).scheme; }

std::string_view get_url_authority(std::string_view url) {
  std::string_view rest = split_scheme(url).rest;
  return rest.substr(0, rest.find('/'));
}

std::string_view get_authority_host(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']', 1);
    // Without a closing bracket the text is cut at its last colon like any other, so "[::1" gives
    // "[:".
    if (close != std::string_view::npos) return authority.substr(0, close + 1);
  }
  size_t colon = authority.rfind(':');
  return colon == std::string_view::npos ? authority : authority.substr(0, colon);
}

std::string replace_url_scheme(std::string_view url, std::string_view scheme) {
  return fmt::format("{}://{}", scheme, split_scheme(url).rest);
}

std::string replace_url_host(std::string_view url, std::string_view host) {
  if (size_t at = host.find(SEP); at != std::string_view::npos) host = host.substr(at + SEP.size());
  Split s = split_scheme(url);
  std::string out;
  if (s.scheme) out = fmt::format("{}://", *s.scheme);
  std::string_view rest = s.rest;
  // User information ends at the last '@' of the authority and is kept.
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out += rest.substr(0, at + 1);
    rest = rest.substr(at + 1);
  }
  size_t host_end;
  size_t close = rest.starts_with('[') ? rest.find(']') : std::string_view::npos;
  // A ']' behind the first '/' belongs to the path. With no '/' at all, find gives npos, which is
  // larger than any position, so "[::1]:8" still takes the bracketed branch and ends the host at
  // 5.
  if (close != std::string_view::npos && close < rest.find('/')) {
    host_end = close + 1;
  } else {
    host_end = rest.find_first_of(":/");
    if (host_end == std::string_view::npos) host_end = rest.size();
  }
  out += host;
  out += rest.substr(host_end);
  return out;
}

std::string replace_url_authority(std::string_view url, std::string_view authority) {
  Split neu = split_scheme(authority);
  std::string_view new_scheme = neu.scheme.value_or("");
  std::string_view cut = neu.rest.substr(0, neu.rest.find('/'));
  Split old = split_scheme(url);
  std::string out;
  if (!new_scheme.empty()) {
    out = fmt::format("{}://", new_scheme);
  } else if (old.scheme && !old.scheme->empty()) {
    out = fmt::format("{}://", *old.scheme);
  }
  out += cut;
  size_t slash = old.rest.find('/');
  if (slash != std::string_view::npos) out += old.rest.substr(slash);
  return out;
}

}  // namespace quon::infra
