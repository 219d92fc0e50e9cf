/*
 * Checks the scheduler and worker message formats by encoding hand-built values and decoding them
 * again. Each message has an owning form and a view form that reads the encoded bytes in place,
 * and the message tests hold the two to the same values, the same re-encoded bytes and the same
 * error texts. The helpers test_task and sample_span supply the values, so byte counts and offsets
 * written into the tests depend on what those helpers set. The remaining tests pin down the text
 * of task ids, the selection labels and notes, and the cutting of long init errors.
 */
#include "scheduler/protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "infra/testing/assert_ok.hpp"

namespace quon::scheduler {

using jobs::MAX_TASK_DEPTH;
using jobs::SelectLabel;
using jobs::SelectResult;
using jobs::TaskId;
using jobs::WorkerTask;
using jobs::WorkerTaskKind;

namespace {

using Bytes = std::vector<uint8_t>;

TEST(TaskIdText, ParentThenIndex) {
  // The initializer takes the index first and the parent second, while the text prints the parent
  // first: {3, 17} becomes "17.3".
  EXPECT_EQ((TaskId{17, std::nullopt}.to_string()), "17");
  EXPECT_EQ((TaskId{3, 17}.to_string()), "17.3");
  EXPECT_EQ(fmt::format("{}", (TaskId{5, 0})), "0.5");  // parent 0 is present
}

// The table fixes the rule: a baseline of 0 is New whatever was selected, fewer selected than the
// baseline is Redundant, and a selected count equal to a nonzero baseline is Selected.
TEST(SelectResultLabel, FollowsBaselineAndSelectedCounts) {
  struct Case {
    uint8_t baseline, selected;
    SelectLabel label;
  };
  const Case cases[] = {
      {0, 0, SelectLabel::New},       {0, 3, SelectLabel::New},      {2, 1, SelectLabel::Redundant},
      {2, 0, SelectLabel::Redundant}, {2, 2, SelectLabel::Selected}, {1, 1, SelectLabel::Selected},
  };
  for (const auto& c : cases) {
    SelectResult s;
    s.baseline_count = c.baseline;
    s.selected_count = c.selected;
    EXPECT_EQ(s.label(), c.label) << int(c.baseline) << "/" << int(c.selected);
  }
}

// The note depends on selected_count and not on the label: with a baseline of 2 it is empty at 0
// selected and filled in at 1, although the table above labels 2/1 Redundant. Each reason gets its
// own "select trace:" heading, and no newline ends the text.
TEST(SelectResultNote, ListsEveryReason) {
  SelectResult s;
  s.baseline_count = 2;
  s.change_count = 4;
  s.reasons = {"a.py:3 changed", "b.py:9 changed"};
  EXPECT_EQ(s.start_note(), "");
  s.selected_count = 1;
  EXPECT_EQ(s.start_note(),
            ", selected due to 4 code changes\nselect trace:\na.py:3 changed\nselect trace:\nb.py:9 changed");
}

// Builds the task that the tests below share. ExactBytes and the patched offsets in
// DecodingRefusesMalformedInput rely on these values, so changing one here means recomputing them
// there; change_count 300, for instance, takes two bytes.
WorkerTask test_task(uint64_t index, std::optional<uint64_t> parent, std::string name) {
  WorkerTask t;
  t.kind = WorkerTaskKind::Test;
  t.name = std::move(name);
  t.id = TaskId{index, parent};
  t.max_attempts = 3;
  t.attempt = 1;
  t.select = SelectResult{2, 1, 300, true, {"why"}};
  return t;
}

// Pins the wire layout byte by byte, which a round trip alone would not do, since encoder and
// decoder could change together. Numbers are written 7 bits at a time, low bits first, with the
// high bit set while more follow: 200 is 0x48 plus 1 * 128, giving C8 01, and 300 is 0x2C plus 2 *
// 128, giving AC 02.
TEST(WorkerTaskCodec, ExactBytes) {
  const WorkerTask t = test_task(200, 7, "t");
  const Bytes expected = {
      0x01,                       // kind Test
      0x01, 't',                  // name
      0xC8, 0x01,                 // index 200
      0x01, 0x07,                 // parent present, 7
      0x03, 0x01,                 // max_attempts, attempt
      0x02, 0x01,                 // baseline_count, selected_count
      0xAC, 0x02,                 // change_count 300
      0x01,                       // collected
      0x01, 0x03, 'w', 'h', 'y',  // reasons
      0x00,                       // no children
  };
  EXPECT_EQ(infra::encode(t), expected);
}

TEST(Sched2Worker, EmptyAssignWorkIsTwoZeroBytes) {
  // The first zero is the variant number of AssignWork, the second the count of its tasks.
  EXPECT_EQ(Sched2WorkerMsg{Sched2WorkerMsg::AssignWork{}}.encode(), (Bytes{0, 0}));
}

// Fills a span row with distinct values, so that swapped fields show up in a comparison. The end
// time and rss_private_delta are negative to cover signed values. Without attribs the row ends in
// the map's zero count; with them it ends in the bytes of "k" and "v", which the duplicate-key
// test cuts off.
db::Span sample_span(bool with_attribs) {
  db::Span s;
  s.resource_id.bytes[0] = 0x80;
  s.resource_id.bytes[15] = 1;
  s.job_id.bytes[7] = 9;
  s.parent_id = 12;
  s.type = "test";
  s.id = 99;
  s.name = "tests/test_a.py::test_x";
  s.flags = 0x100000;
  s.result = 2;
  s.attempt = 1;
  s.error = "AssertionError";
  s.start_time = db::UtcTime(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  s.end_time = db::UtcTime(std::chrono::nanoseconds(-5));
  s.elapsed = 10;
  s.cpu = 7;
  s.iops = 3;
  s.rss_private_delta = -20;
  if (with_attribs) s.attribs = {{"k", "v"}};
  return s;
}

TEST(Worker2Sched, SpanWithoutAttribsEndsWithZero) {
  const Bytes bytes = infra::encode(sample_span(false));
  EXPECT_EQ(bytes.back(), 0);
}

// Sends each listed variant through both decoders. The position in the vector must equal the
// variant number, because the loops compare it with the first encoded byte; a new variant
// therefore goes in at its own number and not just anywhere.
TEST(Messages, RoundTripEveryVariant) {
  WorkerTask group;
  group.kind = WorkerTaskKind::Group;
  group.name = "tests/test_a.py";
  group.id = TaskId{17, std::nullopt};
  group.children = {test_task(0, 17, "tests/test_a.py::a"), test_task(1, 17, "tests/test_a.py::b")};
  WorkerTask discovery = group;
  discovery.kind = WorkerTaskKind::Discovery;

  const std::vector<Sched2WorkerMsg> to_worker = {
      {Sched2WorkerMsg::AssignWork{{test_task(1, std::nullopt, "x"), group, discovery}}},
      {Sched2WorkerMsg::StealWork{uint64_t{1} << 40}},
      {Sched2WorkerMsg::SetAffinity{{0, 2, 4}}},
      {Sched2WorkerMsg::Ext{{1, 2, 3}}},
  };
  for (size_t i = 0; i < to_worker.size(); ++i) {
    const Bytes bytes = to_worker[i].encode();
    EXPECT_EQ(bytes[0], i);
    auto back = Sched2WorkerMsg::decode(bytes);
    ASSERT_OK(back) << i;
    EXPECT_EQ(*back, to_worker[i]) << i;
    auto view = Sched2WorkerView::decode(bytes);
    ASSERT_OK(view) << i;
    // The view is compared by encoding it again, which shows that it kept every byte of the
    // message without first copying it into an owning one.
    EXPECT_EQ(infra::encode(*view), bytes) << i;
  }
  // Tasks read in place copy out whole, children and reasons included.
  const Bytes assign = to_worker[0].encode();
  const auto& tasks = std::get<Sched2WorkerMsg::AssignWork>(to_worker[0].value).tasks;
  // The view reads from the bytes of `assign`, so that buffer is a named variable that lives as
  // long as the view is used.
  auto view = Sched2WorkerView::decode(assign);
  ASSERT_OK(view);
  const auto* work = view->get_if<Sched2WorkerView::AssignWork>();
  ASSERT_NE(work, nullptr);
  ASSERT_EQ(work->tasks.size(), tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) EXPECT_EQ(work->tasks[i].to_owned(), tasks[i]) << i;
  EXPECT_EQ(work->tasks[1].children[1].select.reasons.size(), 1u);
  EXPECT_EQ(*work->tasks[1].children[1].select.reasons.begin(), "why");

  // The fields are the task id, the span, the payload bytes and the now_idle flag. The same value
  // serves alone in TaskFinished and twice in FinishedBatch.
  const TaskFinishedMsg finished{TaskId{0, 17}, sample_span(true), {0xde, 0xad}, false};
  const std::vector<Worker2SchedMsg> from_worker = {
      {Worker2SchedMsg::TaskStarted{TaskId{3, 17}}},
      {Worker2SchedMsg::TaskFinished{finished}},
      {Worker2SchedMsg::RequestWork{12, 3}},
      {Worker2SchedMsg::InitFailed{"ImportError: no module named x"}},
      {Worker2SchedMsg::FinishedBatch{{finished, finished}, {7}, false}},
      {Worker2SchedMsg::Ext{{}}},
      {Worker2SchedMsg::StealAnswer{2}},
  };
  for (size_t i = 0; i < from_worker.size(); ++i) {
    const Bytes bytes = from_worker[i].encode();
    EXPECT_EQ(bytes[0], i);
    auto back = Worker2SchedMsg::decode(bytes);
    ASSERT_OK(back) << i;
    EXPECT_EQ(*back, from_worker[i]) << i;
    auto view = Worker2SchedView::decode(bytes);
    ASSERT_OK(view) << i;
    EXPECT_EQ(infra::encode(*view), bytes) << i;
  }
  // Index 4 is the FinishedBatch entry and index 3, used further down, is InitFailed; reordering
  // the vector above would break both lookups.
  const Bytes batch = from_worker[4].encode();
  auto batch_view = Worker2SchedView::decode(batch);
  ASSERT_OK(batch_view);
  const auto* b = batch_view->get_if<Worker2SchedView::FinishedBatch>();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->results.size(), 2u);
  EXPECT_EQ(b->results[1].to_owned(), finished);
  EXPECT_EQ(std::vector<uint8_t>(b->payload.begin(), b->payload.end()), Bytes{7});
  const Bytes init_failed = from_worker[3].encode();
  auto failed = Worker2SchedView::decode(init_failed);
  ASSERT_OK(failed);
  EXPECT_EQ(failed->get_if<Worker2SchedView::InitFailed>()->error, "ImportError: no module named x");
}

// A span row sent with a key twice: copied out of the frame it keeps the last
// value, as the owning decode does.
TEST(Worker2Sched, SpanReadInPlaceCopiesOutLikeTheOwnedRow) {
  Bytes bytes = infra::encode(sample_span(true));
  // The next line removes a fixed five bytes, so this first makes sure the encoding still ends
  // with the map's value.
  ASSERT_EQ(bytes.back(), 'v');
  bytes.resize(bytes.size() - 5);  // drop the map: count, "k", "v"
  // The new map claims two entries, each a length-prefixed key and value: "k" to "v", then "k" to
  // "w".
  for (char c : {'\x02', '\x01', 'k', '\x01', 'v', '\x01', 'k', '\x01', 'w'}) bytes.push_back(static_cast<uint8_t>(c));
  auto owned = infra::decode<db::Span>(bytes);
  auto view = infra::decode<db::SpanView>(bytes);
  ASSERT_OK(owned);
  ASSERT_OK(view);
  // The view still shows both entries, and encoding it gives back the duplicate; only the copy
  // made by to_owned() merges them into one key.
  EXPECT_EQ(view->attribs.size(), 2u);
  EXPECT_EQ(view->to_owned(), *owned);
  EXPECT_EQ(owned->attribs.at("k"), "w");
  EXPECT_EQ(infra::encode(*view), bytes);
  db::Span expected = sample_span(true);
  expected.attribs["k"] = "w";
  EXPECT_EQ(*owned, expected);
}

// The error text of a failed decode, nothing for a success.
template <class T>
std::optional<std::string> error_of(const infra::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error().to_string();
}

// The encoding of `msg` with the byte at `pos` replaced.
Bytes patched(const Bytes& bytes, size_t pos, uint8_t value) {
  Bytes out = bytes;
  // at() throws when the position is past the end, so a wrong offset fails the test instead of
  // writing outside the message.
  out.at(pos) = value;
  return out;
}

TEST(Messages, DecodingRefusesMalformedInput) {
  // A RequestWork-free batch: variant 4, one result, payload, request_more.
  const TaskFinishedMsg finished{TaskId{0, std::nullopt}, sample_span(false), {}, false};
  const Bytes batch = Worker2SchedMsg{Worker2SchedMsg::FinishedBatch{{finished}, {}, true}}.encode();
  const Bytes single = Worker2SchedMsg{Worker2SchedMsg::TaskFinished{finished}}.encode();
  // Encodes as variant 0, index 3, parent flag 1, parent 1, which puts the option byte at offset
  // 2.
  const Bytes started = Worker2SchedMsg{Worker2SchedMsg::TaskStarted{TaskId{3, 1}}}.encode();
  // The one-letter name keeps the offsets easy to count: kind is at 2, the index at 5, the parent
  // flag at 6 and change_count at 11 and 12, so collected falls at 13.
  const Bytes assign = Sched2WorkerMsg{Sched2WorkerMsg::AssignWork{{test_task(1, std::nullopt, "x")}}}.encode();

  struct Case {
    const char* what;
    Bytes bytes;
    bool to_worker;
  };
  // Flags accept only 0 or 1, hence the patched 2s. The long varint has eleven bytes, while 64
  // bits need at most ten. In the UTF-8 case 0xC3 calls for a continuation byte and 0x28 is none.
  // The forged count claims 4294967295 tasks with no data behind it.
  const Case cases[] = {
      {"request_more byte 2", patched(batch, batch.size() - 1, 2), false},
      {"now_idle byte 2", patched(single, single.size() - 1, 2), false},
      {"option byte 2 in parent", patched(started, 2, 2), false},
      // AssignWork: variant, count, kind, name (2 bytes), index, then parent.
      {"option byte 2 in a task's parent", patched(assign, 6, 2), true},
      // ...then max_attempts, attempt, baseline, selected, change_count, collected.
      {"collected byte 2", patched(assign, 13, 2), true},
      {"task kind 4", patched(assign, 2, 4), true},
      {"StealAnswer without its count", Bytes{6}, false},
      {"Worker2SchedMsg variant 7", Bytes{7, 0}, false},
      {"Sched2WorkerMsg variant 4", Bytes{4, 0}, true},
      {"truncated", Bytes(single.begin(), single.end() - 1), false},
      {"trailing byte",
       [&] {
         // A complete message with one extra byte must fail, so a decoder has to use up its whole
         // input.
         Bytes b = started;
         b.push_back(0);
         return b;
       }(),
       false},
      {"empty", Bytes{}, true},
      {"varint too long", Bytes{1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, true},
      {"invalid UTF-8", Bytes{3, 2, 0xC3, 0x28}, false},
      {"forged task count", Bytes{0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, true},
  };
  for (const auto& c : cases) {
    // Both forms refuse it with the same error.
    const auto owned =
        c.to_worker ? error_of(Sched2WorkerMsg::decode(c.bytes)) : error_of(Worker2SchedMsg::decode(c.bytes));
    const auto in_place =
        c.to_worker ? error_of(Sched2WorkerView::decode(c.bytes)) : error_of(Worker2SchedView::decode(c.bytes));
    // Checked before the comparison, because two decoders that both wrongly succeeded would
    // compare equal as nullopt.
    ASSERT_TRUE(owned) << c.what;
    EXPECT_EQ(in_place, owned) << c.what;
  }
}

// Input cut anywhere fails in both forms alike.
TEST(Messages, ViewsRefuseEveryCutLikeOwnedMessages) {
  // The é takes two bytes, so one of the cuts below lands in the middle of a character.
  WorkerTask group = test_task(4, std::nullopt, "tests/test_é.py");
  group.kind = WorkerTaskKind::Group;
  group.children = {test_task(0, 4, "tests/test_é.py::a")};
  const Bytes assign = Sched2WorkerMsg{Sched2WorkerMsg::AssignWork{{group, test_task(5, std::nullopt, "b")}}}.encode();
  const TaskFinishedMsg finished{TaskId{0, 4}, sample_span(true), {1, 2, 3}, false};
  const Bytes batch = Worker2SchedMsg{Worker2SchedMsg::FinishedBatch{{finished, finished}, {9}, false}}.encode();
  // The cut stops one byte short of the full size, since the whole message is valid. Equal error
  // texts at each cut mean that both forms notice the same problem first.
  for (size_t cut = 0; cut < assign.size(); ++cut) {
    const auto part = std::span(assign).first(cut);
    const auto owned = error_of(Sched2WorkerMsg::decode(part));
    ASSERT_TRUE(owned) << cut;
    EXPECT_EQ(error_of(Sched2WorkerView::decode(part)), owned) << cut;
  }
  for (size_t cut = 0; cut < batch.size(); ++cut) {
    const auto part = std::span(batch).first(cut);
    const auto owned = error_of(Worker2SchedMsg::decode(part));
    ASSERT_TRUE(owned) << cut;
    EXPECT_EQ(error_of(Worker2SchedView::decode(part)), owned) << cut;
  }
}

// A lone task counts as depth 1, so the loop adds depth - 1 groups around the leaf. Exactly
// MAX_TASK_DEPTH levels must decode and one more must be refused in both forms. The expected text
// spells the limit out as 8, whereas the depths come from the constant.
TEST(Messages, DeeplyNestedTasksAreRefused) {
  auto nested = [](unsigned depth) {
    WorkerTask t = test_task(0, std::nullopt, "leaf");
    for (unsigned i = 1; i < depth; ++i) {
      WorkerTask parent = test_task(i, std::nullopt, "g");
      parent.kind = WorkerTaskKind::Group;
      parent.children.push_back(std::move(t));
      // The moved-from task gets a new value here before the next pass uses it.
      t = std::move(parent);
    }
    return Sched2WorkerMsg{Sched2WorkerMsg::AssignWork{{t}}}.encode();
  };
  EXPECT_OK(Sched2WorkerMsg::decode(nested(MAX_TASK_DEPTH)));
  EXPECT_OK(Sched2WorkerView::decode(nested(MAX_TASK_DEPTH)));
  auto deep = Sched2WorkerMsg::decode(nested(MAX_TASK_DEPTH + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "worker task nested deeper than 8 levels");
  EXPECT_EQ(error_of(Sched2WorkerView::decode(nested(MAX_TASK_DEPTH + 1))), deep.error().to_string());
}

// Error texts are limited to 200 bytes, and a character that would cross the limit is dropped
// whole. With 198 x's and a four-byte character the end would be at 202, so only 198 bytes stay.
TEST(InitFailed, ErrorTextIsCutAtACharacterBoundary) {
  struct Case {
    std::string error;
    size_t kept;
  };
  const std::string e_acute = "\xC3\xA9";
  const Case cases[] = {
      {std::string(150, 'x'), 150},
      {std::string(200, 'x'), 200},
      {std::string(300, 'x'), 200},
      {std::string(199, 'x') + e_acute, 199},         // the character would end at byte 201
      {std::string(198, 'x') + e_acute + "yy", 200},  // ends exactly at 200
      {std::string(198, 'x') + "\xF0\x9F\x98\x80", 198},
  };
  for (const auto& c : cases) {
    const auto msg = Worker2SchedMsg::init_failed(c.error);
    const auto* f = msg.get_if<Worker2SchedMsg::InitFailed>();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->error, c.error.substr(0, c.kept));
    // Decoding refuses invalid UTF-8, so a cut through a character would make this fail.
    EXPECT_OK(Worker2SchedMsg::decode(msg.encode())) << c.kept;
  }
}

}  // namespace
}  // namespace quon::scheduler
