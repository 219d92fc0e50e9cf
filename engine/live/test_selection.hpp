// The part of the test registry that the baseline diff and the graph walker
// write to, as an interface the registry (select/test_registry.hpp)
// implements; the live layer does not depend on the test layer.
//
// A registered test is seen here as its task definition, whose selection
// facts the walker updates (`select.reasons`: one reason per selecting
// baseline; `select.selected_count`: baselines that selected it;
// `select.change_count`: the most hits of one baseline), and its per-baseline
// hit table, with one entry per loaded baseline that knows the test, made
// when the baseline's tests are registered.
//
//   auto t = registry.find_test("tests/test_a.py::test_x");
//   if (t) t->baseline_hits->borrow_mut()->at(job).hits++;
//
// Single-threaded, on the master's main thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "core/borrow_cell.hpp"
#include "jobs/job_ref.hpp"
#include "jobs/task.hpp"

namespace quon::live {

// One loaded baseline's view of a test.
struct BaselineHit {
  uint32_t hits = 0;    // how often that baseline's walk reached the test
  bool failed = false;  // the test failed in that baseline

  bool operator==(const BaselineHit&) const = default;
};

// Keyed by the address of the baseline's job record, which lives as long as
// the baseline's graph.
using BaselineHits = std::map<const jobs::JobRef*, BaselineHit>;

struct SelectableTest {
  jobs::TaskDef* def;
  core::BorrowCell<BaselineHits>* baseline_hits;
};

class TestSelection {
 public:
  virtual ~TestSelection() = default;
  // The registered test of that full name, or none.
  virtual std::optional<SelectableTest> find_test(std::string_view name) = 0;
  // Records the relative path of a module that a baseline diff found
  // unchanged.
  virtual void add_unmodified_module(std::string_view rel_path) = 0;
};

}  // namespace quon::live
