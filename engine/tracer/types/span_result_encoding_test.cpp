/*
 * Checks that a span result keeps its number as a Python twin, as a compact message and in the
 * graph stream, and that both decoders refuse 13, the first number past the range. The loops go by
 * number, so each value takes part.
 */
#include <gtest/gtest.h>

#include "graph_serde/graph_serde.hpp"
#include "graph_serde/type_hash.hpp"
#include "infra/testing/assert_ok.hpp"
#include "tracer/types/span_result.hpp"
#include "tracer/types/span_result_codec.hpp"
#include "tracer/types/span_result_serde.hpp"

namespace quon::tracer {
namespace {

TEST(SpanResultTest, PythonNamesAndTwin) {
  const char* names[] = {"NOT_SET",
                         "OK",
                         "FAILED",
                         "ERROR",
                         "SKIPPED_IN_CODE",
                         "KILLED",
                         "XPASS",
                         "XFAIL",
                         "SKIPPED_BY_CONFIG",
                         "INTERNAL_ERROR",
                         "OK_FLAKY",
                         "SKIPPED_AUTO"};
  for (uint8_t n = 0; n < SPAN_RESULT_COUNT; ++n) {
    const SpanResult r = *span_result_from_u8(n);
    auto py = to_py(r);
    // Number 12 must leave the loop here: names has twelve entries, so names[12] would read past
    // its end.
    if (n == 12) {
      EXPECT_FALSE(py) << "SKIPPED_AFTER_ERROR has no Python counterpart";
      continue;
    }
    ASSERT_TRUE(py) << int(n);
    EXPECT_EQ(static_cast<uint8_t>(*py), n);
    EXPECT_EQ(from_py(*py), r);
    EXPECT_EQ(py_span_result_name(*py), names[n]);
  }
  EXPECT_EQ(span_result_name(SpanResult::SKIPPED_REDUNDANT), "SKIPPED_REDUNDANT");
  EXPECT_EQ(py_span_result_name(PySpanResult::SKIPPED_AUTO), "SKIPPED_AUTO");
}

TEST(SpanResultTest, CompactEncodingIsOneByte) {
  for (uint8_t n = 0; n < SPAN_RESULT_COUNT; ++n) {
    const SpanResult r = *span_result_from_u8(n);
    const auto bytes = infra::encode(r);
    ASSERT_EQ(bytes, std::vector<uint8_t>{n});
    EXPECT_EQ(*infra::decode<SpanResult>(bytes), r);
  }
  // The first byte past the range, then two with the top bit set, the last being the largest.
  for (uint8_t bad : {uint8_t{13}, uint8_t{0x80}, uint8_t{0xff}}) {
    auto r = infra::decode<SpanResult>(std::vector<uint8_t>{bad});
    ASSERT_FALSE(r) << int(bad);
    EXPECT_EQ(r.error().kind(), infra::ErrorKind::InvalidData);
  }
  EXPECT_EQ(infra::decode<SpanResult>(std::vector<uint8_t>{13}).error().to_string(), "invalid span result 13");
}

TEST(SpanResultTest, GraphStreamRoundTripAndUnknownMark) {
  using namespace graph_serde;
  // Runs one past the last value on purpose, so that 13 takes the error branch.
  for (uint8_t n = 0; n <= 13; ++n) {
    const std::vector<uint8_t> bytes{n};
    DeserializeSession session(infra::StableAlloc::create());
    SpanReader reader(bytes);
    Source in(reader);
    auto r = deserialize<SpanResult>(session, in);
    if (n == 13) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "Deserialize enum: unexpected mark: 13");
      continue;
    }
    ASSERT_OK(r) << int(n);
    EXPECT_EQ(to_u8(*r), n);

    std::vector<uint8_t> out;
    VecWriter w(out);
    Sink sink(w);
    SerializeSession ss;
    ASSERT_OK(serialize(*r, ss, sink));
    // The sink may still hold the byte back, so it is flushed before out is compared.
    ASSERT_OK(sink.flush());
    EXPECT_EQ(out, bytes);
  }
}

TEST(SpanResultTest, SchemaDescription) {
  // Written out in full instead of built from SPAN_RESULT_NAMES, so that a renamed or reordered
  // entry, which would change the schema hash of saved graphs, fails here.
  EXPECT_EQ(graph_serde::type_description<SpanResult>(),
            "enum SpanResult(NOT_SET=0()OK=1()FAILED=2()ERROR=3()SKIPPED_IN_CODE=4()KILLED=5()XPASS=6()XFAIL=7()"
            "SKIPPED_BY_CONFIG=8()INTERNAL_ERROR=9()OK_FLAKY=10()SKIPPED_REDUNDANT=11()SKIPPED_AFTER_ERROR=12())");
}

}  // namespace
}  // namespace quon::tracer
