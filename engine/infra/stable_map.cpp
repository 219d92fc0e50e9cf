#include "infra/stable_map.hpp"

#include <bit>
#include <cstring>
#include <new>

namespace quon::infra {

namespace {

// Splits a path into the components that decide equality: a leading "/" is a
// component of its own, empty components and "." components are dropped except
// a "." at the very start of a relative path.
class Components {
 public:
  explicit Components(std::string_view p) : p_(p) {}

  bool next(std::string_view& out) {
    if (pos_ == 0 && !p_.empty() && p_[0] == '/') {
      pos_ = 1;
      out = "/";
      return true;
    }
    while (pos_ < p_.size()) {
      const size_t start = pos_;
      size_t end = p_.find('/', start);
      if (end == std::string_view::npos) end = p_.size();
      pos_ = end + 1;
      std::string_view part = p_.substr(start, end - start);
      if (part.empty()) continue;
      if (part == "." && start != 0) continue;
      out = part;
      return true;
    }
    return false;
  }

 private:
  std::string_view p_;
  size_t pos_ = 0;
};

}  // namespace

bool PathKey::equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  Components ca(a), cb(b);
  std::string_view x, y;
  while (true) {
    const bool more_a = ca.next(x);
    const bool more_b = cb.next(y);
    if (more_a != more_b) return false;
    if (!more_a) return true;
    if (x != y) return false;
  }
}

uint64_t PathKey::hash(std::string_view path) {
  // Feeds every non-empty run between separators, skipping a "." run that
  // follows a separator, and mixes the run lengths into a trailing word, so
  // that paths equal by components hash alike.
  SipHasher13 h;
  const char* bytes = path.data();
  const size_t n = path.size();
  size_t start = 0;
  uint64_t w = 0;
  auto feed = [&](size_t from, size_t to) {
    h.write(bytes + from, to - from);
    w = std::rotr(w + (to - from), 2);
  };
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != '/') continue;
    if (i > start) feed(start, i);
    start = i + 1;
    if (start < n && bytes[start] == '.' && (start + 1 == n || bytes[start + 1] == '/')) start += 1;
  }
  if (start < n) feed(start, n);
  h.write_u64(w);
  return h.finish();
}

}  // namespace quon::infra
