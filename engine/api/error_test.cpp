/*
 * Pins the exact texts of the store's errors, the kind each variant reports and the lower error it
 * exposes. Display texts are checked from a table, through both to_string and the fmt formatter;
 * the other tests build errors one by one. The strings are compared whole, so any change of
 * wording, quoting or prefix in the error code must be made here too.
 */
#include "api/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "infra/debug_quote.hpp"

namespace quon::api {
namespace {

using infra::ErrorKind;

TEST(StoreError, DisplayTexts) {
  // The expected text below holds Linux's number for this error, 111, and its system wording. Its
  // kind prints as Other because io_kind_name gives socket failures that name.
  const infra::Error refused = infra::Error::from_errno(ECONNREFUSED, "connect");
  struct Case {
    // Names the row in a failure message, since all rows share the same two checks.
    const char* what;
    Error error;
    std::string display;
  };
  // The first two rows differ in more than the cause: with one, "tcp connect error" vanishes from
  // the display text; without one, the client's debug form takes its place. In the last rows each
  // context() call puts its message in front, so c, then b, then a reads "a: b: c".
  const Case cases[] = {
      {"Db, network with a cause", Error(ChError::network("tcp connect error", refused)),
       "Database connection failed: Os { code: 111, kind: Other, message: \"connect: Connection refused (os error "
       "111)\" }"},
      {"Db, network without a cause", Error(ChError::network("connection closed before message completed")),
       "Database connection failed: Network(\"connection closed before message completed\")"},
      {"Db, timeout", Error(ChError::timed_out()), "Database connection timed out: TimedOut"},
      {"Db, row not found", Error(ChError::row_not_found()),
       "Database error: no rows returned by a query that expected to return at least one row"},
      {"Db, bad response", Error(ChError::bad_response("Code: 60. DB::Exception: Table default.x does not exist")),
       "Database error: bad response: Code: 60. DB::Exception: Table default.x does not exist"},
      {"Db, schema mismatch", Error(ChError::schema_mismatch("JobStatus: column `nope` is not in table job_status")),
       "Database error: schema mismatch: JobStatus: column `nope` is not in table job_status"},
      {"Db, row decoding",
       Error(ChError::row_binary(db::RowBinaryError(db::RowBinaryError::Kind::UnexpectedEnd, "data ends"))),
       "Database error: data ends"},
      {"Db, invalid params", Error(ChError::invalid_params("error escaping table name: empty")),
       "Database error: invalid params: error escaping table name: empty"},
      {"Db, compression", Error(ChError::compression("lz4 failed")), "Database error: compression error: lz4 failed"},
      {"Db, decompression", Error(ChError::decompression("checksum mismatch")),
       "Database error: decompression error: checksum mismatch"},
      {"Db, custom", Error(ChError::custom("odd")), "Database error: odd"},
      {"BadRequest", Error::bad_request("cannot parse job reference `j13`"),
       "Bad request: cannot parse job reference `j13`"},
      {"Io", Error(infra::Error(ErrorKind::Other, "TLS config required for secure mode")),
       "IO error: TLS config required for secure mode"},
      {"NotFound", Error::not_found(), "Not found"},
      {"Forbidden", Error::forbidden("role may not read configs"), "Forbidden: role may not read configs"},
      {"Other, one message", Error(GeneralError("no baseline")), "no baseline"},
      {"Other, context and cause", Error(GeneralError("connection reset").context("load baseline j0307.12")),
       "load baseline j0307.12: connection reset"},
      {"Other, three messages", Error(GeneralError("c").context("b").context("a")), "a: b: c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display) << c.what;
    // Formatting goes through the fmt::formatter specialization, which must give the same text as
    // to_string.
    EXPECT_EQ(fmt::format("{}", c.error), c.display) << c.what;
  }
}

TEST(StoreError, DebugForms) {
  EXPECT_EQ(Error::not_found().debug(), "NotFound");
  // The payload's quotes and newline must come out escaped, so the debug form stays on one line.
  EXPECT_EQ(Error::bad_request("say \"hi\"\n").debug(), "BadRequest(\"say \\\"hi\\\"\\n\")");
  EXPECT_EQ(Error::forbidden("no").debug(), "Forbidden(\"no\")");
  EXPECT_EQ(Error(ChError::timed_out()).debug(), "Db(TimedOut)");
  EXPECT_EQ(Error(ChError::row_not_found()).debug(), "Db(RowNotFound)");
  EXPECT_EQ(Error(infra::Error(ErrorKind::Other, "x")).debug(), "Io(Custom { kind: Other, error: \"x\" })");
  // The chain is listed with the outermost context first, though "inner" was given first.
  EXPECT_EQ(Error(GeneralError("inner").context("outer")).debug(), "Other([\"outer\", \"inner\"])");
  EXPECT_EQ(ChError::row_binary(db::RowBinaryError(db::RowBinaryError::Kind::InvalidValue, "bad")).debug(),
            "RowBinary(InvalidValue, \"bad\")");
  // The literal is split because \x takes every hex digit that follows, and b is one: joined, it
  // would be the single byte 0x1b. The four bytes are a, 0x01, b and a tab.
  EXPECT_EQ(infra::debug_quote(std::string("a\x01"
                                           "b\t",
                                           4)),
            "\"a\\u{1}b\\t\"");
}

TEST(StoreError, SourceOfEachVariant) {
  const ChError ch = ChError::row_not_found();
  // The error is a named object because source() returns a pointer into it, which would dangle
  // after a temporary was gone.
  const Error db(ch);
  // ASSERT stops the test here on a mismatch; std::get on the wrong alternative would throw.
  ASSERT_TRUE(std::holds_alternative<const ChError*>(db.source()));
  // Compares values, not addresses, as the pointer leads to the copy held by db and not to ch.
  EXPECT_EQ(*std::get<const ChError*>(db.source()), ch);

  const Error io(infra::Error::not_found("gone"));
  ASSERT_TRUE(std::holds_alternative<const infra::Error*>(io.source()));
  EXPECT_EQ(std::get<const infra::Error*>(io.source())->message(), "gone");

  const Error other(GeneralError("x").context("y"));
  ASSERT_TRUE(std::holds_alternative<const GeneralError*>(other.source()));
  // message() gives the outermost context, "y", not the root cause "x".
  EXPECT_EQ(std::get<const GeneralError*>(other.source())->message(), "y");

  // These three variants wrap no lower error, so the cause chain ends at once.
  for (const Error& e : {Error::bad_request("b"), Error::not_found(), Error::forbidden("f")}) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(e.source())) << e.debug();
  }
}

// kind() casts the variant's index, so this catches an enumerator or alternative moved out of step
// with the other. All six kinds are covered; a new one needs a line here.
TEST(StoreError, KindsFollowTheVariants) {
  EXPECT_EQ(Error(ChError::timed_out()).kind(), Error::Kind::Db);
  EXPECT_EQ(Error::bad_request("").kind(), Error::Kind::BadRequest);
  EXPECT_EQ(Error(infra::Error::other("")).kind(), Error::Kind::Io);
  EXPECT_EQ(Error::not_found().kind(), Error::Kind::NotFound);
  EXPECT_EQ(Error::forbidden("").kind(), Error::Kind::Forbidden);
  EXPECT_EQ(Error(GeneralError("")).kind(), Error::Kind::Other);

  // A caller wraps a store error as the cause of a general error of its own.
  const Error e = Error(ChError::timed_out());
  // Only the display text enters the chain, as its root cause, so the wrapped error's kind can no
  // longer be queried from it.
  const GeneralError wrapped = GeneralError(e.to_string()).context("find baseline");
  EXPECT_EQ(wrapped.to_string(), "find baseline: Database connection timed out: TimedOut");
}

}  // namespace
}  // namespace quon::api
