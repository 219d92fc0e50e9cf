// Internal to the WebSocket client (websocket.cpp, the framing and the HTTP
// upgrade; websocket_pipe.cpp, the byte pipe below them: connecting, TLS, and
// reading and writing bytes without blocking). Not for other components.
#pragma once

#include <cstddef>

#include "hub/websocket.hpp"

namespace quon::hub::tunnel::detail {

// The least a read asks the pipe for.
inline constexpr size_t READ_STEP_MIN = 64 * 1024;

inline Error would_block() { return Error::io(infra::ErrorKind::WouldBlock, "operation would block"); }
inline bool is_would_block(const Error& e) { return e.is_io(infra::ErrorKind::WouldBlock); }

}  // namespace quon::hub::tunnel::detail
