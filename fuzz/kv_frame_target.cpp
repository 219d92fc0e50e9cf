// KV frames: a response body from the KV service, verified and then read as
// the client reads it (put errors, items with key, value, metadata and
// timestamp).
#include <string>
#include <vector>

#include "driver.hpp"
#include "kv/frames.hpp"

namespace quon::fuzz {
namespace {

namespace wire = kv::wire;

// Copies the bytes out, because the buffer belongs to the builder and goes away with it. The
// builder must have been finished before this call.
std::string finished(flatbuffers::FlatBufferBuilder& fbb) {
  return to_seed(std::span<const uint8_t>(fbb.GetBufferPointer(), fbb.GetSize()));
}

// The inner table is created before the response that refers to it, since FlatBuffers does not
// allow tables to be built inside one another. A null err leaves the field out, which is the case
// run checks for before it reads the text.
std::string put_response(uint64_t req_id, const char* err) {
  flatbuffers::FlatBufferBuilder fbb;
  auto put = wire::CreatePutResponseDirect(fbb, err);
  fbb.Finish(wire::CreateResponse(fbb, req_id, wire::ResponseUnion::PutResponse, put.Union()));
  return finished(fbb);
}

std::string get_response(uint64_t req_id, bool with_item, int64_t timestamp) {
  flatbuffers::FlatBufferBuilder fbb;
  // An offset of 0 means the response carries no item, so this seed takes the null branch in run.
  flatbuffers::Offset<wire::Item> item = 0;
  if (with_item) {
    const std::vector<uint8_t> key = {1, 2, 3}, value = {'v', 'a', 'l'}, meta = {'m'};
    item = wire::CreateItemDirect(fbb, timestamp, &key, &value, &meta);
  }
  auto get = wire::CreateGetResponse(fbb, item);
  fbb.Finish(wire::CreateResponse(fbb, req_id, wire::ResponseUnion::GetResponse, get.Union()));
  return finished(fbb);
}

std::vector<std::string> seeds() {
  return {put_response(0, nullptr), put_response(7, "disk full"), get_response(1, false, 0), get_response(2, true, 0),
          get_response(3, true, 1'700'000'000'000'000)};
}

// Verification comes first because the accessors follow offsets stored in the input without
// checking them. A response holds one union member, so at most one of the two branches below is
// taken.
void run(Input in) {
  auto resp = kv::verify_response(in);
  if (!resp) return;
  (void)(*resp)->req_id();
  if (auto* put = (*resp)->response_as_PutResponse()) {
    if (put->err()) (void)put->err()->str();
  }
  if (auto* get = (*resp)->response_as_GetResponse()) {
    if (const wire::Item* item = get->item()) {
      const auto key = kv::bytes_of(item->key());
      const auto value = kv::bytes_of(item->value());
      const auto meta = kv::bytes_of(item->metadata());
      // Every byte of what the verifier let through is readable.
      unsigned sum = 0;
      for (auto b : {key, value, meta})
        for (uint8_t x : b) sum += x;
      (void)sum;
      (void)kv::decode_timestamp(item->timestamp());
    }
  }
}

const Register reg({"kv_frame", seeds, run});

}  // namespace
}  // namespace quon::fuzz
