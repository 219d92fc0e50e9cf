// RFC 4648 base64 encoding with "=" padding: the standard alphabet, or the URL-
// and filename-safe one ("-" and "_" for "+" and "/").
//
//   base64_encode(bytes_of("foob"))      "Zm9vYg=="
//   base64_url_encode({0xfb, 0xef})      "--8="
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quon::infra {

std::string base64_encode(std::span<const uint8_t> bytes);
std::string base64_url_encode(std::span<const uint8_t> bytes);

}  // namespace quon::infra
