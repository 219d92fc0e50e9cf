/*
 * Feeds description pieces to the BLAKE3 hasher and, if one is kept, to the transcript, through
 * three primitive writes on which the rest builds.
 */
#include "graph_serde/type_hash.hpp"

#include <fmt/format.h>

namespace quon::graph_serde {

void TypeHasher::write_bytes(std::span<const uint8_t> bytes) {
  hasher_.update(bytes);
  if (transcript_) transcript_->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void TypeHasher::write_str(std::string_view text) {
  hasher_.update(text);
  if (transcript_) transcript_->append(text);
}

void TypeHasher::write_usize(uint64_t n) {
  hasher_.update(&n, sizeof n);
  if (transcript_) fmt::format_to(std::back_inserter(*transcript_), "#{}", n);
}

bool TypeHasher::enter(TypeId type) {
  // `register_.size()` is taken before the insertion, so the first type gets 0 and the next 1; a
  // known type keeps its ordinal.
  auto [it, inserted] = register_.try_emplace(type, register_.size());
  if (inserted) return true;
  write_str("reused(");
  write_usize(it->second);
  write_str(")");
  return false;
}

TypeHasher::RecordDescriber TypeHasher::record(std::string_view name) {
  write_str("struct ");
  write_str(name);
  write_str("(");
  return RecordDescriber(*this);
}

void TypeHasher::write_enum(std::string_view name, std::span<const std::string_view> alternatives) {
  write_str("enum ");
  write_str(name);
  write_str("(");
  for (size_t i = 0; i < alternatives.size(); ++i) {
    write_str(alternatives[i]);
    write_str("=");
    // Decimal text, not `write_usize`: the second alternative feeds "=1()", with no "#" in the
    // transcript.
    write_str(fmt::format("{}", i));
    write_str("()");
  }
  write_str(")");
}

}  // namespace quon::graph_serde
