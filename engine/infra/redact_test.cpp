#include "infra/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quon::infra {
namespace {

TEST(RedactTest, MasksCredentialsInText) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"GET https://bob:hunter2@db.example:8123/x?y=1", "GET https://***@db.example:8123/x?y=1"},
      {"clickhouse://user@host/db", "clickhouse://***@host/db"},
      {"https://host/path@v2", "https://host/path@v2"},
      {"login password=hunter2 ok", "login password=*** ok"},
      {"url?token=abc&page=2", "url?token=***&page=2"},
      {"DB_PASSWORD=s3cr3t; next", "DB_PASSWORD=***; next"},
      {"Password: hunter2", "Password: ***"},
      {"x-api-key=k1,y=2", "x-api-key=***,y=2"},
      {"headers: Authorization: Bearer abc.def\nHost: h", "headers: Authorization: ***\nHost: h"},
      {"proxy-authorization: Basic Zm9v", "proxy-authorization: ***"},
      {"tokens=5 passwords=3 mytoken=1", "tokens=5 passwords=3 mytoken=1"},
      {"a password is needed", "a password is needed"},
      {"no secrets here: a=1", "no secrets here: a=1"},
      {"token=", "token="},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

TEST(RedactTest, ArgvMasksOptionValues) {
  const std::vector<std::string> argv = {"tool.py",         "--password", "hunter2", "--token=t0k",
                                         "https://u:p@h/x", "-v",         "plain"};
  EXPECT_EQ(redact_argv(argv), "tool.py --password *** --token=*** https://***@h/x -v plain");
  EXPECT_EQ(redact_argv(std::vector<std::string>{}), "");
  // A secret option at the end masks nothing further.
  EXPECT_EQ(redact_argv(std::vector<std::string>{"a", "--secret"}), "a --secret");
}

}  // namespace
}  // namespace quon::infra
