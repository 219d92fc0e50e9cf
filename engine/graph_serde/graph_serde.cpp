/*
 * Builds the errors that the templates in the header return, and writes filesystem paths through
 * the session's string table.
 */
#include "graph_serde/graph_serde.hpp"

#include <fmt/format.h>

namespace quon::graph_serde {

namespace detail {

Error bad_ref_mark(uint8_t mark) {
  return Error::other(fmt::format("Deserialize struct ref: unexpected mark: {}", mark));
}
Error bad_enum_mark(uint8_t mark) { return Error::other(fmt::format("Deserialize enum: unexpected mark: {}", mark)); }
// Ordinals count from zero, so with len=3 the valid ids are 0 to 2 and id=3 ends up here.
Error missing_ref(std::string_view name, uint64_t ordinal, uint64_t len) {
  return Error::other(fmt::format("Cache {} id={} not found, len={} ", name, ordinal, len));
}
// `write_ref` returns this before it writes a mark or takes an ordinal.
Error null_ref(std::string_view name) {
  return Error::other(fmt::format("Cannot serialize a null {} reference", name));
}
Error spent_session() { return Error::other("Graph stream session cannot be used after an earlier error"); }
Error duration_overflow() { return Error::other("Duration out of range"); }
Error negative_duration() { return Error::other("Cannot serialize a negative duration"); }
Error datetime_out_of_range() { return Error::other("Date-time out of range for nanoseconds since the epoch"); }

}  // namespace detail

Result<void> GraphSerde<std::filesystem::path>::serialize(const std::filesystem::path& v, SerializeSession& s,
                                                          Sink& out) {
  const std::string& native = v.native();
  // Taken from the path's own bytes before any conversion, so both branches below pass the same
  // id.
  const TextId id{native.data(), native.size()};
  if (infra::is_valid_utf8(native)) return s.write_str_as(out, id, native);
  // Lossy: the bytes 61 FF read back as "a" plus U+FFFD, a different path.
  return s.write_str_as(out, id, infra::from_utf8_lossy(native));
}

}  // namespace quon::graph_serde
