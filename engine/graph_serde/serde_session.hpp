// The writer and reader state of the graph stream.
//
// The stream writes every shared record once, in full, where it is first met,
// and by ordinal afterwards; it writes every string once and by index
// afterwards. A `SerializeSession` remembers which records and strings it has
// written; the `DeserializeSession` that reads its output rebuilds the same
// numbering, placing every record and string text in its arena.
//
// Sessions are long-lived: one serialize session may write several payloads in
// turn (a worker's whole graph, then its deltas), and a later payload may refer
// to records and strings of an earlier one. The deserialize session must read
// those payloads in the order they were written.
//
// Record types are told apart by `type_id<T>()`, a process-wide unique address.
// Strings are told apart by identity, the pair (address of the first byte,
// length): a text must keep its storage, unchanged, for as long as the session
// that wrote it may refer back to it. Interned arena strings do.
//
// After any failure a session's tables no longer agree with the other side's:
// `mark_spent` records that, and the top-level `serialize`/`deserialize` calls
// (graph_serde.hpp) refuse a spent session. Single-threaded.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph_serde/id_table.hpp"
#include "graph_serde/stream_io.hpp"
#include "infra/stable_alloc.hpp"

namespace quon::graph_serde {

// A process-wide identity of a C++ type.
using TypeId = const void*;
namespace detail {
template <class T>
inline constexpr char type_tag = 0;
}
template <class T>
constexpr TypeId type_id() {
  return &detail::type_tag<T>;
}

namespace detail {
// A small direct-mapped memo from record type to its table in a session, in
// front of the session's list of types: references look their type's table up
// once per record, and the list is searched only on a miss. A moved-from memo
// is empty (its tables went with the session that took them).
template <class Table>
class TypeMemo {
 public:
  TypeMemo() = default;
  TypeMemo(const TypeMemo&) = delete;
  TypeMemo& operator=(const TypeMemo&) = delete;
  TypeMemo(TypeMemo&& o) noexcept : slots_(o.slots_) { o.clear(); }
  TypeMemo& operator=(TypeMemo&& o) noexcept {
    if (this != &o) {
      slots_ = o.slots_;
      o.clear();
    }
    return *this;
  }

  Table* find(TypeId type) const {
    const Slot& s = slots_[slot_of(type)];
    return s.type == type ? s.table : nullptr;
  }
  void remember(TypeId type, Table* table) { slots_[slot_of(type)] = Slot{type, table}; }
  void forget(TypeId type) {
    Slot& s = slots_[slot_of(type)];
    if (s.type == type) s = Slot{};
  }

 private:
  struct Slot {
    TypeId type = nullptr;
    Table* table = nullptr;
  };
  static constexpr unsigned SLOT_BITS = 4;
  static size_t slot_of(TypeId type) {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(type) * 0x9E3779B97F4A7C15ULL) >> (64 - SLOT_BITS));
  }
  void clear() { slots_ = {}; }

  std::array<Slot, size_t{1} << SLOT_BITS> slots_{};
};
}  // namespace detail

// The ordinals of the records of one type written by a serialize session.
class ObjCache {
 public:
  // The ordinal of a record written before.
  std::optional<uint64_t> get(const void* record) const { return ids_.get(record); }
  // Gives the record the next ordinal (0, 1, 2 ... per type) and returns it.
  uint64_t insert_next(const void* record) {
    const uint64_t n = ids_.size();
    ids_.insert_new(record, n);
    return n;
  }
  uint64_t len() const { return ids_.size(); }
  // Room for `n` records in all, so that writing that many never regrows.
  void reserve(uint64_t n) { ids_.reserve(n); }

 private:
  IdTable<const void*> ids_;
};

class SerializeSession {
 public:
  SerializeSession() = default;
  SerializeSession(const SerializeSession&) = delete;
  SerializeSession& operator=(const SerializeSession&) = delete;
  SerializeSession(SerializeSession&&) = default;
  SerializeSession& operator=(SerializeSession&&) = default;

  Result<void> write_byte(Sink& out, uint8_t v) { return out.write_u8(v); }
  // The bytes as they are, without a length.
  Result<void> write_bytes(Sink& out, std::span<const uint8_t> bytes) { return out.write(bytes); }
  Result<void> write_u32(Sink& out, uint32_t v) { return out.write_u32(v); }
  Result<void> write_usize(Sink& out, uint64_t v) { return out.write_u64(v); }
  // A string: mark 2, its length and bytes the first time its identity is met;
  // mark 1 and its index afterwards.
  Result<void> write_str(Sink& out, std::string_view text);
  // As write_str, with the bytes of `written` standing for the text whose
  // identity is `id` (a path whose bytes were made valid UTF-8).
  Result<void> write_str_as(Sink& out, TextId id, std::string_view written);

