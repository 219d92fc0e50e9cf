// ClientKey: who a hub client is, and its text forms and compact encoding.
//
// A key is one of three variants, in this order:
//
//   index  variant  value      display     pretty         split
//   0      Vassal   ChildNum   vassal12    vassal #12     ("vassal", "12")
//   1      Worker   ChildNum   jw3         worker #3      ("worker", "3")
//   2      App      Uuid       app-<uuid>  app[<uuid>]    ("app", "<uuid>")
//
// The display form goes into log lines; the pretty form names a connection in
// the transports' own log lines and errors; `split` gives the two path
// segments of a tunnel client's URL. Keys compare and hash by variant and
// value, so Vassal(3) and Worker(3) are different keys.
//
// Compact encoding: the variant index as a varint, then the number as a
// varint (Vassal, Worker) or a byte string of exactly 16 bytes (App, the
// UUID's bytes in RFC 4122 order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "infra/codec.hpp"
#include "jobs/job_ref.hpp"

namespace quon::hub {

using jobs::Uuid;

// The number of a vassal or worker; the run layer chooses it.
using ChildNum = uint64_t;

class ClientKey {
 public:
  enum class Kind : uint8_t { Vassal = 0, Worker = 1, App = 2 };

  constexpr ClientKey() = default;
  static constexpr ClientKey vassal(ChildNum n) { return ClientKey(Kind::Vassal, n, Uuid{}); }
  static constexpr ClientKey worker(ChildNum n) { return ClientKey(Kind::Worker, n, Uuid{}); }
  static constexpr ClientKey app(const Uuid& id) { return ClientKey(Kind::App, 0, id); }

  Kind kind() const { return kind_; }
  bool is_vassal() const { return kind_ == Kind::Vassal; }
  bool is_worker() const { return kind_ == Kind::Worker; }
  bool is_app() const { return kind_ == Kind::App; }
  // The number of a Vassal or Worker key (0 for App).
  ChildNum num() const { return num_; }
  // The UUID of an App key (nil for the others).
  const Uuid& uuid() const { return uuid_; }

  // The display form: "vassal12", "jw3", "app-<uuid>".
  std::string to_string() const;
  // The human-readable form: "vassal #12", "worker #3", "app[<uuid>]".
  std::string pretty() const;

  struct Split {
    std::string_view kind;  // "vassal", "worker" or "app"
    std::string text;       // the number in decimal, or the UUID text
    bool operator==(const Split&) const = default;
  };
  Split split() const;

  size_t hash() const;
  bool operator==(const ClientKey&) const = default;

 private:
  constexpr ClientKey(Kind kind, ChildNum num, const Uuid& id) : kind_(kind), num_(num), uuid_(id) {}

  Kind kind_ = Kind::Vassal;
  ChildNum num_ = 0;
  Uuid uuid_{};
};

}  // namespace quon::hub

template <>
struct std::hash<quon::hub::ClientKey> {
  size_t operator()(const quon::hub::ClientKey& k) const noexcept { return k.hash(); }
};

template <>
struct fmt::formatter<quon::hub::ClientKey> : fmt::formatter<std::string_view> {
  auto format(const quon::hub::ClientKey& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.to_string(), ctx);
  }
};

namespace quon::infra {

template <>
struct Codec<hub::ClientKey> {
  static constexpr size_t min_size = 2;
  static void write(CodecWriter& w, const hub::ClientKey& k);
  static Result<void> read(CodecReader& r, hub::ClientKey& k);
};

}  // namespace quon::infra
