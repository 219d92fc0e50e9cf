// RecordStore: creates graph records in an arena and runs their destructors.
//
// The arena frees nothing record by record and runs no destructors, but many
// graph records own outside storage (paths, dependency tables, unit lists). A
// store places each record in its arena and remembers how to destroy it; when
// the store goes it destroys its records, newest first, leaving the memory to
// the arena. The store must go before the arena's last handle.
//
//   RecordStore store(*arena);
//   ModuleEnv* env = store.make<ModuleEnv>(*arena);
//
// Records of trivially destructible types are not remembered. Single-threaded.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "infra/stable_alloc.hpp"

namespace quon::core {

class RecordStore {
 public:
  explicit RecordStore(infra::StableAlloc& arena) : arena_(&arena) {}
  RecordStore(RecordStore&& o) noexcept
      : arena_(o.arena_), head_(std::exchange(o.head_, nullptr)), count_(std::exchange(o.count_, 0)) {}
  RecordStore& operator=(RecordStore&&) = delete;
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;
  ~RecordStore() {
    for (Node* n = head_; n != nullptr; n = n->next) n->destroy(n->object);
  }

  // A new record made from `args`, at a permanent address in the arena.
  template <class T, class... Args>
  T* make(Args&&... args) {
    T* p = new (arena_->allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
    if constexpr (!std::is_trivially_destructible_v<T>) {
      head_ =
          new (arena_->allocate(sizeof(Node), alignof(Node))) Node{p, [](void* o) { static_cast<T*>(o)->~T(); }, head_};
      ++count_;
    }
    return p;
  }

  // Takes over the records of `other` (same arena); they are destroyed before
  // this store's older records.
  void adopt(RecordStore&& other) {
    if (other.head_ == nullptr) return;
    Node* last = other.head_;
    while (last->next != nullptr) last = last->next;
    last->next = head_;
    head_ = std::exchange(other.head_, nullptr);
    count_ += std::exchange(other.count_, 0);
  }

  // Records whose destructors this store will run.
  size_t owned_count() const { return count_; }
  infra::StableAlloc& arena() const { return *arena_; }

 private:
  struct Node {
    void* object;
    void (*destroy)(void*);
    Node* next;
  };
  infra::StableAlloc* arena_;
  Node* head_ = nullptr;
  size_t count_ = 0;
};

}  // namespace quon::core
