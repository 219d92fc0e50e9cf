// The frames of the KV service (schema in kv.fbs).
//
// A frame is a 4-byte little-endian length N and N bytes of one finished
// FlatBuffers buffer with no file identifier: a `Request` root from client to
// server, a `Response` root back. Exactly one response answers each request,
// in order.
//
//   flatbuffers::FlatBufferBuilder fbb = build_put(RequestKind::Put, 1, key, value, {}, next_id);
//   auto resp = verify_response(body);   // the only way to read a response
//
// `verify_response` applies the library verifier's checks (nesting depth 64,
// at most 1,000,000 tables, offsets and vtables inside the buffer, strings
// NUL-terminated) and adds the two it lacks: every string is valid UTF-8, and
// a union's tag and member agree (a tag without its member, or a member
// without its tag, is refused; both absent is a missing required field).
// Union members are verified as `PutResponse` (tag 1) or `GetResponse` (tag
// 2); any other tag is accepted without looking at its member.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <flatbuffers/flatbuffers.h>

#include "infra/result.hpp"
#include "kv/kv_generated.h"
#include "kv/provider/error.hpp"
#include "kv/provider/kv_provider.hpp"

namespace quon::kv {

// Request kinds, as the tags of the request union.
enum class RequestKind : uint8_t { Put = 1, Get = 2, TryPut = 3 };

// Response union tags.
inline constexpr uint8_t PUT_RESPONSE = 1;
inline constexpr uint8_t GET_RESPONSE = 2;

// A built request: the finished buffer (the frame body) and its request id.
struct RequestFrame {
  flatbuffers::FlatBufferBuilder fbb;
  uint64_t req_id = 0;

  Bytes body() const { return {fbb.GetBufferPointer(), fbb.GetSize()}; }
};

// A read: `GetRequest` with the namespace and key. The request id is taken
// from `next_id` (and the counter incremented) just before the `Request`
// table is built.
RequestFrame build_get(uint8_t ns, Bytes key, std::atomic<uint64_t>& next_id);

// A put (`PutRequest`) or conditional put (`TryPutRequest`): an `Item` with
// the key and the value (an empty value is an empty vector, never absent),
// the metadata only when it is non-empty, and no timestamp.
RequestFrame build_put(RequestKind kind, uint8_t ns, Bytes key, Bytes value, Bytes metadata,
                       std::atomic<uint64_t>& next_id);

// The verified root of a response body, or the fault's description.
infra::Expected<const wire::Response*, std::string> verify_response(Bytes body);

// The `timestamp` of an item: 0 is none; otherwise microseconds since the
// epoch, split by floor division (so -1 is 1969-12-31 23:59:59.999999). A day
// outside the calendar's years (-32767 to 32767) is an `InvalidResponse`
// "invalid timestamp micros on flatbuf wire: <t>".
Result<std::optional<Timestamp>> decode_timestamp(int64_t micros);

// The bytes of a vector field; an absent vector is empty.
inline Bytes bytes_of(const flatbuffers::Vector<uint8_t>* v) { return v ? Bytes(v->data(), v->size()) : Bytes(); }

}  // namespace quon::kv
