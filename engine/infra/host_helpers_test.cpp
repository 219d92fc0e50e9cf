// The shared host and network helpers: descriptor ownership, host:port
// splitting, connecting with a time-out, base64 and UUIDs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>

#include <gtest/gtest.h>

#include "infra/base64.hpp"
#include "infra/net.hpp"
#include "infra/testing/assert_ok.hpp"
#include "infra/unique_fd.hpp"
#include "infra/uuid.hpp"

namespace quon::infra {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesUnlessReleased) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    UniqueFd a(p[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), p[0]);
  }
  EXPECT_FALSE(is_open(p[0]));
  int kept;
  {
    UniqueFd c(p[1]);
    kept = c.release();
  }
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
}

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string_view in;
    std::optional<HostPort> out;
    std::string_view error;
  };
  const Case cases[] = {
      {"example.com:443", HostPort{"example.com", 443}, ""},   {"[::1]:9000", HostPort{"::1", 9000}, ""},
      {"[fe80::1%eth0]:9", HostPort{"fe80::1%eth0", 9}, ""},   {"127.0.0.1:65535", HostPort{"127.0.0.1", 65535}, ""},
      {"example.com", std::nullopt, "invalid socket address"}, {"::1:9000", std::nullopt, "invalid socket address"},
      {":80", std::nullopt, "invalid socket address"},         {"[::1]", std::nullopt, "invalid socket address"},
      {"host:http", std::nullopt, "invalid port value"},       {"host:", std::nullopt, "invalid port value"},
      {"host:0", std::nullopt, "invalid port value"},          {"host:65536", std::nullopt, "invalid port value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = split_host_port(c.in);
    if (c.out) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    }
  }
}

TEST(ConnectWithTimeoutTest, ConnectsAndReportsRefusal) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);

  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  EXPECT_EQ(connect_with_timeout(client.get(), reinterpret_cast<sockaddr*>(&addr), len, std::chrono::seconds(5)), 0);

  listener.reset();  // nobody listens on the port any more
  UniqueFd refused(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  EXPECT_EQ(connect_with_timeout(refused.get(), reinterpret_cast<sockaddr*>(&addr), len, std::chrono::seconds(5)),
            ECONNREFUSED);
}

TEST(NetTest, ResolverErrorTextTakesTheSystemTextForSystemFailures) {
  EXPECT_EQ(resolver_error_text(EAI_NONAME), ::gai_strerror(EAI_NONAME));
  errno = ECONNREFUSED;
  EXPECT_EQ(resolver_error_text(EAI_SYSTEM), "Connection refused (os error 111)");
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Test, BothAlphabetsWithPadding) {
  EXPECT_EQ(base64_encode({}), "");
  EXPECT_EQ(base64_encode(bytes_of("f")), "Zg==");
  EXPECT_EQ(base64_encode(bytes_of("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(bytes_of("foo")), "Zm9v");
  const std::vector<uint8_t> high = {0xfb, 0xef, 0xff};
  EXPECT_EQ(base64_encode(high), "++//");
  EXPECT_EQ(base64_url_encode(high), "--__");
}

TEST(UuidTest, VersionFourBitsAndText) {
  const Uuid a = new_uuid_v4(), b = new_uuid_v4();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.bytes[6] >> 4, 4);
  EXPECT_EQ(a.bytes[8] >> 6, 2);
  const std::string text = a.to_string();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');
  EXPECT_EQ(fmt::format("{}", Uuid::nil()), "00000000-0000-0000-0000-000000000000");
}

TEST(UuidTest, ParseTakesOnlyTheCanonicalText) {
  const Uuid a = new_uuid_v4();
  EXPECT_EQ(Uuid::parse(a.to_string()), a);
  std::string upper = a.to_string();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Uuid::parse(upper), a);
  for (const char* bad : {"", "00000000-0000-0000-0000-00000000000", "00000000-0000-0000-0000-0000000000000",
                          "000000000-000-0000-0000-000000000000", "00000000-0000-0000-0000-00000000000g",
                          "{0000000-0000-0000-0000-000000000000"})
    EXPECT_EQ(Uuid::parse(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace quon::infra
