// BorrowCell<T>: a value that tracks who is using it, inside a shared record.
//
// Some fields of graph records are read by recursive walks while the same
// thread may also append to them (a unit's `child_units`, `static_deps`). The
// cell counts readers and the one writer: `borrow()` while a writer holds the
// value, or `borrow_mut()` while anyone holds it, is a programming error that
// stops the process, rather than a silent iterator invalidation.
//
//   for (CodeUnit* c : *unit->child_units.borrow()) ...
//   unit->child_units.borrow_mut()->push_back(child);
//
// Single-threaded, like the records that hold it.
#pragma once

#include <cstdint>
#include <utility>

#include "infra/fatal.hpp"
#include "infra/stable_alloc.hpp"

namespace quon::core {

template <class T>
class BorrowCell {
 public:
  class Ref {
   public:
    explicit Ref(const BorrowCell* c) : c_(c) { ++c_->state_; }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { --c_->state_; }
    const T& operator*() const { return c_->value_; }
    const T* operator->() const { return &c_->value_; }

   private:
    const BorrowCell* c_;
  };

  class RefMut {
   public:
    explicit RefMut(const BorrowCell* c) : c_(c) { c_->state_ = -1; }
    RefMut(const RefMut&) = delete;
    RefMut& operator=(const RefMut&) = delete;
    ~RefMut() { c_->state_ = 0; }
    T& operator*() const { return c_->value_; }
    T* operator->() const { return &c_->value_; }

   private:
    const BorrowCell* c_;
  };

  BorrowCell() = default;
  explicit BorrowCell(T value) : value_(std::move(value)) {}
  BorrowCell(BorrowCell&& o) noexcept : value_((o.check_free("move"), std::move(o.value_))) {}
  BorrowCell& operator=(BorrowCell&& o) noexcept {
    check_free("assign");
    o.check_free("move");
    value_ = std::move(o.value_);
    return *this;
  }

  // Shared read access; stops the process while a writer holds the value.
  Ref borrow() const {
    if (state_ < 0) infra::fatal("internal error: value already borrowed for writing");
    return Ref(this);
  }
  // Exclusive write access; stops the process while anyone holds the value.
  RefMut borrow_mut() const {
    if (state_ != 0) infra::fatal("internal error: value already borrowed");
    return RefMut(this);
  }
  bool is_borrowed() const { return state_ != 0; }

 private:
  void check_free(const char* what) const {
    if (state_ != 0)
      infra::fatal(what[0] == 'm' ? "internal error: moving a borrowed value"
                                  : "internal error: assigning to a borrowed value");
  }
  mutable T value_{};
  mutable int32_t state_ = 0;  // >0 readers, -1 one writer
};

}  // namespace quon::core
