/*
 * Opens a connection, plain or TLS, and runs one request and its response at a time over it. Each
 * operation builds its frame, then passes it to a shared exchange together with a handler for the
 * verified response. The exchange owns framing, size limit, verification and id matching, while
 * the handlers decide what the response type and a missing item mean. Items reach the caller
 * through a visitor, as views into a buffer that lives only for that exchange.
 */
#include "kv/kv_client.hpp"

#include <fmt/format.h>

namespace quon::kv {

namespace {

// Counts the 4-byte length prefix, so up to 16,380 body bytes fit in the first write.
constexpr size_t FIRST_WRITE = 16 * 1024;

Result<void> io(infra::Result<void> r) {
  QUON_TRY_MAP(std::move(r), Error::io);
  return {};
}

}  // namespace

Result<void> visit_item(const wire::Item& item, const ItemVisitor& visitor) {
  // Decoded before the visitor runs, so an item with an invalid timestamp is never shown to the
  // caller.
  auto ts = QUON_TRY(decode_timestamp(item.timestamp()));
  visitor(ItemView{bytes_of(item.value()), bytes_of(item.metadata()), ts});
  return {};
}

Result<std::unique_ptr<KvClient>> KvClient::create(const KvEndpoint& ep, const KvOptions& options) {
  const std::string& addr = ep.kv_addr;
  if (ep.insecure) {
    auto tcp = Stream::connect_tcp(addr, options.connect_timeout);
    if (!tcp) return std::unexpected(Error::other("Connecting KV TCP", tcp.error()));
    return std::unique_ptr<KvClient>(new KvClient(std::move(*tcp), options));
  }
  if (!ep.tls) return std::unexpected(Error::other(std::string("TLS config required in secure mode")));
  // The host is taken from the address text before any connection is made,
  // so an address without a port is reported as such.
  auto host = tls_host(addr);
  if (!host) return std::unexpected(Error::other("Extracting KV TLS host: " + addr));
  auto tcp = Stream::connect_tcp(addr, options.connect_timeout);
  if (!tcp) return std::unexpected(Error::other("Connecting KV TLS:TCP " + addr, tcp.error()));
  // Checked after the TCP connection, so for an unreachable address with a bad name the connection
  // error is the one reported.
  if (auto ok = check_server_name(*host); !ok)
    return std::unexpected(
        Error::other(fmt::format("Extracting KV TLS servername: {} [host={}]", addr, *host), ok.error()));
  auto ssl = ep.tls(*host);
  if (!ssl)
    return std::unexpected(Error::other(fmt::format("Connecting KV TLS: {} [host={}]", addr, *host), ssl.error()));
  // The handshake gets the full connect timeout again, so a secure connect can take longer than
  // one timeout in total.
  if (auto hs = tcp->start_tls(std::move(*ssl), options.connect_timeout); !hs)
    return std::unexpected(Error::other("Flush connecting KV TLS: " + addr, hs.error()));
  return std::unique_ptr<KvClient>(new KvClient(std::move(*tcp), options));
}

Result<void> KvClient::exchange(const RequestFrame& request,
                                const std::function<Result<void>(const wire::Response&)>& handle) {
  // The stream is moved out for the length of an exchange. A visitor that calls back into the same
  // client therefore finds none and gets this error.
  if (!stream_) return std::unexpected(Error::other(std::string("KV client is already in an exchange")));
  Stream stream = std::move(*stream_);
  stream_.reset();
  // Puts the stream back on every return path. It must be declared after `stream`, so that it is
  // destroyed first and can still move from it.
  struct Release {
    std::optional<Stream>& cell;
    Stream& stream;
    ~Release() { cell.emplace(std::move(stream)); }
  } release{stream_, stream};

  // The length and the start of the body go out in one write, so a small
  // request is one segment on the wire.
  Bytes body = request.body();
  uint32_t n = static_cast<uint32_t>(body.size());
  size_t head_len = std::min(body.size(), FIRST_WRITE - 4);
  std::vector<uint8_t> first(4 + head_len);
  // Lowest byte first: a body of 300 bytes, 0x12C, gives 2C 01 00 00.
  for (int i = 0; i < 4; ++i) first[i] = static_cast<uint8_t>(n >> (8 * i));
  std::copy_n(body.begin(), head_len, first.begin() + 4);
  QUON_TRY(io(stream.write_all(first, options_.io_timeout)));
  // Sends what the first write left over: 3,620 bytes of a 20,000-byte body, and an empty span for
  // a body that fitted.
  QUON_TRY(io(stream.write_all(body.subspan(head_len), options_.io_timeout)));

  uint8_t len_bytes[4];
  QUON_TRY(io(stream.read_exact(len_bytes, 4, options_.io_timeout)));
  size_t len = uint32_t{len_bytes[0]} | uint32_t{len_bytes[1]} << 8 | uint32_t{len_bytes[2]} << 16 |
               uint32_t{len_bytes[3]} << 24;
  // Tested before the buffer is allocated, so the received length cannot make the client reserve
  // more than the limit.
  if (len > options_.max_response_len)
    return std::unexpected(Error::invalid_response(
        fmt::format("response of {} bytes is over the limit of {} bytes", len, options_.max_response_len)));
  std::vector<uint8_t> buf(len);
  QUON_TRY(io(stream.read_exact(buf.data(), len, options_.io_timeout)));

  auto resp = QUON_TRY_MAP(verify_response(buf), Error::flatbuf);
  if (resp->req_id() != request.req_id) return std::unexpected(Error::invalid_response("Unexpected request ID"));
  // `resp` points into `buf`, which is freed on return, so a handler must copy whatever it wants
  // to keep.
  return handle(*resp);
}

Result<void> KvClient::put(uint8_t ns, Bytes key, Bytes value, Bytes metadata) {
  RequestFrame req = build_put(RequestKind::Put, ns, key, value, metadata, next_id_);
  return exchange(req, [](const wire::Response& resp) -> Result<void> {
    auto* put = resp.response_as_PutResponse();
    if (!put) return std::unexpected(Error::invalid_response("Failed to parse PutResponse"));
    // An absent text and an empty one both mean success.
    if (put->err() && put->err()->size() > 0) return std::unexpected(Error::put_error(put->err()->str()));
    return {};
  });
}

Result<void> KvClient::get(uint8_t ns, Bytes key, const ItemVisitor& visitor) {
  RequestFrame req = build_get(ns, key, next_id_);
  return exchange(req, [&](const wire::Response& resp) -> Result<void> {
    auto* get = resp.response_as_GetResponse();
    if (!get) return std::unexpected(Error::invalid_response("Response type is not GetResponse"));
    // Here a response without an item is an error, whereas in try_put it is a success that never
    // calls the visitor.
    if (!get->item()) return std::unexpected(Error::not_found());
    return visit_item(*get->item(), visitor);
  });
}

Result<void> KvClient::try_put(uint8_t ns, Bytes key, Bytes value, Bytes metadata, const ItemVisitor& visitor) {
  RequestFrame req = build_put(RequestKind::TryPut, ns, key, value, metadata, next_id_);
  return exchange(req, [&](const wire::Response& resp) -> Result<void> {
    // A conditional put is answered with a GetResponse, not a PutResponse; an item in it goes to
    // the visitor.
    auto* get = resp.response_as_GetResponse();
    if (!get) return std::unexpected(Error::invalid_response("Response type is not GetResponse"));
    if (!get->item()) return {};
    return visit_item(*get->item(), visitor);
  });
}

}  // namespace quon::kv
