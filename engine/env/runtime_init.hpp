// Process-wide set-up of the cryptography and the HTTP transport.
//
// `runtime_init` initialises OpenSSL (which serves every TLS connection of the
// program) and libcurl's global state, once per process. It is safe to call any
// number of times from any thread: concurrent callers wait until the first call
// has finished. Everything that builds a TLS configuration or an HTTP client
// calls it first.
#pragma once

namespace quon::env {

void runtime_init();

}  // namespace quon::env
