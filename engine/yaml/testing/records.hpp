// Small record types for the typed reader's and the writer's tests: the shape
// of the daemon file, and a list of services identified by name.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/deserializer.hpp"
#include "yaml/writer.hpp"

namespace quon::yaml::testing {

// Key strings are spelled out in FIELDS, serialize_fields and the comparisons in deserialize, so a
// renamed key has to change wherever it occurs.
struct Listen {
  static constexpr std::string_view TYPE_NAME = "ListenConfig";
  static constexpr std::array<std::string_view, 5> FIELDS = {"docker_bridge_addr", "listen_on_docker_bridge",
                                                             "extra_listen_addrs", "web_port", "kv_port"};

  std::string docker_bridge_addr = "172.17.0.1";
  bool listen_on_docker_bridge = false;
  std::vector<std::string> extra_listen_addrs;
  std::uint16_t web_port = 29111;
  std::uint16_t kv_port = 29120;

  template <class W>
  void serialize_fields(W& w) const {
    w.field("docker_bridge_addr", docker_bridge_addr);
    w.field("listen_on_docker_bridge", listen_on_docker_bridge);
    w.field("extra_listen_addrs", extra_listen_addrs);
    w.field("web_port", web_port);
    w.field("kv_port", kv_port);
  }

  static Result<Listen> deserialize(Deserializer& d) {
    // Starts from the member initialisers; the callback overwrites just the member whose key it is
    // handed, so a key absent from the input leaves, for example, web_port at 29111.
    Listen c;
    QUON_TRY(read_struct(d, TYPE_NAME, FIELDS, [&](std::string_view key, Deserializer& v) -> Result<void> {
      if (key == "docker_bridge_addr") return read(v, c.docker_bridge_addr);
      if (key == "listen_on_docker_bridge") return read(v, c.listen_on_docker_bridge);
      if (key == "extra_listen_addrs") return read(v, c.extra_listen_addrs);
      if (key == "web_port") return read(v, c.web_port);
      // Takes whatever key got past the comparisons; among the names in FIELDS that is kv_port. A
      // new field needs its own comparison above, otherwise its value would be read into kv_port.
      return read(v, c.kv_port);
    }));
    return c;
  }

  // Compares member by member, so two records whose extra_listen_addrs hold the same texts in a
  // different order are unequal.
  bool operator==(const Listen&) const = default;
};

struct Daemon {
  static constexpr std::string_view TYPE_NAME = "DaemonConfig";
  static constexpr std::array<std::string_view, 1> FIELDS = {"listen"};

  Listen listen;

  template <class W>
  void serialize_fields(W& w) const {
    w.field("listen", listen);
  }

  static Result<Daemon> deserialize(Deserializer& d) {
    Daemon c;
    // Remembers that the callback ran. Without it, a missing listen would look the same as one
    // spelled out with the default values, because c.listen starts from those defaults.
    bool seen = false;
    QUON_TRY(read_struct(d, TYPE_NAME, FIELDS, [&](std::string_view, Deserializer& v) -> Result<void> {
      seen = true;
      return read(v, c.listen);
    }));
    // Has to follow read_struct, since the flag is settled only after the callback had its chance
    // to run.
    if (!seen) return std::unexpected(missing_field("listen"));
    return c;
  }
};

struct Service {
  static constexpr std::string_view TYPE_NAME = "Service";
  static constexpr std::array<std::string_view, 4> FIELDS = {"name", "id", "port", "enabled"};

  std::string name;
  std::string id;
  std::uint16_t port = 0;
  bool enabled = true;

  template <class W>
  void serialize_fields(W& w) const {
    w.field("name", name);
    // The condition is false for an empty id. Empty is also what a new Service starts with, so
    // reading a mapping without the key gives back the same value.
    w.optional_field("id", id, !id.empty());
    w.field("port", port);
    w.field("enabled", enabled);
  }

  static Result<Service> deserialize(Deserializer& d) {
    // Unlike Daemon there is no check after read_struct; a member whose key is absent keeps its
    // initial value, such as port 0 or enabled true.
    Service c;
    QUON_TRY(read_struct(d, TYPE_NAME, FIELDS, [&](std::string_view key, Deserializer& v) -> Result<void> {
      if (key == "name") return read(v, c.name);
      if (key == "id") return read(v, c.id);
      if (key == "port") return read(v, c.port);
      return read(v, c.enabled);
    }));
    return c;
  }
};

struct Services {
  static constexpr std::string_view TYPE_NAME = "Services";
  static constexpr std::array<std::string_view, 2> FIELDS = {"title", "services"};

  std::string title;
  std::vector<Service> services;

  template <class W>
  void serialize_fields(W& w) const {
    w.field("title", title);
    w.field("services", services);
  }

  static Result<Services> deserialize(Deserializer& d) {
    Services c;
    QUON_TRY(read_struct(d, TYPE_NAME, FIELDS, [&](std::string_view key, Deserializer& v) -> Result<void> {
      if (key == "title") return read(v, c.title);
      return read(v, c.services);
    }));
    return c;
  }
};

// A record with a single text field, for round trips of texts.
struct Note {
  static constexpr std::string_view TYPE_NAME = "Note";
  static constexpr std::array<std::string_view, 2> FIELDS = {"text", "after"};

  std::string text;
  std::uint16_t after = 1;

  template <class W>
  void serialize_fields(W& w) const {
    // The text goes first and the number second, so in a round trip another value follows the
    // text.
    w.field("text", text);
    w.field("after", after);
  }

  static Result<Note> deserialize(Deserializer& d) {
    Note c;
    QUON_TRY(read_struct(d, TYPE_NAME, FIELDS, [&](std::string_view key, Deserializer& v) -> Result<void> {
      if (key == "text") return read(v, c.text);
      return read(v, c.after);
    }));
    return c;
  }
};

}  // namespace quon::yaml::testing