  // The cache of record type `type`, created empty on first use.
  ObjCache& get_cache(TypeId type) {
    if (ObjCache* c = memo_.find(type)) return *c;
    return find_or_add_cache(type);
  }

  // Number of strings in the string table.
  uint64_t string_count() const { return strings_.size(); }

  bool spent() const { return spent_; }
  void mark_spent() { spent_ = true; }

 private:
  struct TypeCache {
    TypeId type;
    std::unique_ptr<ObjCache> cache;
  };
  ObjCache& find_or_add_cache(TypeId type);

  std::vector<TypeCache> caches_;
  detail::TypeMemo<ObjCache> memo_;
  IdTable<TextId> strings_;
  bool spent_ = false;
};

class DeserializeSession {
 public:
  // The records of one type read so far, in stream order.
  struct ObjTable {
    std::vector<void*> records;
    // Runs one record's destructor; null for trivially destructible types.
    void (*destroy)(void*) = nullptr;
  };

  // A session whose records and string texts go into `arena`.
  explicit DeserializeSession(infra::StableAllocHandle arena) : arena_(std::move(arena)) {}
  DeserializeSession(const DeserializeSession&) = delete;
  DeserializeSession& operator=(const DeserializeSession&) = delete;
  DeserializeSession(DeserializeSession&&) = default;
  DeserializeSession& operator=(DeserializeSession&&) = default;

  infra::StableAlloc& arena() const { return *arena_; }
  const infra::StableAllocHandle& arena_handle() const { return arena_; }

  Result<uint8_t> read_byte(Source& in) { return in.read_u8(); }
  Result<uint32_t> read_u32(Source& in) { return in.read_u32(); }
  Result<uint64_t> read_usize(Source& in) { return in.read_u64(); }
  Result<void> read_exact(Source& in, std::span<uint8_t> out) { return in.read_exact(out); }
  // A string in string-table form; the text lives in the arena.
  Result<std::string_view> read_str(Source& in);

  // The object table of record type `type`, created empty (and `name` entered
  // in the type register) on first use.
  ObjTable& get_cache(TypeId type, std::string_view name, void (*destroy)(void*) = nullptr) {
    if (ObjTable* t = memo_.find(type)) return *t;
    return find_or_add_table(type, name, destroy);
  }

  // "Name=count" for each registered type in the order first asked for, then
  // "strings=N", joined by ", ".
  std::string cache_summary() const;

  // Discards the object table of `type`, running the destructor of each of its
  // records in table order; their memory stays in the arena. Ordinals written
  // earlier no longer resolve: only for a session that is being discarded.
  void drop_cached(TypeId type);

  uint64_t string_count() const { return strings_.size(); }

  bool spent() const { return spent_; }
  void mark_spent() { spent_ = true; }

 private:
  struct TypeEntry {
    TypeId type;
    std::string name;
    std::unique_ptr<ObjTable> table;  // null once dropped
  };

  ObjTable& find_or_add_table(TypeId type, std::string_view name, void (*destroy)(void*));

  infra::StableAllocHandle arena_;
  std::vector<std::string_view> strings_;
  std::vector<TypeEntry> types_;     // the type register, in order first asked for
  detail::TypeMemo<ObjTable> memo_;  // tables of types_, never a dropped one
  bool spent_ = false;
};

// Upper bound on what a reader reserves ahead of the elements it has actually
// read, so that a forged count cannot claim gigabytes: collections reserve at
// most this many bytes up front and grow from there.
inline constexpr uint64_t MAX_RESERVE_BYTES = uint64_t{1} << 24;
// Counts and string lengths at or above this are refused outright.
inline constexpr uint64_t MAX_STREAM_COUNT = uint64_t{1} << 48;

// How many elements of `elem_size` bytes to reserve for a stored count.
inline uint64_t reserve_bound(uint64_t count, size_t elem_size) {
  const uint64_t cap = MAX_RESERVE_BYTES / (elem_size == 0 ? 1 : elem_size);
  return count < cap ? count : cap;
}

// Checks a stored count or length: error of kind other when absurd.
Error count_too_large(uint64_t count);
inline Result<uint64_t> check_count(uint64_t count) {
  if (count >= MAX_STREAM_COUNT) [[unlikely]]
    return std::unexpected(count_too_large(count));
  return count;
}

// Records nest in the stream as deeply as references first meet them, and
// reading recurses as deeply. Before each nested record the reader checks that
// the calling thread keeps this much stack, so that a forged stream of endless
// nesting fails with an error instead of overflowing the stack.
inline constexpr size_t MIN_STACK_RESERVE = size_t{256} << 10;
// The error when less than MIN_STACK_RESERVE of the thread's stack is left.
Result<void> check_stack_depth();

}  // namespace quon::graph_serde
