// SHA-1 over OpenSSL, for content identities that must match git's.
//
//   Sha1Digest d = Sha1Hasher().update(header).update(body).finalize();
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quon::infra {

using Sha1Digest = std::array<uint8_t, 20>;

class Sha1Hasher {
 public:
  Sha1Hasher();
  ~Sha1Hasher();
  // A moved-from hasher may only be destroyed or assigned to.
  Sha1Hasher(Sha1Hasher&& o) noexcept;
  Sha1Hasher& operator=(Sha1Hasher&& o) noexcept;
  Sha1Hasher(const Sha1Hasher&) = delete;
  Sha1Hasher& operator=(const Sha1Hasher&) = delete;

  Sha1Hasher& update(const void* data, size_t len);
  Sha1Hasher& update(std::string_view s) { return update(s.data(), s.size()); }
  Sha1Hasher& update(std::span<const uint8_t> s) { return update(s.data(), s.size()); }

  // The digest of everything fed so far; more input may follow.
  Sha1Digest finalize() const;

 private:
  void* ctx_;  // EVP_MD_CTX
};

Sha1Digest sha1(std::span<const uint8_t> data);
Sha1Digest sha1(std::string_view data);

}  // namespace quon::infra
