/*
 * Turns a client key into text, a hash value and its compact encoding, and back from that
 * encoding. Each operation branches on the variant, because App keys carry their value in the UUID
 * and the other two in the number. `write` puts the variant index first and `read` uses it to
 * choose which value form follows, so the two must change together.
 */
#include "hub/client_key.hpp"

#include <cstring>

namespace quon::hub {

std::string ClientKey::to_string() const {
  switch (kind_) {
    case Kind::Vassal: return fmt::format("vassal{}", num_);
    case Kind::Worker: return fmt::format("jw{}", num_);
    case Kind::App: return "app-" + uuid_.to_string();
  }
  return {};
}

std::string ClientKey::pretty() const {
  switch (kind_) {
    case Kind::Vassal: return fmt::format("vassal #{}", num_);
    case Kind::Worker: return fmt::format("worker #{}", num_);
    case Kind::App: return fmt::format("app[{}]", uuid_.to_string());
  }
  return {};
}

ClientKey::Split ClientKey::split() const {
  switch (kind_) {
    case Kind::Vassal: return {"vassal", std::to_string(num_)};
    case Kind::Worker: return {"worker", std::to_string(num_)};
    case Kind::App: return {"app", uuid_.to_string()};
  }
  return {};
}

size_t ClientKey::hash() const {
  // 64-bit mix of the variant and its value (splitmix64 finaliser).
  auto mix = [](uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
  };
  // The finaliser maps 0 to 0, so 1 is added to keep Vassal (index 0) from starting with an
  // all-zero state.
  uint64_t h = mix(static_cast<uint64_t>(kind_) + 1);
  if (kind_ == Kind::App) {
    uint64_t lo, hi;
    std::memcpy(&lo, uuid_.bytes.data(), 8);
    std::memcpy(&hi, uuid_.bytes.data() + 8, 8);
    h = mix(h ^ lo);
    h = mix(h ^ hi);
  } else {
    h = mix(h ^ num_);
  }
  return static_cast<size_t>(h);
}

}  // namespace quon::hub

namespace quon::infra {

void Codec<hub::ClientKey>::write(CodecWriter& w, const hub::ClientKey& k) {
  w.varint(static_cast<uint64_t>(k.kind()));
  if (k.is_app()) {
    w.bytes(k.uuid().bytes);
  } else {
    w.varint(k.num());
  }
}

Result<void> Codec<hub::ClientKey>::read(CodecReader& r, hub::ClientKey& k) {
  auto index = QUON_TRY(r.varint<uint64_t>());
  switch (index) {
    case 0:
    case 1: {
      // `k` is assigned only after its value has been read, so a failed read leaves the caller's
      // key as it was.
      auto n = QUON_TRY(r.varint<uint64_t>());
      k = index == 0 ? hub::ClientKey::vassal(n) : hub::ClientKey::worker(n);
      return {};
    }
    case 2: {
      auto b = QUON_TRY(r.bytes());
      // The byte string carries its own length, so it must be checked before the fixed 16-byte
      // copy below.
      if (b.size() != 16) {
        return std::unexpected(Error::invalid_data(fmt::format("app key of {} bytes, expected 16", b.size())));
      }
      hub::Uuid id;
      std::memcpy(id.bytes.data(), b.data(), 16);
      k = hub::ClientKey::app(id);
      return {};
    }
    default: return detail::bad_enum_index(index, 3);
  }
}

}  // namespace quon::infra
