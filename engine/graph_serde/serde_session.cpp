/*
 * Holds the slower paths of the writer and reader sessions: strings passing through the string
 * table, a record type's table being found or created when the memo misses, and the stack check
 * for nested records. Both sides number strings in order of first appearance, so an index written
 * by one is a position in the other's list, provided payloads are read in writing order.
 */
#include "graph_serde/serde_session.hpp"

#include "infra/lossy_utf8.hpp"

#include <cstdio>

#include <pthread.h>

#include <fmt/format.h>

namespace quon::graph_serde {

namespace {

// Where the first invalid UTF-8 sequence of `bytes` starts and how long it is
// (0 when the input ends inside it), or none for valid text.
std::string describe(const infra::Utf8Fault& f) {
  if (f.error_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", f.valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", f.error_len, f.valid_up_to);
}

// Strings longer than this are read in pieces into ordinary memory first, so
// that arena room is only taken for bytes that actually arrived.
constexpr uint64_t DIRECT_STRING_LIMIT = uint64_t{1} << 20;

}  // namespace

Error count_too_large(uint64_t count) { return Error::other(fmt::format("Stream count too large: {}", count)); }

namespace {
// The lowest usable address of the calling thread's stack (0 when unknown).
uintptr_t stack_floor() {
  // Looked up once per thread and then reused. A failed lookup is kept as 0, which turns the depth
  // check off for that thread.
  thread_local uintptr_t floor = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
    void* addr = nullptr;
    size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    return rc == 0 ? reinterpret_cast<uintptr_t>(addr) : uintptr_t{0};
  }();
  return floor;
}
}  // namespace

Result<void> check_stack_depth() {
  const uintptr_t floor = stack_floor();
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // Requiring here > floor keeps the unsigned subtraction from wrapping. With 200 KiB left the
  // call fails; with 256 KiB it passes.
  if (floor != 0 && here > floor && here - floor < MIN_STACK_RESERVE) {
    return std::unexpected(Error::other("Graph stream records nest too deeply"));
  }
  return {};
}

Result<void> SerializeSession::write_str(Sink& out, std::string_view text) {
  return write_str_as(out, TextId{text.data(), text.size()}, text);
}

Result<void> SerializeSession::write_str_as(Sink& out, TextId id, std::string_view written) {
  if (auto index = strings_.get(id)) {
    QUON_TRY(out.write_u8(1));
    return out.write_u64(*index);
  }
  // size() is read before the insertion, so the first string gets 0 and the next 1. The entry
  // precedes the output, so a failed write leaves an index the reader never learned.
  strings_.insert_new(id, strings_.size());
  QUON_TRY(out.write_u8(2));
  QUON_TRY(out.write_u64(written.size()));
  return out.write(written.data(), written.size());
}

ObjCache& SerializeSession::find_or_add_cache(TypeId type) {
  for (TypeCache& c : caches_) {
    if (c.type != type) continue;
    memo_.remember(type, c.cache.get());
    return *c.cache;
  }
  // The cache sits behind a unique_ptr so that its address, which the memo and callers hold,
  // survives regrowth of caches_.
  caches_.push_back(TypeCache{type, std::make_unique<ObjCache>()});
  memo_.remember(type, caches_.back().cache.get());
  return *caches_.back().cache;
}

Result<std::string_view> DeserializeSession::read_str(Source& in) {
  const auto mark = QUON_TRY(in.read_u8());
  // Both forms carry a u64 here: an index after mark 1, a byte length after mark 2.
  const auto n = QUON_TRY(in.read_u64());
  if (mark == 1) {
    if (n < strings_.size()) return strings_[n];
    return std::unexpected(
        Error::other(fmt::format("Cannot deserialize str from cache, id={} len={}", n, strings_.size())));
  }
  if (mark != 2) return std::unexpected(Error::other(fmt::format("Unexpected string mark: {:x}", mark)));

  QUON_TRY(check_count(n));
  std::span<char> text;
  if (n <= DIRECT_STRING_LIMIT) {
    text = arena_->alloc_slice_fill_default(n);
    QUON_TRY(in.read_exact(text.data(), text.size()));
  } else {
    std::vector<uint8_t> tmp;
    uint64_t left = n;
    while (left != 0) {
      // A length of 2.5 MiB is read as 1, 1 and 0.5 MiB, and input that ends early stops the
      // growth at that piece.
      const size_t piece = left < DIRECT_STRING_LIMIT ? left : DIRECT_STRING_LIMIT;
      const size_t at = tmp.size();
      tmp.resize(at + piece);
      QUON_TRY(in.read_exact(tmp.data() + at, piece));
      left -= piece;
    }
    text = arena_->alloc_slice_fill_default(tmp.size());
    std::memcpy(text.data(), tmp.data(), tmp.size());
  }
  if (auto fault = infra::find_utf8_fault(std::string_view(text.data(), text.size()))) {
    std::string what = describe(*fault);
    std::fputs(fmt::format("Failed to deserialize str: {}\n", what).c_str(), stdout);
    std::fflush(stdout);
    return std::unexpected(Error::other(std::move(what)));
  }
  std::string_view view(text.data(), text.size());
  // Added only after validation, and without looking for an equal text: the writer numbers by
  // identity, so equal texts at two addresses take two indexes.
  strings_.push_back(view);
  return view;
}

DeserializeSession::ObjTable& DeserializeSession::find_or_add_table(TypeId type, std::string_view name,
                                                                    void (*destroy)(void*)) {
  for (TypeEntry& t : types_) {
    if (t.type != type) continue;
    // A dropped type keeps its place in the register and gets a fresh, empty table.
    if (!t.table) {
      t.table = std::make_unique<ObjTable>();
      t.table->destroy = destroy;
    }
    memo_.remember(type, t.table.get());
    return *t.table;
  }
  types_.push_back(TypeEntry{type, std::string(name), std::make_unique<ObjTable>()});
  types_.back().table->destroy = destroy;
  memo_.remember(type, types_.back().table.get());
  return *types_.back().table;
}

std::string DeserializeSession::cache_summary() const {
  std::string out;
  for (const TypeEntry& t : types_) {
    fmt::format_to(std::back_inserter(out), "{}={}, ", t.name, t.table ? t.table->records.size() : 0);
  }
  fmt::format_to(std::back_inserter(out), "strings={}", strings_.size());
  return out;
}

void DeserializeSession::drop_cached(TypeId type) {
  for (TypeEntry& t : types_) {
    if (t.type != type || !t.table) continue;
    // Without this the memo would keep pointing at the table freed below, and get_cache would
    // return it.
    memo_.forget(type);
    std::unique_ptr<ObjTable> table = std::move(t.table);
    if (table->destroy) {
      for (void* r : table->records) table->destroy(r);
    }
    return;
  }
}

}  // namespace quon::graph_serde
