/*
 * Turns a KV error into its display text, and into a general error for callers that chain
 * contexts.
 */
#include "kv/provider/error.hpp"

namespace quon::kv {

std::string Error::to_string() const {
  // There is no `default`, so compilers can warn about a kind left out; the final return only
  // serves values outside the enumerators.
  switch (kind_) {
    case ErrorKind::Flatbuf: return "Cannot deserialize flatbuffer: " + text_;
    case ErrorKind::Io:
    case ErrorKind::Other: return source_.to_string();
    case ErrorKind::Tls:
    case ErrorKind::Storage:
    case ErrorKind::StorageIndex: return text_;
    case ErrorKind::InvalidRequest: return "Server received an invalid request";
    case ErrorKind::InvalidResponse: return "Client received an invalid response: " + text_;
    case ErrorKind::NotFound: return "Item not found in KV server";
    case ErrorKind::ClientDisconnected: return "Client disconnected";
    case ErrorKind::PutError: return "PutError: " + text_;
  }
  return text_;
}

infra::Error Error::to_infra() const {
  if (kind_ == ErrorKind::Io) return source_;
  // `Other` keeps its source's kind, but its chain is flattened into one text.
  infra::ErrorKind kind = kind_ == ErrorKind::NotFound ? infra::ErrorKind::NotFound
                          : kind_ == ErrorKind::Other  ? source_.kind()
                                                       : infra::ErrorKind::Other;
  return infra::Error(kind, to_string());
}

}  // namespace quon::kv
