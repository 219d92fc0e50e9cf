/*
 * Checks the text forms of trace parent, trace state and baggage, and the environment variables
 * that carry them to child processes. The first groups hand strings straight to the parse and
 * format functions. The middle ones set real process variables and read them back through
 * EnvExtractor and extract_propagated_context. ExportTest binds a trace context to the thread,
 * opens spans and checks the exported map, once feeding it back through extraction. Variables and
 * the bound context outlive a test body, so ScopedEnv and TearDown have to remove them.
 */
#include "tracer/otel_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "tracer/testing/sink.hpp"
#include "tracer/trace_access.hpp"

namespace quon::tracer {
namespace {

using testing::CollectingSink;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::make_span;
using ::testing::UnorderedElementsAre;

// Fixed layout of 55 characters: 2 for the version, 32 for the trace id, 16 for the parent id and
// 2 for the flags, with three dashes between. The malformed cases below are variations of it.
constexpr std::string_view VALID = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

TEST(TraceparentTest, ReadsAndWritesVersion00) {
  auto ctx = parse_traceparent(VALID);
  ASSERT_OK(ctx);
  // Bytes keep the order of the text: the first pair "0a" lands at index 0 and the last pair "9c"
  // at index 15.
  EXPECT_EQ(ctx->trace_id[0], 0x0a);
  EXPECT_EQ(ctx->trace_id[15], 0x9c);
  EXPECT_EQ(ctx->span_id_u64(), 0xb7ad6b7169203331u);
  EXPECT_EQ(ctx->trace_flags, 1);
  // Parsing alone does not mark a context remote; extraction from the environment does, as a later
  // test checks.
  EXPECT_FALSE(ctx->is_remote);
  EXPECT_EQ(format_traceparent(*ctx), VALID);
  // A later version may carry more fields after its first four.
  EXPECT_OK(parse_traceparent("cc-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00-whatever"));
  EXPECT_OK(parse_traceparent("01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00"));
}

TEST(TraceparentTest, RejectsMalformedValues) {
  struct Case {
    const char* value;
    const char* reason;
  };
  // Each reason pins the check that must fire, not just the failure. A trailing dash is refused
  // under version 00, although version cc above may continue after one; "01x" under cc fails
  // because the extra text does not start with a dash. Hex digits must be lower case.
  const Case cases[] = {
      {"", "too short"},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-0", "too short"},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-", "exactly four fields"},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01 ", "exactly four fields"},
      {"ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", "version ff"},
      {"0g-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", "bad version"},
      {"cc-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01x", "separators"},
      {"00_0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", "separators"},
      {"00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01", "bad trace id"},
      {"00-0af7651916cd43dd8448eb211c80319c-B7AD6B7169203331-01", "bad parent id"},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b716920333 -01", "bad parent id"},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-0x", "bad trace flags"},
      {"00-00000000000000000000000000000000-b7ad6b7169203331-01", "all-zero trace id"},
      {"00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01", "all-zero parent id"},
  };
  for (const Case& c : cases) {
    auto r = parse_traceparent(c.value);
    // A fatal assertion, because the next line reads the error and a successful result has none.
    ASSERT_FALSE(r) << c.value;
    EXPECT_THAT(r.error(), HasSubstr(c.reason)) << c.value;
  }
}

TEST(TracestateTest, MembersAndTheirGrammar) {
  // Blanks around a member are trimmed and the empty member between the two commas is skipped,
  // while the blank inside "x y" belongs to the value.
  auto ok = parse_tracestate(" congo=t61rcWkgMzE ,, rojo=00f067aa0ba902b7,tenant1@sys=x y");
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, (TraceState{{"congo", "t61rcWkgMzE"}, {"rojo", "00f067aa0ba902b7"}, {"tenant1@sys", "x y"}}));
  EXPECT_EQ(format_tracestate(*ok), "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7,tenant1@sys=x y");
  EXPECT_EQ(parse_tracestate("")->size(), 0u);

  std::string many;
  // Builds k0 to k32, which is 33 distinct keys and so one above the limit; distinct names keep
  // the duplicate check out of the way.
  for (int i = 0; i < 33; ++i) many += fmt::format("k{}=v,", i);
  // Covers a missing or second equals sign, a bad first letter, an empty value, control
  // characters, a repeated key, and an empty or digit-led part around the at sign.
  const char* bad[] = {
      "noequals", "Upper=x", "1abc=x", "a=", "a=x\ty", "a=b=c", "a=x,a=y", "t@=x", "@s=x", "t@1s=x", "a=\x7f",
  };
  for (const char* b : bad) EXPECT_FALSE(parse_tracestate(b)) << b;
  EXPECT_THAT(parse_tracestate(many).error(), HasSubstr("more than 32"));
}

