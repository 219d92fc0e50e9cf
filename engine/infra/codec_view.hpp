// SeqView<T>: a sequence of the compact message encoding read in place.
//
// Reading checks every item as a std::vector<T> would (same errors) but keeps
// only the count and the items' bytes, which point into the input: the input
// must outlive the view. Iterating decodes the items again, so T should be
// cheap to decode (numbers, texts as std::string_view, pairs of them); a view
// of a sequence of texts costs no heap allocation. Writing puts back the count
// and the bytes as they were read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "infra/codec.hpp"

namespace quon::infra {

template <class T>
class SeqView {
 public:
  SeqView() = default;

  size_t size() const { return static_cast<size_t>(count_); }
  bool empty() const { return count_ == 0; }
  // The items' encoding, without the count.
  std::span<const uint8_t> encoded() const { return bytes_; }

  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    iterator() : reader_(std::span<const uint8_t>{}) {}
    const T& operator*() const { return item_; }
    const T* operator->() const { return &item_; }
    iterator& operator++() {
      next();
      return *this;
    }
    void operator++(int) { next(); }
    bool operator==(const iterator& o) const { return left_ == o.left_; }

   private:
    friend class SeqView;
    iterator(std::span<const uint8_t> bytes, uint64_t count) : reader_(bytes), left_(count + 1) { next(); }
    // The items were checked when the sequence was read: a failure here
    // cannot happen, and ends the iteration if it does.
    void next() {
      if (left_ == 0) return;
      if (--left_ == 0) return;
      if (!Codec<T>::read(reader_, item_)) left_ = 0;
    }
    CodecReader reader_;
    uint64_t left_ = 0;
    T item_{};
  };

  iterator begin() const { return iterator(bytes_, count_); }
  iterator end() const { return iterator(); }

  // The items as a vector of U (constructed from each T).
  template <class U>
  std::vector<U> to_vector() const {
    std::vector<U> out;
    out.reserve(size());
    for (const T& item : *this) out.emplace_back(item);
    return out;
  }

 private:
  friend struct Codec<SeqView<T>>;
  uint64_t count_ = 0;
  std::span<const uint8_t> bytes_;
};

template <class T>
struct Codec<SeqView<T>> {
  static constexpr size_t min_size = 1;
  static void write(CodecWriter& w, const SeqView<T>& v) {
    w.len(v.count_);
    w.raw(v.bytes_.data(), v.bytes_.size());
  }
  static Result<void> read(CodecReader& r, SeqView<T>& v) {
    auto n = QUON_TRY(r.len(Codec<T>::min_size));
    const size_t start = r.position();
    T item{};
    for (uint64_t i = 0; i < n; ++i) {
      QUON_TRY(Codec<T>::read(r, item));
    }
    v.count_ = n;
    v.bytes_ = r.consumed_since(start);
    return {};
  }
};

}  // namespace quon::infra
