/*
 * Checks the request builders, the response verifier, timestamp decoding and the address helpers
 * of the stream code. Request tests build a frame and read it back through the generated
 * accessors, dropping to the raw table where presence matters. Response tests go the other way: a
 * shape describes which parts exist, a low-level builder turns it into bytes, and the verifier
 * must accept them or name the exact fault. The address tests are tables of inputs with their
 * expected host, port or refusal.
 */
#include "kv/frames.hpp"

#include <gtest/gtest.h>

#include "infra/testing/assert_ok.hpp"
#include "kv/stream.hpp"

namespace quon::kv {
namespace {

using flatbuffers::FlatBufferBuilder;

// A view, not a copy: the text must outlive the result, as the string literals used here do.
Bytes bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The generated accessors return the default for an absent field, so a test of whether a field was
// written has to ask the raw table.
const flatbuffers::Table& as_table(const void* p) { return *static_cast<const flatbuffers::Table*>(p); }

TEST(KvFrames, RequestIdsStartAtZeroAndZeroIsLeftOut) {
  std::atomic<uint64_t> next{0};
  RequestFrame first = build_get(1, bytes("job"), next);
  RequestFrame second = build_get(1, bytes("job"), next);
  EXPECT_EQ(first.req_id, 0u);
  EXPECT_EQ(second.req_id, 1u);
  EXPECT_EQ(next.load(), 2u);

  auto* r0 = flatbuffers::GetRoot<wire::Request>(first.fbb.GetBufferPointer());
  // Id 0 equals the field's default, so the builder stores nothing and a reader still gets 0.
  EXPECT_FALSE(as_table(r0).CheckField(wire::Request::VT_REQ_ID));
  EXPECT_EQ(r0->request_type(), wire::RequestUnion::GetRequest);
  auto* r1 = flatbuffers::GetRoot<wire::Request>(second.fbb.GetBufferPointer());
  EXPECT_EQ(r1->req_id(), 1u);
  EXPECT_EQ(r1->request_as_GetRequest()->namespace_(), 1);
  auto key = bytes_of(r1->request_as_GetRequest()->key());
  EXPECT_EQ(std::string(key.begin(), key.end()), "job");

  // The null argument means that no file identifier is expected.
  flatbuffers::Verifier v(first.fbb.GetBufferPointer(), first.fbb.GetSize());
  EXPECT_TRUE(v.VerifyBuffer<wire::Request>(nullptr));
}

TEST(KvFrames, PutItemsKeepEmptyValuesAndDropEmptyMetadata) {
  // Starting at 7 makes the stored id differ from the default: the put takes 7 and the conditional
  // put 8.
  std::atomic<uint64_t> next{7};
  RequestFrame put = build_put(RequestKind::Put, 2, bytes("k"), bytes(""), bytes(""), next);
  RequestFrame try_put = build_put(RequestKind::TryPut, 1, bytes("k"), bytes("v"), bytes("meta"), next);

  auto* p = flatbuffers::GetRoot<wire::Request>(put.fbb.GetBufferPointer());
  ASSERT_EQ(p->request_type(), wire::RequestUnion::PutRequest);
  EXPECT_EQ(p->req_id(), 7u);
  auto* item = p->request_as_PutRequest()->item();
  EXPECT_EQ(p->request_as_PutRequest()->namespace_(), 2);
  ASSERT_NE(item->value(), nullptr);  // an empty value is an empty vector
  EXPECT_EQ(item->value()->size(), 0u);
  EXPECT_FALSE(as_table(item).CheckField(wire::Item::VT_METADATA));
  // The builder passes timestamp 0, the default, so the field is not stored.
  EXPECT_FALSE(as_table(item).CheckField(wire::Item::VT_TIMESTAMP));

  auto* t = flatbuffers::GetRoot<wire::Request>(try_put.fbb.GetBufferPointer());
  ASSERT_EQ(t->request_type(), wire::RequestUnion::TryPutRequest);
  auto meta = bytes_of(t->request_as_TryPutRequest()->item()->metadata());
  EXPECT_EQ(std::string(meta.begin(), meta.end()), "meta");
}

// Response buffers made with the builder's low-level calls, so that they can
// break the schema's rules.
struct Shape {
  // Stored as 5 when set; left out, it reads as 0.
  bool req_id = true;
  int tag = 2;           // -1: no tag field
  bool member = true;    // the union's table present
  bool item = true;      // GetResponse.item
  bool item_key = true;  // Item.key
  std::string err = "";  // PutResponse.err, when tag 1
  // Separate from `err`, so that an absent text and an empty one can both be described.
  bool with_err = false;
};

// Works from the inside out, since FlatBuffers allows no string, vector or table to be started
// while another table is open: item contents, item, union member, root. The default shape gives a
// valid GetResponse with an item. Any tag other than 1 gets a GetResponse table as its member,
// including tag 3 and a missing tag.
std::vector<uint8_t> build_response(const Shape& s) {
  FlatBufferBuilder fbb;
  flatbuffers::Offset<void> member;
  if (s.member) {
    if (s.tag == 1) {
      flatbuffers::Offset<flatbuffers::String> err;
      if (s.with_err) err = fbb.CreateString(s.err);
      auto start = fbb.StartTable();
      if (s.with_err) fbb.AddOffset(wire::PutResponse::VT_ERR, err);
      member = flatbuffers::Offset<void>(fbb.EndTable(start));
    } else {
      flatbuffers::Offset<wire::Item> item;
      if (s.item) {
        auto key = fbb.CreateVector(std::vector<uint8_t>{1, 2});
        auto value = fbb.CreateVector(std::vector<uint8_t>{3});
        auto start = fbb.StartTable();
        // EndTable does not enforce required fields as the generated builders do, so an item
        // without its key can be finished here.
        if (s.item_key) fbb.AddOffset(wire::Item::VT_KEY, key);
        fbb.AddOffset(wire::Item::VT_VALUE, value);
        fbb.AddElement<int64_t>(wire::Item::VT_TIMESTAMP, 1'000'000, 0);
        item = flatbuffers::Offset<wire::Item>(fbb.EndTable(start));
      }
      auto start = fbb.StartTable();
      if (s.item) fbb.AddOffset(wire::GetResponse::VT_ITEM, item);
      member = flatbuffers::Offset<void>(fbb.EndTable(start));
    }
  }
  auto start = fbb.StartTable();
  if (s.req_id) fbb.AddElement<uint64_t>(wire::Response::VT_REQ_ID, 5, 0);
  // A tag of 0 equals the default passed as the last argument, so nothing is stored and the buffer
  // matches the one for -1.
  if (s.tag >= 0) fbb.AddElement<uint8_t>(wire::Response::VT_RESPONSE_TYPE, static_cast<uint8_t>(s.tag), 0);
  if (s.member) fbb.AddOffset(wire::Response::VT_RESPONSE, member);
  fbb.Finish(flatbuffers::Offset<wire::Response>(fbb.EndTable(start)));
  // Copied out because the builder, and its buffer with it, is destroyed on return.
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

TEST(KvFrames, VerifyResponse) {
  struct Case {
    const char* name;
    Shape shape;
    const char* fault;  // nullptr: accepted
  };
  // Fields not named in a case keep the defaults of Shape, so each case departs from a valid get
  // response only where it says. In the text that is not UTF-8, 0xC3 opens a two-byte sequence but
  // 0x28 is no continuation byte.
  const Case cases[] = {
      {"get with item", {}, nullptr},
      {"get without item", {.item = false}, nullptr},
      {"put", {.tag = 1}, nullptr},
      {"put with error text", {.tag = 1, .err = "disk full", .with_err = true}, nullptr},
      {"unknown member type is not looked at", {.tag = 3}, nullptr},
      {"no request id reads as 0", {.req_id = false}, nullptr},
      {"tag without member",
       {.tag = 2, .member = false},
       "Response.response: inconsistent union: type 2 without its member"},
      {"member without tag", {.tag = -1}, "Response.response: inconsistent union: a member without its type"},
      {"member with tag 0", {.tag = 0}, "Response.response: inconsistent union: a member without its type"},
      {"neither", {.tag = -1, .member = false}, "Response.response: missing required field"},
      {"item without key", {.item_key = false}, "Item.key: missing required field"},
      {"error text not UTF-8",
       {.tag = 1, .err = "bad \xC3\x28 text", .with_err = true},
       "PutResponse.err: string is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buf = build_response(c.shape);
    auto r = verify_response(buf);
    if (!c.fault) {
      ASSERT_OK(r);
      // The response points into `buf`, which lives until the end of this iteration.
      EXPECT_EQ((*r)->req_id(), c.shape.req_id ? 5u : 0u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.fault);
    }
  }
}

TEST(KvFrames, VerifyRejectsShortAndDamagedBuffers) {
  EXPECT_EQ(verify_response({}).error(), "buffer of 0 bytes is shorter than a root offset and a table");

  auto good = build_response({});
  // Cut short: offsets now point past the end.
  std::vector<uint8_t> cut(good.begin(), good.begin() + good.size() / 2);
  // The message is not compared, since which check fails first depends on how the builder laid out
  // the buffer.
  EXPECT_FALSE(verify_response(cut).has_value());
  // A root offset pointing outside the buffer.
  auto wild = good;
  // The root offset is the first four bytes, little-endian. Setting the lowest to 0xF0 and the
  // highest to 0x7F makes it about two billion, far past the end.
  wild[0] = 0xF0;
  wild[3] = 0x7F;
  EXPECT_EQ(verify_response(wild).error(), "root offset out of range");
  // Every single-byte corruption is either caught or yields a table whose
  // fields all lie inside the buffer (checked under AddressSanitizer).
  for (size_t i = 0; i < good.size(); ++i) {
    auto bad = good;
    // XOR with a nonzero mask changes the byte whatever its value, so no round tests the undamaged
    // buffer.
    bad[i] ^= 0xA5;
    auto r = verify_response(bad);
    // Damage can also turn the tag into an unknown one, which is accepted with its member
    // unchecked; the type test keeps such members from being read.
    if (r && (*r)->response_type() == wire::ResponseUnion::GetResponse && (*r)->response_as_GetResponse()->item()) {
      auto* item = (*r)->response_as_GetResponse()->item();
      // Volatile, so that the compiler cannot drop the reads this loop exists to make.
      volatile uint8_t sink = 0;
      for (uint8_t b : bytes_of(item->key())) sink = sink + b;
      for (uint8_t b : bytes_of(item->value())) sink = sink + b;
      (void)sink;
    }
  }
}

TEST(KvFrames, TimestampDecoding) {
  using namespace std::chrono;
  // The outer dereference opens the Result and a second one the optional, so a time needs two.
  EXPECT_EQ(*decode_timestamp(0), std::nullopt);
  EXPECT_EQ(**decode_timestamp(1'000'000), sys_days(1970y / January / 1) + 1s);
  EXPECT_EQ(**decode_timestamp(-1), sys_days(1970y / January / 1) - 1us);
  EXPECT_EQ(**decode_timestamp(-1), sys_days(1969y / December / 31) + 23h + 59min + 59s + 999'999us);
  // About 106.8 million days after the epoch, while year 32767 ends after about 11.2 million.
  auto far = decode_timestamp(INT64_MAX);
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().to_string(),
            "Client received an invalid response: invalid timestamp micros on flatbuf wire: 9223372036854775807");
  EXPECT_FALSE(decode_timestamp(INT64_MIN).has_value());
}

TEST(KvAddress, HostsAndPorts) {
  struct Case {
    const char* addr;
    std::optional<std::string_view> tls;  // the TLS server name
    const char* host;                     // the TCP host, nullptr: not an address
    uint16_t port;
  };
  // The two helpers are expected to disagree on some inputs: "kv:port" and "kv:70000" have a
  // usable TLS name but no valid port, 70000 being over the 65535 that 16 bits hold. Without any
  // colon, "kv.internal" gives neither.
  const Case cases[] = {
      {"kv.internal:9000", "kv.internal", "kv.internal", 9000},
      {"127.0.0.1:1", "127.0.0.1", "127.0.0.1", 1},
      {"[::1]:9000", "::1", "::1", 9000},  // inside the brackets, not up to the first ":"
      {"[fe80::1%eth0]:9", "fe80::1%eth0", "fe80::1%eth0", 9},
      {"kv.internal", std::nullopt, nullptr, 0},
      {"kv:port", "kv", nullptr, 0},
      {"kv:70000", "kv", nullptr, 0},
      {"[::1]", "::1", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(tls_host(c.addr), c.tls);
    auto hp = split_host_port(c.addr);
    if (c.host) {
      ASSERT_OK(hp);
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    } else {
      EXPECT_FALSE(hp.has_value());
    }
  }
}

TEST(KvAddress, ServerNames) {
  for (const char* ok : {"localhost", "kv.example.com", "kv.example.com.", "a_b-c.d", "10.0.0.1", "::1"})
    EXPECT_TRUE(check_server_name(ok).has_value()) << ok;
  // One character over the 63 that DNS allows in a label.
  std::string long_label(64, 'a');
  for (std::string bad : {std::string(""), std::string("kv host"), std::string("-kv"), std::string("kv..x"), long_label,
                          std::string("k\xC3\xA9")})
    EXPECT_EQ(check_server_name(bad).error().message(), "invalid dns name") << bad;
}

}  // namespace
}  // namespace quon::kv
