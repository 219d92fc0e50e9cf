/*
 * Wraps an OpenSSL digest context, held as a plain pointer, in a move-only object that takes input
 * in pieces and can report a digest at several points of one stream. A context that cannot be
 * created or set up ends the process.
 */
#include "infra/sha1.hpp"

#include <utility>

#include <openssl/evp.h>

#include "infra/fatal.hpp"
#include "infra/stable_alloc.hpp"

namespace quon::infra {

namespace {
EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }
}  // namespace

Sha1Hasher::Sha1Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) detail::out_of_memory(sizeof(void*));
  if (EVP_DigestInit_ex(ctx(ctx_), EVP_sha1(), nullptr) != 1) fatal("cannot initialise SHA-1");
}

Sha1Hasher::~Sha1Hasher() { EVP_MD_CTX_free(ctx(ctx_)); }

Sha1Hasher::Sha1Hasher(Sha1Hasher&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

Sha1Hasher& Sha1Hasher::operator=(Sha1Hasher&& o) noexcept {
  // The old context goes to `o`, whose destructor frees it.
  std::swap(ctx_, o.ctx_);
  return *this;
}

Sha1Hasher& Sha1Hasher::update(const void* data, size_t len) {
  EVP_DigestUpdate(ctx(ctx_), data, len);
  return *this;
}

Sha1Digest Sha1Hasher::finalize() const {
  Sha1Digest out;
  // EVP_DigestFinal_ex closes the context it works on, so it runs on a copy and `ctx_` can take
  // more input.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr) detail::out_of_memory(sizeof(void*));
  unsigned int len = 0;
  if (EVP_MD_CTX_copy_ex(copy, ctx(ctx_)) != 1 || EVP_DigestFinal_ex(copy, out.data(), &len) != 1 ||
      len != out.size()) {
    fatal("SHA-1 finalisation failed");
  }
  EVP_MD_CTX_free(copy);
  return out;
}

Sha1Digest sha1(std::span<const uint8_t> data) { return Sha1Hasher().update(data).finalize(); }
Sha1Digest sha1(std::string_view data) { return Sha1Hasher().update(data).finalize(); }

}  // namespace quon::infra
