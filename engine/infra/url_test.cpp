/*
 * Compares the address helpers' results with exact expected texts. Single expectations cover the
 * scheme and authority getters, and tables of cases cover the host and authority functions, where
 * a failure also prints the inputs of its row. Many rows fix edge behaviour, such as empty
 * schemes, unclosed brackets and separators inside a path, so a change to the parsing shows up
 * here first.
 */
#include "infra/url.hpp"

#include <gtest/gtest.h>

namespace quon::infra {
namespace {

TEST(Url, SchemeAndAuthority) {
  // The separator sits in the query here, yet it counts, so no scheme is added.
  EXPECT_EQ(ensure_scheme("a/b?x=c://d", "x"), "a/b?x=c://d");
  EXPECT_EQ(ensure_scheme("h:1", "x"), "x://h:1");

  // An empty scheme and no scheme are different results, and this pair keeps them apart.
  EXPECT_EQ(get_url_scheme("://h"), std::optional<std::string_view>(""));
  EXPECT_EQ(get_url_scheme("h:1"), std::nullopt);
  EXPECT_EQ(get_url_scheme("https://h/a://b"), std::optional<std::string_view>("https"));

  EXPECT_EQ(get_url_authority("x://u@h:1/p/q"), "u@h:1");
  EXPECT_EQ(get_url_authority("h:1"), "h:1");
  EXPECT_EQ(get_url_authority("h/p"), "h");

  EXPECT_EQ(replace_url_scheme("x://a/p", "y"), "y://a/p");
  EXPECT_EQ(replace_url_scheme("a/p", "y"), "y://a/p");
}

TEST(Url, AuthorityHost) {
  struct Case {
    const char* authority;
    const char* host;
  };
  // The unclosed "[::1" falls back to the cut at the last colon.
  const Case cases[] = {
      {"[::1]:8080", "[::1]"}, {"h:1", "h"}, {"h", "h"}, {"u@h:1", "u@h"}, {"[::1", "[:"}, {"[::1]", "[::1]"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(get_authority_host(c.authority), c.host) << c.authority;
}

TEST(Url, ReplaceHost) {
  struct Case {
    const char* url;
    const char* host;
    const char* result;
  };
  const Case cases[] = {
      {"x://a:1/p", "b", "x://b:1/p"},
      {"x://a:1/p", "y://b", "x://b:1/p"},
      {"a/p", "b", "b/p"},
      {"a", "b", "b"},
      {"://a/p", "b", "://b/p"},  // an empty scheme keeps its separator
      // User information stays with the address.
      {"x://u@a:1/p", "b", "x://u@b:1/p"},
      {"x://u:pw@a/p", "b", "x://u:pw@b/p"},
      {"u@a:1", "b", "u@b:1"},
      // A bracketed IPv6 literal is replaced whole.
      {"x://[::1]:8/p", "b", "x://b:8/p"},
      {"x://[::1]/p", "[fe80::2]", "x://[fe80::2]/p"},
      {"x://u@[::1]:8", "b", "x://u@b:8"},
      {"[::1]:8", "b", "b:8"},
      // '@' and brackets in the path are not part of the authority.
      {"x://a/p@q", "b", "x://b/p@q"},
      {"x://a/[p]", "b", "x://b/[p]"},
  };
  for (const Case& c : cases) EXPECT_EQ(replace_url_host(c.url, c.host), c.result) << c.url << " " << c.host;
}

TEST(Url, ReplaceAuthority) {
  struct Case {
    const char* url;
    const char* authority;
    const char* result;
  };
  // The row "://a/p" with "b" loses its separator, unlike in the host replacement above, because
  // an empty old scheme is dropped when the authority changes.
  const Case cases[] = {
      {"x://a:1/p?q", "y://b:2/z", "y://b:2/p?q"},
      {"a:1/p", "b", "b/p"},
      {"x://a", "b", "x://b"},
      {"://a/p", "b", "b/p"},
      {"x://a/p", "://b", "x://b/p"},
      {"x://u@a/p", "[::1]:9", "x://[::1]:9/p"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(replace_url_authority(c.url, c.authority), c.result) << c.url << " " << c.authority;
}

}  // namespace
}  // namespace quon::infra
