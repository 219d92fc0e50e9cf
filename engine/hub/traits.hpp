// The hub's interfaces: the hub side (`Hub`), one client's connection
// (`ClientConn`) and the factory that opens connections (`ClientConnFactory`),
// with the events a hub reports and the result of a client read.
//
// The hub carries opaque byte messages: every payload travels as one frame,
// and the hub never looks inside. Every hub, factory and connection is used by
// the one thread that owns it. Two transports implement these interfaces:
// direct TCP (direct_hub.hpp, direct_client.hpp, direct_factory.hpp) and the
// WebSocket tunnel through a relay server.
//
// Time-outs count in whole milliseconds; longer waits than 2^31 - 1 ms are
// cut to that, negative ones count as zero.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "hub/client_key.hpp"
#include "hub/error.hpp"
#include "hub/hello.hpp"
#include "infra/codec.hpp"

namespace quon::hub {

using Duration = std::chrono::nanoseconds;

// What one hub poll reports, four variants in this order.
struct PollEvent {
  // A new client said hello.
  struct Hello {
    HelloMsg hello;
    bool operator==(const Hello&) const = default;
  };
  // One frame's payload from a client.
  struct Message {
    ClientKey key;
    std::vector<uint8_t> payload;
    bool operator==(const Message&) const = default;
  };
  // A client went away; `reason` is empty when it closed in an orderly way.
  struct Disconnect {
    ClientKey key;
    std::string reason;
    bool operator==(const Disconnect&) const = default;
  };
  // A descriptor of the caller's extra list (0-based index) is ready.
  struct ExtraFd {
    size_t index;
    bool operator==(const ExtraFd&) const = default;
  };

  std::variant<Hello, Message, Disconnect, ExtraFd> value;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const PollEvent&) const = default;
};

// What one client read yields.
struct ReadResult {
  enum class Kind {
    Data,    // one frame's payload
    NoData,  // nothing arrived within the time-out
    Closed,  // the hub ended the connection (close frame, end of stream, reset)
  };
  Kind kind = Kind::NoData;
  std::vector<uint8_t> payload;

  static ReadResult data(std::vector<uint8_t> p) { return {Kind::Data, std::move(p)}; }
  static ReadResult no_data() { return {Kind::NoData, {}}; }
  static ReadResult closed() { return {Kind::Closed, {}}; }
  bool is_data() const { return kind == Kind::Data; }
  bool is_no_data() const { return kind == Kind::NoData; }
  bool is_closed() const { return kind == Kind::Closed; }
};

// The hub side, owned by the master's scheduler.
class Hub {
 public:
  virtual ~Hub() = default;

  // Waits until a client or an extra descriptor is ready or the time-out
  // passes, then returns everything that is ready: one `ExtraFd` per extra
  // descriptor that is readable, in error or hung up (first, in list order),
  // then the clients' hellos, payloads and disconnects. A wait interrupted by
  // a signal returns an empty list.
  virtual Result<std::vector<PollEvent>> poll(Duration timeout, std::span<const int> extra_fds) = 0;
  // Sends the payload as one frame to that client; an unknown key is an `Io` error.
  virtual Result<void> send(const ClientKey& key, std::span<const uint8_t> payload) = 0;
  // Forgets the client and tells it that the connection is closed.
  virtual Result<void> close(const ClientKey& key) = 0;
};

// One client's connection to the hub.
class ClientConn {
 public:
  virtual ~ClientConn() = default;

  // Sends the payload as one frame.
  virtual Result<void> send(std::span<const uint8_t> payload) = 0;
  // Reads one frame. No time-out waits without limit; a zero time-out looks
  // without waiting.
  virtual Result<ReadResult> read(std::optional<Duration> timeout) = 0;
  // The socket, for the owner's own poll. Frames that a read has already
  // pulled into the connection's buffers do not make it readable again; a
  // read with a zero time-out returns them.
  virtual int as_fd() const = 0;
};

class ClientConnFactory {
 public:
  virtual ~ClientConnFactory() = default;

  // Opens a connection for `key` and introduces it to the hub with the hello
  // data; the hub reports a `PollEvent::Hello` with the same key and data.
  virtual Result<std::unique_ptr<ClientConn>> connect(const ClientKey& key, std::span<const uint8_t> hello_data) = 0;
};

// Messages of at least this many encoded bytes (exclusive) are logged as large.
inline constexpr size_t LARGE_MESSAGE_BYTES = 1048576;

// Sends an already encoded message through `conn` as one payload, logging
// "Sending large message: {} kb" (debug) when it exceeds LARGE_MESSAGE_BYTES.
Result<void> client_send_encoded(ClientConn& conn, std::span<const uint8_t> encoded);

// Encodes `msg` in the compact message encoding and sends it as one payload.
template <class M>
Result<void> client_send_msg(ClientConn& conn, const M& msg) {
  std::vector<uint8_t> buf;
  infra::encode_into(msg, buf);
  return client_send_encoded(conn, buf);
}

// A time-out as poll(2) takes it: whole milliseconds, at most 2^31 - 1, -1
// for none.
int poll_timeout_ms(std::optional<Duration> timeout);

}  // namespace quon::hub
