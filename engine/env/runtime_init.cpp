#include "env/runtime_init.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <mutex>

#include "infra/log.hpp"

namespace quon::env {

namespace {

constexpr std::string_view RUNTIME_INIT_LOG_TARGET = "quon_infra::runtime_init";

}  // namespace

void runtime_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
      QUON_LOG_ERROR(RUNTIME_INIT_LOG_TARGET, "OpenSSL initialisation failed");
    if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      QUON_LOG_ERROR(RUNTIME_INIT_LOG_TARGET, "libcurl initialisation failed: {}", curl_easy_strerror(rc));
  });
}

}  // namespace quon::env
