// Plain-text helpers for service addresses.
//
// An address may or may not carry a scheme ("scheme://rest"), and its
// authority (the rest up to the first '/') may hold user information, a port,
// or a bracketed IPv6 literal. The helpers cut and join text: they decode no
// percent escapes, validate nothing and never fail.
//
// The separator is the first "://" of a text: the scheme is the text before it
// (possibly empty) and the rest the text after it. Without the separator there
// is no scheme and the rest is the whole text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quon::infra {

// `url` unchanged when it contains "://" anywhere, else "<scheme>://<url>".
std::string ensure_scheme(std::string_view url, std::string_view scheme);

// The scheme when `url` holds the separator (it may be empty), else none.
std::optional<std::string_view> get_url_scheme(std::string_view url);

// The rest of `url` up to, not including, its first '/'.
std::string_view get_url_authority(std::string_view url);

// The host of an authority: a leading bracketed IPv6 literal with its
// brackets, else the text before the last ':' (the whole text without one).
// User information stays part of the host: "u@h:1" gives "u@h".
std::string_view get_authority_host(std::string_view authority);

// "<scheme>://<rest of url>".
std::string replace_url_scheme(std::string_view url, std::string_view scheme);

// `url` with its host replaced by `host` (of which only the text after a
// "://" is used). Scheme, user information, port and path stay: the host is
// the bracketed IPv6 literal after any user information, or else the text up
// to the next ':' or '/'. "x://u@[::1]:8/p" with "b" gives "x://u@b:8/p".
std::string replace_url_host(std::string_view url, std::string_view host);

// `url` with its authority replaced by the authority of `authority` (a path
// in it is dropped). The scheme becomes the new one's when it has one, else
// stays `url`'s; the path of `url` stays.
std::string replace_url_authority(std::string_view url, std::string_view authority);

}  // namespace quon::infra
