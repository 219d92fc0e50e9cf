/*
 * Encodes and decodes the hello messages, and creates and compares the session secrets that a
 * DirectHello can carry behind its hello.
 */
#include "hub/hello.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>

#include <fmt/format.h>

namespace quon::hub {

Result<HelloMsg> HelloMsg::decode(std::span<const uint8_t> bytes) { return decoded(infra::decode<HelloMsg>(bytes)); }

SessionSecret new_session_secret() {
  SessionSecret s(SESSION_SECRET_LEN);
  if (RAND_bytes(s.data(), static_cast<int>(s.size())) != 1) {
    // Without a working random generator no client could be told apart.
    std::abort();
  }
  return s;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much of
// a guess matched. Only a difference in length returns early.
bool secrets_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<uint8_t> DirectHello::encode() const {
  std::vector<uint8_t> out;
  infra::encode_into(hello, out);
  // An empty secret writes nothing, not even a length; decode() reads a message that ends after
  // the hello as having no secret.
  if (!secret.empty()) {
    infra::CodecWriter w(out);
    w.bytes(secret);
  }
  return out;
}

Result<DirectHello> DirectHello::decode(std::span<const uint8_t> bytes) {
  infra::CodecReader r(bytes);
  DirectHello out;
  QUON_TRY(decoded(infra::Codec<HelloMsg>::read(r, out.hello)));
  if (!r.at_end()) {
    auto s = QUON_TRY(decoded(r.bytes()));
    out.secret.assign(s.begin(), s.end());
  }
  if (!r.at_end()) {
    return std::unexpected(
        Error::encoding(infra::Error::invalid_data(fmt::format("{} trailing bytes after the hello", r.remaining()))));
  }
  return out;
}

}  // namespace quon::hub
