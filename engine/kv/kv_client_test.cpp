/*
 * Drives the client against a `KvStub` service on a local address, over plain TCP and TLS, and
 * checks stored bytes, error kinds and error texts. `exercise` holds what must hold on either
 * transport; the transport tests start a stub, connect with a role that selects plain or TLS, and
 * run it. The failure tests instead start a stub with a fault, or a role that cannot connect, and
 * compare the resulting error. Stubs are not shared between tests, so no test depends on what
 * another stored.
 */
#include "kv/kv_client.hpp"

#include <gtest/gtest.h>

#include "infra/testing/assert_ok.hpp"
#include "kv/connect.hpp"
#include "kv/testing/stub_process.hpp"

namespace quon::kv {
namespace {

using namespace std::chrono_literals;
using testing::KvStub;

// The span borrows the characters, so the text must outlive the call that uses it; the string
// literals passed here do.
Bytes as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string text(Bytes b) { return std::string(b.begin(), b.end()); }
std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Records a failed connect and returns null instead of stopping, because gtest's `ASSERT_` macros
// only work in functions returning void. Callers therefore assert the pointer before using it.
std::unique_ptr<KvClient> must_connect(const env::RoleConfig& role, const KvOptions& options = {}) {
  auto c = connect_client(role, options);
  EXPECT_OK(c);
  return c ? std::move(*c) : nullptr;
}

// put, get and try_put on present and absent keys, as every transport must
// serve them.
void exercise(KvProvider& kv) {
  using namespace std::chrono;
  // The steps below build on one another and need an empty store, since "job-1" must be absent at
  // first. The clock is read before the first put so that it bounds the item's timestamp from
  // below.
  auto before = system_clock::now();

  // Absent key: NotFound, and no visitor call.
  bool called = false;
  auto missing = kv.get(NS_PROGRAM_GRAPHS, as_bytes("job-1"), [&](const ItemView&) { called = true; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().to_string(), "Item not found in KV server");
  EXPECT_FALSE(called);
  // `get_owned` has to pass on the error of `get` unchanged, not turn an absent key into an empty
  // value.
  EXPECT_EQ(kv.get_owned(NS_PROGRAM_GRAPHS, as_bytes("job-1")).error().to_string(), "Item not found in KV server");

  // Put, then get with metadata and the service's timestamp.
  ASSERT_OK(kv.put(NS_PROGRAM_GRAPHS, as_bytes("job-1"), as_bytes("graph"), as_bytes("meta")));
  int calls = 0;
  auto got = kv.get(NS_PROGRAM_GRAPHS, as_bytes("job-1"), [&](const ItemView& item) {
    ++calls;
    EXPECT_EQ(text(item.value), "graph");
    EXPECT_EQ(text(item.metadata), "meta");
    // A failing assertion here leaves only the visitor, which is enough to keep the next line from
    // dereferencing an empty timestamp.
    ASSERT_TRUE(item.timestamp.has_value());
    // Timestamps have microsecond resolution, so the finer local reading is rounded down before
    // comparing. A `before` of 12.3456789 s becomes 12.345678 s, and the second of slack accepts
    // stamps from 11.345678 s on.
    EXPECT_GE(*item.timestamp, floor<microseconds>(before) - 1s);
  });
  ASSERT_OK(got);
  EXPECT_EQ(calls, 1);

  // Namespaces are apart; a put replaces; an empty value and no metadata.
  EXPECT_FALSE(kv.get_owned(NS_SESSION_DATA, as_bytes("job-1")).has_value());
  ASSERT_OK(kv.put(NS_PROGRAM_GRAPHS, as_bytes("job-1"), as_bytes(""), as_bytes("")));
  got = kv.get(NS_PROGRAM_GRAPHS, as_bytes("job-1"), [&](const ItemView& item) {
    EXPECT_TRUE(item.value.empty());
    EXPECT_TRUE(item.metadata.empty());
  });
  ASSERT_OK(got);

  // try_put on an absent key stores and calls no visitor.
  called = false;
  // The stored value is empty on purpose: the second `try_put` must still find the key taken, so
  // presence cannot be judged by the length of the value. The metadata shows which of the two
  // items is stored.
  auto fresh = kv.try_put(NS_SESSION_DATA, as_bytes("session"), as_bytes(""), as_bytes("announce-1"),
                          [&](const ItemView&) { called = true; });
  ASSERT_OK(fresh);
  EXPECT_FALSE(called);
  // On a present key it hands over the stored item and stores nothing.
  auto taken = kv.try_put(NS_SESSION_DATA, as_bytes("session"), as_bytes("x"), as_bytes("announce-2"),
                          [&](const ItemView& item) {
                            called = true;
                            EXPECT_EQ(text(item.metadata), "announce-1");
                          });
  ASSERT_OK(taken);
  EXPECT_TRUE(called);
  // Still empty, so the "x" of the refused put was not stored.
  EXPECT_EQ(text(*kv.get_owned(NS_SESSION_DATA, as_bytes("session"))), "");

  auto owned_new = kv.try_put_owned(NS_PROGRAM_GRAPHS, as_bytes("job-2"), as_bytes("first"), as_bytes(""));
  ASSERT_OK(owned_new);
  // Two layers are checked: the outer result tells whether the exchange worked, the inner optional
  // whether an item was already there.
  EXPECT_FALSE(owned_new->has_value());
  auto owned_old = kv.try_put_owned(NS_PROGRAM_GRAPHS, as_bytes("job-2"), as_bytes("second"), as_bytes(""));
  // The outer result is tested first because the inner one can only be looked at when there is a
  // value; the double dereference below needs both.
  ASSERT_TRUE(owned_old.has_value() && owned_old->has_value());
  EXPECT_EQ(text(**owned_old), "first");

  // A value larger than one TLS record or socket buffer, byte for byte.
  std::vector<uint8_t> big(3 << 20);
  // `i * 7` alone repeats every 256 bytes; the shifted term adds one per 4096 bytes, so a block
  // put in the place of its neighbour shows up. Byte 0 is 0, while byte 4096 is 28672 + 1, which
  // is 1 after the cast.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  ASSERT_OK(kv.put(NS_PROGRAM_GRAPHS, as_bytes("big"), big, {}));
  auto back = kv.get_owned(NS_PROGRAM_GRAPHS, as_bytes("big"));
  ASSERT_OK(back);
  EXPECT_TRUE(*back == big);
}

TEST(KvClient, PlainTcp) {
  KvStub stub;
  ASSERT_NE(stub.port(), 0);
  auto kv = must_connect(testing::role_for(stub.addr(), true));
  ASSERT_TRUE(kv);
  // Ids start at 0, and connecting uses none of them.
  EXPECT_EQ(kv->next_req_id(), 0u);
  exercise(*kv);
  // `exercise` makes fourteen calls, so a bound of ten shows that the counter moves with the
  // requests without fixing the exact number.
  EXPECT_GT(kv->next_req_id(), 10u);  // the stand-in echoed every id in turn
}

TEST(KvClient, Tls13WithClientCertificate) {
  KvStub stub(testing::tls_args());
  ASSERT_NE(stub.port(), 0);
  auto kv = must_connect(testing::role_for(stub.addr(), false, testing::certs_dir()));
  ASSERT_TRUE(kv);
  exercise(*kv);
}

TEST(KvClient, TlsOverIpv6TakesTheHostInsideTheBrackets) {
  // For an address like "[::1]:9000" the name checked against the certificate must be "::1";
  // cutting at the first colon would give "[".
  KvStub stub(testing::tls_args(), "::1");
  ASSERT_NE(stub.port(), 0);
  auto kv = must_connect(testing::role_for(stub.addr(), false, testing::certs_dir()));
  ASSERT_TRUE(kv);
  EXPECT_OK(kv->put(NS_PROGRAM_GRAPHS, as_bytes("k"), as_bytes("v"), {}));
  EXPECT_EQ(text(*kv->get_owned(NS_PROGRAM_GRAPHS, as_bytes("k"))), "v");
}

TEST(KvClient, TlsRefusals) {
  KvStub stub(testing::tls_args());
  ASSERT_NE(stub.port(), 0);
  std::string addr = stub.addr();

  // The service is signed by a CA the role does not trust.
  auto untrusted = connect(testing::role_for(addr, false, testing::other_certs_dir()));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind(), ErrorKind::Other);
  // Only the start is compared, because the rest is OpenSSL's own wording.
  EXPECT_TRUE(untrusted.error().to_string().starts_with("Flush connecting KV TLS: " + addr + ": "))
      << untrusted.error().to_string();

  // No client certificate: TLS 1.3 lets the handshake finish on the client's
  // side; the service's refusal comes in place of the first answer.
  auto role = testing::role_for(addr, false, testing::certs_dir());
  // The key is removed from a copy, which then replaces the role's pointer, so the object that
  // `role_for` supplied stays as it was.
  auto tls = std::make_shared<env::TlsClient>(*role.tls);
  tls->certified_key = nullptr;
  role.tls = tls;
  auto anonymous = connect(role);
  // A connect that has already failed is carried into `put`, so both paths reach the same checks.
  // The `Io` expected below then rejects it, since connect errors are of kind `Other`.
  Result<void> put = anonymous ? (*anonymous)->put(NS_PROGRAM_GRAPHS, as_bytes("k"), as_bytes("v"), {})
                               : std::unexpected(anonymous.error());
  ASSERT_FALSE(put.has_value());
  // The refusal arrives as the service's alert or, when the service has
  // already closed on the unread request, as a reset.
  EXPECT_EQ(put.error().kind(), ErrorKind::Io);
  std::string shown = put.error().to_string();
  EXPECT_TRUE(shown.find("certificate required") != std::string::npos ||
              shown.find("Connection reset by peer") != std::string::npos)
      << shown;
}

TEST(KvClient, ConnectErrors) {
  std::string refused = "127.0.0.1:" + std::to_string(testing::closed_port());
  struct Case {
    const char* name;
    env::RoleConfig role;
    std::string display;  // exact, or the start when it ends in ": "
  };
  // The texts are compared whole, and 111 is Linux's number for a refused connection. The third
  // row uses a refusing address yet expects the TLS message, which shows that the missing material
  // is noticed before anything is dialled.
  const Case cases[] = {
      {"refused plain", testing::role_for(refused, true), "Connecting KV TCP: Connection refused (os error 111)"},
      {"refused TLS", testing::role_for(refused, false, testing::certs_dir()),
       "Connecting KV TLS:TCP " + refused + ": Connection refused (os error 111)"},
      {"secure without TLS material", testing::role_for(refused, false), "TLS config required in secure mode"},
      {"no port in secure mode", testing::role_for("localhost", false, testing::certs_dir()),
       "Extracting KV TLS host: localhost"},
      {"no port in plain mode", testing::role_for("localhost", true), "Connecting KV TCP: invalid socket address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kv = connect(c.role);
    ASSERT_FALSE(kv.has_value());
    EXPECT_EQ(kv.error().kind(), ErrorKind::Other);
    EXPECT_EQ(kv.error().to_string(), c.display);
  }
}

TEST(KvClient, CallFromInsideAVisitorIsRefused) {
  KvStub stub;
  auto kv = must_connect(testing::role_for(stub.addr(), true));
  ASSERT_TRUE(kv);
  ASSERT_OK(kv->put(1, as_bytes("k"), as_bytes("v"), {}));
  // The inner result is kept here and judged after the outer call has returned, since the visitor
  // has no return value to carry it.
  std::optional<Error> inner;
  auto outer = kv->get(1, as_bytes("k"), [&](const ItemView&) {
    // The outer `get` still holds the stream at this point, so this call must fail before it sends
    // a byte.
    auto r = kv->put(1, as_bytes("k"), as_bytes("w"), {});
    if (!r) inner = r.error();
  });
  ASSERT_OK(outer);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->to_string(), "KV client is already in an exchange");
  // The stream was left in step: the client goes on working.
  EXPECT_EQ(text(*kv->get_owned(1, as_bytes("k"))), "v");
}

// Each fault of the stand-in ends in the error the client owes it, within the
// client's time-outs (short here, so a hang shows up as a failed test).
TEST(KvClient, ServiceFaults) {
  struct Case {
    const char* fault;
    bool tls;
    const char* op;  // "put" or "get"
    ErrorKind kind;
    std::string display;  // exact, or the start when it ends in "..."
  };
  // One fault can owe different errors by operation, as with "response-type". The length
  // 4294967280 is 2^32 - 16, so it must not be read as a signed 32-bit number. The
  // "close-mid-frame" rows stop before the byte counts, and expect the same text with and without
  // TLS.
  const Case cases[] = {
      {"req-id", false, "get", ErrorKind::InvalidResponse,
       "Client received an invalid response: Unexpected request ID"},
      {"response-type", false, "put", ErrorKind::InvalidResponse,
       "Client received an invalid response: Failed to parse PutResponse"},
      {"response-type", false, "get", ErrorKind::InvalidResponse,
       "Client received an invalid response: Response type is not GetResponse"},
      {"put-error", false, "put", ErrorKind::PutError, "PutError: storage is read-only"},
      {"zero-length", false, "get", ErrorKind::Flatbuf,
       "Cannot deserialize flatbuffer: buffer of 0 bytes is shorter than a root offset and a table"},
      {"oversized", false, "get", ErrorKind::InvalidResponse,
       "Client received an invalid response: response of 4294967280 bytes is over the limit of 1048576 bytes"},
      {"close-mid-frame", false, "get", ErrorKind::Io, "KV service closed the connection after ..."},
      {"close-mid-frame", true, "get", ErrorKind::Io, "KV service closed the connection after ..."},
      {"stall", false, "put", ErrorKind::Io, "timed out after 300 ms reading from the KV service"},
      {"stall", true, "get", ErrorKind::Io, "timed out after 300 ms reading from the KV service"},
  };
  // These values appear in the texts above: 300 ms in the "stall" rows, and `1 << 20` as the limit
  // of 1048576 bytes. Change both together.
  KvOptions options;
  options.connect_timeout = 300ms;
  options.io_timeout = 300ms;
  options.max_response_len = 1 << 20;
  // The fault is fixed by the stub's arguments and may leave the stream out of step, so each row
  // gets its own stub and client.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + (c.tls ? " over TLS " : " ") + c.op);
    std::vector<std::string> args{"--fault", c.fault};
    if (c.tls) {
      auto t = testing::tls_args();
      args.insert(args.end(), t.begin(), t.end());
    }
    KvStub stub(args);
    ASSERT_NE(stub.port(), 0);
    auto kv = must_connect(testing::role_for(stub.addr(), !c.tls, c.tls ? testing::certs_dir() : ""), options);
    ASSERT_TRUE(kv);
    bool visited = false;
    // `op` is a `const char*`, so it is wrapped to compare characters; a bare `==` would compare
    // pointers.
    Result<void> r = std::string_view(c.op) == "put"
                         ? kv->put(1, as_bytes("k"), as_bytes("v"), {})
                         : kv->get(1, as_bytes("k"), [&](const ItemView&) { visited = true; });
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(visited);
    EXPECT_EQ(r.error().kind(), c.kind);
    std::string shown = r.error().to_string();
    if (c.display.ends_with("...")) {
      // Dropping three characters removes the "..." marker and leaves the prefix to match.
      EXPECT_TRUE(shown.starts_with(c.display.substr(0, c.display.size() - 3))) << shown;
    } else {
      EXPECT_EQ(shown, c.display);
    }
  }
}

TEST(KvClient, EmptyPutErrorMeansSuccess) {
  // This is the fault that fails with `PutError` in `ServiceFaults`; only the text differs, so the
  // empty text alone makes the put succeed.
  KvStub stub({"--fault", "put-error", "--error-text", ""});
  auto kv = must_connect(testing::role_for(stub.addr(), true));
  ASSERT_TRUE(kv);
  EXPECT_OK(kv->put(1, as_bytes("k"), as_bytes("v"), {}));
}

TEST(KvClient, StalledHandshakeEndsWithinTheConnectTimeout) {
  auto args = testing::tls_args();
  args.insert(args.end(), {"--fault", "stall-handshake"});
  KvStub stub(args);
  KvOptions options;
  // `io_timeout` keeps its default of 60 s, so ending after 300 ms shows that the handshake obeys
  // the connect time-out.
  options.connect_timeout = 300ms;
  auto kv = connect(testing::role_for(stub.addr(), false, testing::certs_dir()), options);
  ASSERT_FALSE(kv.has_value());
  EXPECT_EQ(kv.error().to_string(),
            "Flush connecting KV TLS: " + stub.addr() + ": timed out after 300 ms in the TLS handshake");
}

}  // namespace
}  // namespace quon::kv
