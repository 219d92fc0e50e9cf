#include "graph_serde/id_table.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace quon::graph_serde {
namespace {

// Keys spaced like arena records; the larger counts take the table past the
// size from which its slots are allocated on huge pages, by growing and by
// reserving up front.
TEST(IdTable, FindsEveryKeyAcrossGrowthAndReserve) {
  for (const size_t count : {size_t{0}, size_t{1}, size_t{13}, size_t{1000}, size_t{200'000}}) {
    for (const bool reserve : {false, true}) {
      SCOPED_TRACE(::testing::Message() << count << " keys, reserve " << reserve);
      std::vector<char> storage((count + 1) * 24);
      IdTable<const void*> table;
      if (reserve) table.reserve(count);
      for (size_t i = 0; i < count; ++i) table.insert_new(&storage[i * 24], i);
      ASSERT_EQ(table.size(), count);
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(table.get(&storage[i * 24]), i);
      EXPECT_EQ(table.get(&storage[count * 24]), std::nullopt);
      EXPECT_EQ(table.get(&storage[1]), std::nullopt);
    }
  }
}

TEST(IdTable, TextIdentitiesDifferByAddressAndLength) {
  const char text[] = "abcabc";
  IdTable<TextId> table;
  table.insert_new(TextId{text, 3}, 0);
  table.insert_new(TextId{text + 3, 3}, 1);
  table.insert_new(TextId{text, 6}, 2);
  EXPECT_EQ(table.get(TextId{text, 3}), 0u);
  EXPECT_EQ(table.get(TextId{text + 3, 3}), 1u);
  EXPECT_EQ(table.get(TextId{text, 6}), 2u);
  EXPECT_EQ(table.get(TextId{text, 2}), std::nullopt);
}

}  // namespace
}  // namespace quon::graph_serde
