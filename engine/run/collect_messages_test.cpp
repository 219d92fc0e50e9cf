/*
 * Pins the message encoding byte by byte, in both directions, for collected tests, collection
 * errors and dead workers. It then damages the good byte strings in one place each, or cuts them
 * short, and expects the decoder to refuse them.
 */
#include "run/collect_messages.hpp"

#include <gtest/gtest.h>

#include "infra/testing/assert_ok.hpp"

namespace quon::run {
namespace {

using Bytes = std::vector<uint8_t>;
using jobs::QueueId;

TEST(CollectMessages, GoldenBytesAndRejects) {
  Vassal2SchedMsg tests{CollectedTestsMsg{{{"t::a", {"k"}, QueueId::MainOnly}}, {"t::b"}, {0x28}, {}, {}, {}, {}}, {}};
  // After the two indexes come one test (id, one key, queue 1), one deselected id and one coverage
  // byte; the last four zeros are the empty errors, reports, notes and unimportable modules.
  Bytes want{0, 0, 1, 4, 't', ':', ':', 'a', 1, 1, 'k', 1, 1, 4, 't', ':', ':', 'b', 1, 0x28, 0, 0, 0, 0};
  EXPECT_EQ(encode_vassal2sched(tests), want);
  auto back = decode_vassal2sched(want);
  ASSERT_OK(back);
  EXPECT_EQ(*back, tests);

  // Tests collected after errors carry the errors and their reports, then
  // the collection's other notes and the modules that did not import.
  Vassal2SchedMsg went_on{CollectedTestsMsg{{{"t::a", {}, QueueId::Regular}}, {}, {}, {"boom"}, {9}, {7, 8}, {"m"}},
                          {}};
  Bytes want_went_on{0, 0, 1, 4, 't', ':', ':', 'a', 0, 2, 0, 0, 1, 4, 'b', 'o', 'o', 'm', 1, 9, 2, 7, 8, 1, 1, 'm'};
  EXPECT_EQ(encode_vassal2sched(went_on), want_went_on);
  auto back_went_on = decode_vassal2sched(want_went_on);
  ASSERT_OK(back_went_on);
  EXPECT_EQ(*back_went_on, went_on);

  Vassal2SchedMsg errs{CollectErrors{{"boom"}, {9}, {7}}, {}};
  Bytes want_errs{0, 1, 1, 4, 'b', 'o', 'o', 'm', 1, 9, 1, 7};
  EXPECT_EQ(encode_vassal2sched(errs), want_errs);
  auto back_errs = decode_vassal2sched(want_errs);
  ASSERT_OK(back_errs);
  EXPECT_EQ(*back_errs, errs);

  // Workers that kept dying at their start: the text alone.
  Vassal2SchedMsg died;
  died.workers_died = "dead";
  Bytes want_died{1, 4, 'd', 'e', 'a', 'd'};
  EXPECT_EQ(encode_vassal2sched(died), want_died);
  auto back_died = decode_vassal2sched(want_died);
  ASSERT_OK(back_died);
  EXPECT_EQ(*back_died, died);

  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes outer2 = want_died;
  outer2[0] = 2;
  Bytes died_trailing = want_died;
  died_trailing.push_back(0);
  Bytes queue3 = want;
  // Byte 11 is the test's queue: two indexes, the count, five bytes of id and three of keys come
  // before it.
  queue3[11] = 3;
  Bytes outer1 = want;
  // The inner index 0 is now read as the length of the text, which leaves the text empty.
  outer1[0] = 1;
  Bytes inner2 = want;
  inner2[1] = 2;
  Bytes many = want;
  // 127 tests of at least three bytes would need 381, and 21 bytes are left.
  many[2] = 0x7F;
  Bytes trailing = want;
  trailing.push_back(0);
  for (const auto& c : std::vector<Case>{{"queue index 3", queue3},
                                         {"outer index 1 without a text", outer1},
                                         {"outer index 2", outer2},
                                         {"text with trailing bytes", died_trailing},
                                         {"inner index 2", inner2},
                                         {"count past input", many},
                                         {"trailing", trailing}}) {
    EXPECT_FALSE(decode_vassal2sched(c.bytes)) << c.name;
  }
  // No proper prefix may decode: even the trailing zeros are needed, as an absent field is not
  // taken as empty.
  for (const Bytes* b : {&want, &want_went_on, &want_errs, &want_died}) {
    for (size_t n = 0; n < b->size(); ++n) {
      EXPECT_FALSE(decode_vassal2sched(std::span<const uint8_t>(b->data(), n))) << "cut at " << n;
    }
  }
}

}  // namespace
}  // namespace quon::run
