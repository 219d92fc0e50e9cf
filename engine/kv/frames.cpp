/*
 * Builds request buffers and checks response buffers before their fields are read. Both builders
 * lay out vectors and inner tables first, then hand the union member to one finishing step, which
 * takes the request id and adds the root. In the other direction, one checker walks from the root
 * through the union member to the item, stops at the first fault and keeps its description.
 * Timestamp values are judged in a separate decoding step, so a buffer can pass verification and
 * still hold a time that is refused.
 */
#include "kv/frames.hpp"

#include <fmt/format.h>

#include "infra/lossy_utf8.hpp"

namespace quon::kv {

namespace {

using flatbuffers::Table;
using flatbuffers::voffset_t;

// The builder moves into the frame first, so the root has to be created on `frame.fbb`, not on the
// moved-from `fbb`. `fetch_add` returns the old value: a counter at 7 gives this request id 7 and
// is left at 8. The cast relies on the values of RequestKind being the union's tags.
RequestFrame finish_request(flatbuffers::FlatBufferBuilder&& fbb, RequestKind kind, flatbuffers::Offset<void> member,
                            std::atomic<uint64_t>& next_id) {
  RequestFrame frame{std::move(fbb), 0};
  frame.req_id = next_id.fetch_add(1);
  auto root = wire::CreateRequest(frame.fbb, frame.req_id, static_cast<wire::RequestUnion>(kind), member);
  frame.fbb.Finish(root);
  return frame;
}

// One step of the verification: the table's or field's name says where the
// buffer went wrong.
struct Checker {
  flatbuffers::Verifier& v;
  std::string fault;

  // Returns false, so a check can record its fault and fail in one expression.
  bool fail(std::string what) {
    fault = std::move(what);
    return false;
  }

  bool table_start(const Table* t, const char* name) {
    if (!t->VerifyTableStart(v))
      return fail(fmt::format("{}: table or vtable out of range, or nesting or table count over the limit", name));
    return true;
  }

  // An absent field passes, because reading it gives the schema's default; a present one must lie
  // inside the buffer.
  template <class T>
  bool scalar(const Table* t, voffset_t field, const char* name) {
    if (!t->VerifyField<T>(v, field, sizeof(T))) return fail(fmt::format("{}: field out of range or misaligned", name));
    return true;
  }

  // An offset field: its offset and, when present, the offset's target.
  bool offset(const Table* t, voffset_t field, bool required, const char* name) {
    // Presence is tested separately because VerifyOffset accepts an absent field.
    if (required && !t->GetOptionalFieldOffset(field)) return fail(fmt::format("{}: missing required field", name));
    if (!t->VerifyOffset(v, field)) return fail(fmt::format("{}: offset out of range", name));
    return true;
  }

  bool byte_vector(const Table* t, voffset_t field, bool required, const char* name) {
    if (!offset(t, field, required, name)) return false;
    // The pointer is null for an absent optional field, which VerifyVector accepts.
    if (!v.VerifyVector(t->GetPointer<const flatbuffers::Vector<uint8_t>*>(field)))
      return fail(fmt::format("{}: vector out of range", name));
    return true;
  }

  bool string(const Table* t, voffset_t field, const char* name) {
    if (!offset(t, field, false, name)) return false;
    auto* s = t->GetPointer<const flatbuffers::String*>(field);
    if (!v.VerifyString(s)) return fail(fmt::format("{}: string out of range or not NUL-terminated", name));
    // The text is scanned only after VerifyString has shown that its bytes lie inside the buffer.
    if (s && !infra::is_valid_utf8(s->string_view())) return fail(fmt::format("{}: string is not valid UTF-8", name));
    return true;
  }

  // Gives back the nesting level taken by table_start. It returns true so that it can close a
  // chain of checks.
  bool end_table() {
    v.EndTable();
    return true;
  }

  bool item(const Table* t) {
    return table_start(t, "Item") && scalar<int64_t>(t, wire::Item::VT_TIMESTAMP, "Item.timestamp") &&
           byte_vector(t, wire::Item::VT_KEY, true, "Item.key") &&
           byte_vector(t, wire::Item::VT_VALUE, true, "Item.value") &&
           byte_vector(t, wire::Item::VT_METADATA, false, "Item.metadata") && end_table();
  }

  bool put_response(const Table* t) {
    return table_start(t, "PutResponse") && string(t, wire::PutResponse::VT_ERR, "PutResponse.err") && end_table();
  }

  bool get_response(const Table* t) {
    if (!table_start(t, "GetResponse") || !offset(t, wire::GetResponse::VT_ITEM, false, "GetResponse.item"))
      return false;
    // Following this pointer relies on the offset check above; null means the response carries no
    // item.
    auto* item_table = t->GetPointer<const Table*>(wire::GetResponse::VT_ITEM);
    if (item_table && !item(item_table)) return false;
    return end_table();
  }

