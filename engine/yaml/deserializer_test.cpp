/*
 * Checks typed reading of single scalars, of whole records from text and of records from files.
 * The scalar and record tests are tables whose rows pair an input with the expected outcome, so
 * exact error messages are part of what is tested. Scalars go through a bare Deserializer, while
 * records go through from_text or from_file and so also cover parsing, key order and error
 * wrapping.
 */
#include "yaml/deserializer.hpp"

#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "infra/testing/assert_ok.hpp"
#include "yaml/parser.hpp"
#include "yaml/testing/records.hpp"

namespace quon::yaml {
namespace {

using testing::Daemon;
using testing::Services;

// The scalar of `key: <text>` read by `read_one`, or "error: " + display.
template <class F>
std::string reading(std::string_view text, F&& read_one) {
  Metadata md;
  // The text becomes the value of one key, so an empty text reads as null.
  auto doc = parse("v: " + std::string(text) + "\n", md);
  if (!doc) return "parse error: " + doc.error().to_string();
  // No recorder is passed, and doc stays alive until read_one returns because the reader only
  // points into it.
  Deserializer d(*doc->get("v"));
  return read_one(d);
}

std::string as_text(Deserializer& d) {
  auto v = d.deserialize_string();
  return v ? *v : "error: " + v.error().to_string();
}
std::string as_bool(Deserializer& d) {
  auto v = d.deserialize_bool();
  return v ? (*v ? "true" : "false") : "error: " + v.error().to_string();
}
std::string as_u16(Deserializer& d) {
  auto v = d.deserialize_u16();
  return v ? std::to_string(*v) : "error: " + v.error().to_string();
}

TEST(TypedReading, Scalars) {
  struct Case {
    const char* text;
    std::string (*read)(Deserializer&);
    const char* expected;
  };
  // Text comes from the parsed value, not its spelling, so 007 gives "7". A "got" in a number's
  // error shows that the value was read as a string: .nan arrives as one here, while nan does not.
  // The upper limit is tried from both sides, with 65535 accepted and 70000 refused whether quoted
  // or not.
  const Case cases[] = {
      {"true", as_text, "true"},
      {"12", as_text, "12"},
      {"1.0", as_text, "1"},
      {"1.50", as_text, "1.5"},
      {"007", as_text, "7"},
      {"~", as_text, ""},
      {"[a]", as_text, "error: Invalid value: expected string"},
      {"Yes", as_bool, "true"},
      {"ON", as_bool, "true"},
      {"off", as_bool, "false"},
      {"'no'", as_bool, "false"},
      {"", as_bool, "false"},
      {"1", as_bool, "error: Invalid value: expected bool"},
      {"maybe", as_bool, "error: Invalid value: expected bool, got 'maybe'"},
      {"{a: 1}", as_bool, "error: Invalid value: expected bool"},
      {"8080", as_u16, "8080"},
      {"\"8080\"", as_u16, "8080"},
      {"'+80'", as_u16, "80"},
      {"65535", as_u16, "65535"},
      {"80.9", as_u16, "80"},
      {"~", as_u16, "0"},
      {"70000", as_u16, "error: Serialization error: invalid value: integer `70000`, expected u16"},
      {"'70000'", as_u16, "error: Serialization error: invalid value: integer `70000`, expected u16"},
      {"1e6", as_u16, "error: Serialization error: invalid value: integer `1000000`, expected u16"},
      {"-1", as_u16, "error: Invalid value: expected unsigned integer"},
      {"-0.5", as_u16, "error: Invalid value: expected unsigned integer"},
      {".nan", as_u16, "error: Invalid value: expected unsigned integer, got '.nan'"},
      {"nan", as_u16, "error: Invalid value: expected unsigned integer"},
      {"true", as_u16, "error: Invalid value: expected unsigned integer"},
      {"'-5'", as_u16, "error: Invalid value: expected unsigned integer, got '-5'"},
      {"'8a'", as_u16, "error: Invalid value: expected unsigned integer, got '8a'"},
      {"[1]", as_u16, "error: Invalid value: expected unsigned integer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reading(c.text, c.read), c.expected) << c.text;
  }
}

TEST(TypedReading, Structs) {
  struct Case {
    const char* text;
    const char* error;  // "" when it reads
  };
  // The first two rows leave listen null or with only an unknown key, which still yields a default
  // Listen. The empty document reads as an empty mapping, so it fails on the missing field and not
  // on its type, unlike the list and the plain word. The last two rows show errors from nested
  // readers arriving unchanged.
  const Case cases[] = {
      {"listen:\n", ""},
      {"listen:\n  unknown: {a: [1]}\nother: 2\n", ""},
      {"", "Serialization error: missing field `listen`"},
      {"- a\n", "Invalid value: expected mapping"},
      {"hello\n", "Invalid value: expected mapping"},
      {"listen: 5\n", "Invalid value: expected mapping"},
      {"listen:\nlisten:\n", "Serialization error: duplicate field `listen`"},
      {"listen:\n  extra_listen_addrs: x\n", "Invalid value: expected sequence"},
      {"listen:\n  extra_listen_addrs: [a, [b]]\n", "Invalid value: expected string"},
  };
  for (const Case& c : cases) {
    auto r = from_text<Daemon>(c.text);
    if (*c.error == '\0') {
      EXPECT_OK(r) << c.text;
      if (r) {
        EXPECT_EQ(r->value.listen, testing::Listen{}) << c.text;
      }
    } else {
      // Stops the test here, since error() may not be called on a result that holds a value.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
  }
}

TEST(TypedReading, RecordsTheKeyOrderOfEveryStruct) {
  auto r = from_text<Services>(
      "services:\n"
      "  - port: 1\n"
      "    name: a\n"
      "  - enabled: true\n"
      "    port: 2\n"
      "title: t\n");
  ASSERT_OK(r);
  EXPECT_FALSE(r->metadata.field_order.is_recording());
  EXPECT_EQ(r->metadata.field_order.finalized.at("Services"), (FieldOrder::Names{"services", "title"}));
  // The first item has port before name, the second enabled before port. The type gets one merged
  // order that satisfies both.
  EXPECT_EQ(r->metadata.field_order.finalized.at("Service"), (FieldOrder::Names{"enabled", "port", "name"}));
  ASSERT_EQ(r->value.services.size(), 2u);
  EXPECT_EQ(r->value.services[1].port, 2);
}

TEST(TypedReading, FileErrorsNameTheFile) {
  // The process id keeps test processes running at the same time out of each other's files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quon-yaml-read-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto missing = dir / "missing.yaml";
  auto r = from_file<Daemon>(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InFile);
  ASSERT_NE(r.error().source(), nullptr);
  EXPECT_EQ(r.error().source()->kind(), ErrorKind::Serialization);
  // The path prefix comes from the outer InFile error and the rest from its source.
  EXPECT_EQ(r.error().to_string(), missing.string() + ": Serialization error: No such file or directory (os error 2)");

  const auto bad = dir / "bad.yaml";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read.
  std::ofstream(bad) << "listen:\n  web_port: *x\n";
  EXPECT_EQ(from_file<Daemon>(bad).error().to_string(),
            bad.string() + ": Unsupported YAML feature: Anchors and aliases are not supported");

  const auto good = dir / "good.yaml";
  std::ofstream(good) << "listen:\n  web_port: 1\n";
  auto ok = from_file<Daemon>(good);
  ASSERT_OK(ok);
  EXPECT_EQ(ok->value.listen.web_port, 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quon::yaml