TEST(BaggageTest, ValuesArePercentDecodedAndPropertiesKept) {
  // The comma inside the brackets has to arrive as %2C, since a raw one would start a new member.
  // Blanks around separators are dropped.
  auto b = parse_baggage("quon.span_key=test:t%5B1%2C2%5D ; prop;k=v , other = x%25y");
  ASSERT_OK(b);
  ASSERT_EQ(b->entries().size(), 2u);
  EXPECT_EQ(*b->get("quon.span_key"), "test:t[1,2]");
  EXPECT_EQ(b->entries()[0].properties, "prop;k=v");
  EXPECT_EQ(*b->get("other"), "x%y");
  EXPECT_EQ(b->get("missing"), nullptr);
  EXPECT_TRUE(parse_baggage("")->empty());
  // Later duplicates replace earlier ones.
  EXPECT_EQ(*parse_baggage("a=1,a=2")->get("a"), "2");
}

TEST(BaggageTest, RejectsMalformedValues) {
  std::string many;
  // The comma goes before every entry but the first, so the list has no empty member and is
  // refused for its 65 entries alone.
  for (int i = 0; i < 65; ++i) many += fmt::format("{}k{}=v", i ? "," : "", i);
  const std::string long_value = "k=" + std::string(8200, 'v');
  // Unlike trace state, a trailing comma is an error here. "%ff" is a well-formed escape, but the
  // byte it yields is not valid UTF-8.
  const std::string cases[] = {
      "noequals", "=v",    "k y=v", "k=a b",  "k=\"q\"",   "k=a\\b", "k=%",      "k=%4",
      "k=%zz",    "k=%ff", "a=1,",  "a=1;=x", "a=1;p=a b", many,     long_value,
  };
  // Only the first 40 characters are printed, so a failure on the 8202-byte case stays readable.
  for (const std::string& c : cases) EXPECT_FALSE(parse_baggage(c)) << c.substr(0, 40);
}

TEST(BaggageTest, EncodingRoundTripsAwkwardSpanKeys) {
  // These keys hold the characters that baggage itself uses or forbids: comma, semicolon, equals
  // sign, blank, percent, quote, backslash and non-ASCII letters.
  const std::string keys[] = {
      "test:test_plain",    "test:test_x[a,b]",       "test:test_y[1;2 = 3]",
      "test:test_pct[50%]", "test:t\"quoted\"\\back", "test:tést[ü]",
  };
  for (const std::string& key : keys) {
    Baggage out;
    out.set("quon.span_key", key);
    const std::string text = format_baggage(out);
    auto in = parse_baggage(text);
    ASSERT_OK(in) << text;
    EXPECT_EQ(*in->get("quon.span_key"), key) << text;
  }
  // Brackets and the colon stay readable; the comma, the blank and the percent sign are escaped.
  EXPECT_EQ(baggage_encode("test:a[b,c] 50%"), "test:a[b%2Cc]%2050%25");
}

// ---------------------------------------------------------------------------
// The environment of child processes.

class ScopedEnv {
 public:
  // A null value removes the variable for the scope, which shields a test from whatever the test
  // process inherited.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Unsets the variable and does not bring back an earlier value, so nested scopes for one name
  // all end with it absent.
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  // Borrowed, not copied: the name must outlive the object, which string literals do.
  const char* name_;
};

TEST(EnvInjectorTest, UpperCasesKeysAndReplaces) {
  EnvInjector inj;
  inj.set("traceparent", "a");
  // Both spellings become TRACEPARENT, so "b" replaces "a" and two entries remain in the map.
  inj.set("TraceParent", "b");
  inj.set("baggage", "c");
  EXPECT_THAT(inj.map(), UnorderedElementsAre(std::pair<const std::string, std::string>("TRACEPARENT", "b"),
                                              std::pair<const std::string, std::string>("BAGGAGE", "c")));
}

TEST(EnvExtractorTest, RemembersWhatItFound) {
  ScopedEnv unset("TRACEPARENT", nullptr);
  EnvExtractor ex;
  EXPECT_FALSE(ex.get("traceparent"));
  ScopedEnv first("TRACEPARENT", "first");
  EXPECT_EQ(ex.get("traceparent"), "first") << "an unset variable is looked up again";
  ::setenv("TRACEPARENT", "second", 1);
  // The first value found is cached per extractor. The variable now holds "second", which only a
  // new extractor sees.
  EXPECT_EQ(ex.get("traceparent"), "first");
  EXPECT_EQ(EnvExtractor().get("traceparent"), "second");
  ScopedEnv bad("BAGGAGE", "k=\xff");
  EXPECT_FALSE(ex.get("baggage")) << "not valid text";
}

