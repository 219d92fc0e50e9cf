/*
 * Builds each id by feeding its inputs to a streaming hasher in a fixed order; that order and the
 * separating bytes are part of the id, so changing either gives different ids for the same
 * content.
 */
#include "graph_serde/identity_hashes.hpp"

#include "infra/blake3.hpp"
#include "infra/hex.hpp"
#include "infra/sha1.hpp"

namespace quon::graph_serde {

ModuleHash ModuleHash::create(std::string_view project, std::string_view path, std::string_view source) {
  infra::Blake3Hasher h;
  h.update(project);
  h.update("/");
  h.update(path);
  const uint8_t zero = 0;
  h.update(&zero, 1);
  h.update(source);
  const infra::Blake3Digest d = h.finalize();
  ModuleHash out;
  std::memcpy(out.hash.data(), d.data(), out.hash.size());
  return out;
}

std::string ModuleHash::to_string() const { return infra::to_hex(hash); }

GitHash GitHash::blob(std::span<const uint8_t> content) {
  // For "abc" this is "blob 3", so seven bytes go in ahead of the content.
  const std::string header = fmt::format("blob {}", content.size());
  infra::Sha1Hasher h;
  h.update(header.data(), header.size() + 1);  // with the terminating zero byte
  h.update(content);
  GitHash out;
  out.hash = h.finalize();
  return out;
}

std::string GitHash::to_string() const { return infra::to_hex(hash); }

}  // namespace quon::graph_serde