  bool response(const Table* t) {
    using R = wire::Response;
    if (!table_start(t, "Response") || !scalar<uint64_t>(t, R::VT_REQ_ID, "Response.req_id") ||
        !scalar<uint8_t>(t, R::VT_RESPONSE_TYPE, "Response.response_type"))
      return false;
    // An absent tag and a stored 0 both read as 0, so the two are treated alike below.
    uint8_t tag = t->GetField<uint8_t>(R::VT_RESPONSE_TYPE, 0);
    bool has_member = t->GetOptionalFieldOffset(R::VT_RESPONSE) != 0;
    if (tag == 0 && !has_member) return fail("Response.response: missing required field");
    if (tag == 0) return fail("Response.response: inconsistent union: a member without its type");
    if (!has_member) return fail(fmt::format("Response.response: inconsistent union: type {} without its member", tag));
    if (!offset(t, R::VT_RESPONSE, true, "Response.response")) return false;
    auto* member = t->GetPointer<const Table*>(R::VT_RESPONSE);
    // A tag other than these two passes with only the member's offset checked, so its contents
    // must not be read on the strength of this verification.
    if (tag == PUT_RESPONSE && !put_response(member)) return false;
    if (tag == GET_RESPONSE && !get_response(member)) return false;
    return end_table();
  }
};

}  // namespace

RequestFrame build_get(uint8_t ns, Bytes key, std::atomic<uint64_t>& next_id) {
  flatbuffers::FlatBufferBuilder fbb(key.size() + 100);
  // FlatBuffers cannot build a vector while a table is open, so the key is written before the
  // request table starts.
  auto key_vec = fbb.CreateVector(key.data(), key.size());
  auto get = wire::CreateGetRequest(fbb, ns, key_vec);
  return finish_request(std::move(fbb), RequestKind::Get, get.Union(), next_id);
}

// `kind` must be Put or TryPut: any other value would build a PutRequest table and label it with a
// different tag.
RequestFrame build_put(RequestKind kind, uint8_t ns, Bytes key, Bytes value, Bytes metadata,
                       std::atomic<uint64_t>& next_id) {
  flatbuffers::FlatBufferBuilder fbb(key.size() + value.size() + metadata.size() + 1024);
  auto key_vec = fbb.CreateVector(key.data(), key.size());
  auto value_vec = fbb.CreateVector(value.data(), value.size());
  // Stays a null offset when there is no metadata, which makes CreateItem leave the field out.
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> meta_vec;
  if (!metadata.empty()) meta_vec = fbb.CreateVector(metadata.data(), metadata.size());
  auto item = wire::CreateItem(fbb, 0, key_vec, value_vec, meta_vec);
  flatbuffers::Offset<void> member = kind == RequestKind::TryPut ? wire::CreateTryPutRequest(fbb, ns, item).Union()
                                                                 : wire::CreatePutRequest(fbb, ns, item).Union();
  return finish_request(std::move(fbb), kind, member, next_id);
}

infra::Expected<const wire::Response*, std::string> verify_response(Bytes body) {
  // The library's verifier takes at most 2 GiB - 1 bytes.
  if (body.size() >= FLATBUFFERS_MAX_BUFFER_SIZE)
    return std::unexpected(fmt::format("buffer of {} bytes is over the 2 GiB limit", body.size()));
  using flatbuffers::soffset_t;
  using flatbuffers::uoffset_t;
  // Comes before the root offset is read, so that an empty or tiny body is never dereferenced.
  if (body.size() < FLATBUFFERS_MIN_BUFFER_SIZE)
    return std::unexpected(fmt::format("buffer of {} bytes is shorter than a root offset and a table", body.size()));
  flatbuffers::Verifier::Options opts;
  opts.max_depth = 64;
  opts.max_tables = 1'000'000;
  opts.check_alignment = true;
  opts.check_nested_flatbuffers = true;
  flatbuffers::Verifier v(body.data(), body.size(), opts);
  Checker check{v, {}};
  // GetRoot follows the root offset without checking it, so the offset is verified first.
  if (!v.VerifyOffset(0)) return std::unexpected(std::string("root offset out of range"));
  auto* root = flatbuffers::GetRoot<Table>(body.data());
  if (!check.response(root)) return std::unexpected(std::move(check.fault));
  // The result points into `body`, which must outlive it.
  return flatbuffers::GetRoot<wire::Response>(body.data());
}

Result<std::optional<Timestamp>> decode_timestamp(int64_t micros) {
  using namespace std::chrono;
  if (micros == 0) return std::nullopt;
  // Whole days by floor division; the day range of std::chrono::year.
  constexpr int64_t US_PER_DAY = int64_t{86'400} * 1'000'000;
  // Division truncates toward zero, so a negative remainder takes one more day off: -1 gives
  // quotient 0 and remainder -1, hence day -1, while exactly -86,400,000,000 has remainder 0 and
  // stays day -1.
  int64_t day = micros / US_PER_DAY - (micros % US_PER_DAY < 0 ? 1 : 0);
  static const int64_t MIN_DAY = sys_days(year::min() / January / 1).time_since_epoch().count();
  static const int64_t MAX_DAY = sys_days(year::max() / December / 31).time_since_epoch().count();
  if (day < MIN_DAY || day > MAX_DAY)
    return std::unexpected(
        Error::invalid_response(fmt::format("invalid timestamp micros on flatbuf wire: {}", micros)));
  return Timestamp(microseconds(micros));
}

}  // namespace quon::kv