TEST(EnvExtractorTest, MalformedValuesAreIgnoredWithADebugLog) {
  // Only the parent id is wrong, being all zero. The parent is dropped as a whole, yet the baggage
  // is still used.
  ScopedEnv tp("TRACEPARENT", "00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01");
  ScopedEnv ts("TRACESTATE", "a=1");
  ScopedEnv bg("BAGGAGE", "quon.span_key=test:t");
  log::Capture capture(log::DEBUG);
  PropagatedContext ctx = extract_propagated_context(EnvExtractor());
  EXPECT_FALSE(ctx.parent);
  EXPECT_EQ(ctx.parent_span_id(), 0u);
  EXPECT_EQ(ctx.span_key(), "test:t");
  // A single event: the well-formed trace state has no parent to attach to and adds no message of
  // its own.
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].level, log::DEBUG);
  EXPECT_THAT(capture.events()[0].message, HasSubstr("ignoring TRACEPARENT: invalid traceparent"));
}

TEST(EnvExtractorTest, ValidContextWithBadStateKeepsTheParent) {
  // The view is copied to get a terminated string. The temporary lives to the end of the
  // statement, and setenv makes its own copy.
  ScopedEnv tp("TRACEPARENT", std::string(VALID).c_str());
  ScopedEnv ts("TRACESTATE", "a=1,a=2");
  ScopedEnv bg("BAGGAGE", "bad baggage");
  log::Capture capture(log::DEBUG);
  PropagatedContext ctx = extract_propagated_context(EnvExtractor());
  ASSERT_TRUE(ctx.parent);
  EXPECT_TRUE(ctx.parent->is_remote);
  EXPECT_THAT(ctx.parent->trace_state, IsEmpty());
  EXPECT_EQ(ctx.parent_span_id(), 0xb7ad6b7169203331u);
  EXPECT_FALSE(ctx.span_key());
  // One message for the duplicate trace state key and one for the baggage; neither costs the
  // parent.
  EXPECT_EQ(capture.events().size(), 2u);
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bytes 0x10 to 0x1f make the job id easy to recognise when it reappears as the trace id.
    for (uint8_t i = 0; i < 16; ++i) job.bytes[i] = static_cast<uint8_t>(0x10 + i);
    ASSERT_OK(set_trace_context(TraceContext(sink, sink->snapshot(), "w", {}, job)));
  }
  // Closing ends spans still open, and binding null leaves the thread without a context for the
  // next test.
  void TearDown() override {
    TraceContext::close(SpanResult::OK);
    ASSERT_OK(bind_shared_trace_context(nullptr));
  }
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  db::Uuid job;
};

TEST_F(ExportTest, NothingWithoutACoverageSpan) {
  EXPECT_THAT(export_otel_env(), IsEmpty());
  TraceContext::start_span(make_span("session", "s"));
  EXPECT_THAT(export_otel_env(), IsEmpty());
}

TEST_F(ExportTest, CoverageSpanBecomesTheChildsParent) {
  TraceContext::start_span(make_span("session", "s"));
  db::Span cov = make_span("test", "test_x[a,b]", SpanFlags().with_coverage(1).bits());
  // A fixed id makes the exported parent predictable: 1 is written as 0000000000000001.
  cov.id = 1;
  TraceContext::start_span(std::move(cov));
  // The innermost span has no coverage flag, so the export must look past it to the one below.
  TraceContext::start_span(make_span("call", "c"));
  const EnvMap env = export_otel_env();
  EXPECT_EQ(env.size(), 3u);
  EXPECT_EQ(env.at("TRACEPARENT"), "00-101112131415161718191a1b1c1d1e1f-0000000000000001-01");
  EXPECT_EQ(env.at("TRACESTATE"), "");
  EXPECT_EQ(env.at("BAGGAGE"), "quon.span_key=test:test_x[a%2Cb]");

  // What the child reads back from that environment.
  ScopedEnv tp("TRACEPARENT", env.at("TRACEPARENT").c_str());
  ScopedEnv ts("TRACESTATE", env.at("TRACESTATE").c_str());
  ScopedEnv bg("BAGGAGE", env.at("BAGGAGE").c_str());
  PropagatedContext child = extract_propagated_context(EnvExtractor());
  ASSERT_TRUE(child.parent);
  EXPECT_EQ(child.parent->trace_id, job.bytes);
  EXPECT_EQ(child.parent_span_id(), 1u);
  EXPECT_EQ(child.span_key(), "test:test_x[a,b]");
}

TEST_F(ExportTest, WithoutAJobOnlyTheSpanKeyIsWritten) {
  TraceParent p;
  // Index 7 is the lowest byte, giving span id 5. With a usable span id, it is the absent job that
  // keeps TRACEPARENT out.
  p.span_id[7] = 5;
  p.span_key = "test:t";
  EXPECT_THAT(otel_env_for(p),
              UnorderedElementsAre(std::pair<const std::string, std::string>("BAGGAGE", "quon.span_key=test:t")));
}

}  // namespace
}  // namespace quon::tracer
