// Test helper of both hub transports: poll a hub until a number of events
// arrived. For tests only.
#pragma once

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "hub/traits.hpp"

namespace quon::hub::testing {

// Polls until `n` events arrived or `limit` passed; fails the test on an
// error or when fewer than `n` came.
inline std::vector<PollEvent> poll_events(Hub& hub, size_t n, std::chrono::milliseconds limit) {
  std::vector<PollEvent> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    auto r = hub.poll(std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now()), {});
    if (!r) {
      ADD_FAILURE() << r.error().to_string();
      break;
    }
    for (auto& e : *r) out.push_back(std::move(e));
  }
  EXPECT_EQ(out.size(), n);
  return out;
}

}  // namespace quon::hub::testing
