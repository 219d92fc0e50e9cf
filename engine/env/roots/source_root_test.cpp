/*
 * Covers interning of source roots, their text forms, and the check that keeps a path below its
 * root. The registry is global and keeps what it has interned, so tests measure growth against a
 * count taken at their start and use URIs of their own where that count matters. Most tests get
 * the registry from the fixture; the death test stands apart because it needs a process where init
 * has not run.
 */
#include "env/roots/source_root.hpp"

#include <barrier>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infra/log.hpp"

namespace quon::env {
namespace {

class SourceRootTest : public ::testing::Test {
 protected:
  void SetUp() override { SourceRootRegistry::init(); }
  SourceRootRegistry& reg() { return SourceRootRegistry::global(); }
};

TEST_F(SourceRootTest, FixedRootsAreSingleRecords) {
  EXPECT_EQ(reg().intern(SourceRoot::system()), reg().intern(SourceRoot::system()));
  EXPECT_EQ(reg().intern(SourceRoot::system()), reg().system());
  EXPECT_EQ(reg().intern(SourceRoot::deps_dir()), reg().deps_dir());
  EXPECT_EQ(reg().intern(SourceRoot::unknowns()), reg().unknowns());
  EXPECT_NE(reg().system(), reg().deps_dir());
  EXPECT_NE(reg().unknowns(), reg().deps_dir());
  // A default reference is a real reference to the fixed Unknowns record, not a null one.
  EXPECT_EQ(SourceRootRef(), reg().unknowns());
}

TEST_F(SourceRootTest, UriInterningIsByValue) {
  log::Capture cap(log::DEBUG);
  const size_t before = reg().uri_count();
  SourceRootRef a = reg().intern(SourceRoot::uri("test/uri-by-value"));
  // Assembled from two pieces, so a match with the first URI can only come from comparing text.
  SourceRootRef b = reg().intern(SourceRoot::uri(std::string("test/uri-") + "by-value"));
  SourceRootRef c = reg().intern(SourceRoot::uri("test/uri-other"));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a->uri_text(), "test/uri-by-value");
  // Three calls bring two distinct URIs. Interning either of them earlier in the process would
  // break this count and the event count below.
  EXPECT_EQ(reg().uri_count(), before + 2);
  // The hash is taken from the record's address, so equal references must hash alike.
  EXPECT_EQ(std::hash<SourceRootRef>{}(a), std::hash<SourceRootRef>{}(b));
  // One debug line per new URI, none for the repeat.
  auto events = cap.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::DEBUG);
  EXPECT_EQ(events[0].target, "quon_env::source_root");
  EXPECT_EQ(events[0].message, "Interning SourceRoot Project(test/uri-by-value)");
}

TEST_F(SourceRootTest, EmptyUriIsLoggedAndInterned) {
  log::Capture cap(log::ERROR);
  SourceRootRef a = reg().intern(SourceRoot::uri(""));
  SourceRootRef b = reg().intern(SourceRoot::uri(""));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.kind(), SourceRoot::Kind::Uri);
  // An empty URI keeps its own record of kind Uri; the registry does not turn it into Unknowns.
  EXPECT_NE(a, reg().unknowns());
  // Logged when first interned only (another test may have interned it first).
  EXPECT_LE(cap.events().size(), 1u);
  if (!cap.events().empty()) {
    EXPECT_EQ(cap.messages()[0], "Empty SourceRoot URI interned");
  }
}

TEST_F(SourceRootTest, ConcurrentInterningMakesOneRecordPerUri) {
  constexpr int kThreads = 8;
  constexpr int kUris = 50;
  const size_t before = reg().uri_count();
  // Sized before the threads start. Each thread appends only to its own inner vector, so no lock
  // is needed.
  std::vector<std::vector<SourceRootRef>> seen(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Holds every thread until all eight have arrived, to make their first insertions overlap.
      start.arrive_and_wait();
      // Thread 0 visits 0, 1, 2 and so on, thread 1 visits 0, 2, 4. Some strides skip URIs, but
      // thread 0 covers all 50, so the total below is exact.
      for (int i = 0; i < kUris; ++i) {
        // Threads walk the URIs in different orders so that first insertions race.
        const int u = (i * (t + 1)) % kUris;
        seen[t].push_back(reg().intern(SourceRoot::uri(fmt::format("test/concurrent/{}", u))));
        seen[t].push_back(reg().intern(SourceRoot::system()));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(reg().uri_count(), before + kUris);
  // Collected by address, so a duplicate record for one URI would enlarge the set. The 800
  // references must collapse to 51 records.
  std::set<const SourceRoot*> records;
  for (const auto& v : seen) {
    for (SourceRootRef r : v) {
      records.insert(r.get());
      if (r.kind() == SourceRoot::Kind::Uri) {
        EXPECT_EQ(r, reg().intern(SourceRoot::uri(r->uri_text())));
      }
    }
  }
  EXPECT_EQ(records.size(), size_t{kUris} + 1);  // the URIs and the fixed System record
}

TEST_F(SourceRootTest, TextForms) {
  SourceRootRef uri = reg().intern(SourceRoot::uri("a/b"));
  EXPECT_EQ(uri.to_string(), "Uri(a/b)");
  EXPECT_EQ(reg().system().to_string(), "System");
  EXPECT_EQ(reg().deps_dir().to_string(), "DepsDir");
  EXPECT_EQ(reg().unknowns().to_string(), "Unknowns");
  EXPECT_EQ(fmt::format("{}", uri), "Uri(a/b)");

  EXPECT_EQ((RootedPath{uri, "c/d.py"}.to_string()), "Uri(a/b):c/d.py");
  EXPECT_EQ(fmt::format("{}", RootedPath{reg().system(), "/usr/lib/x.py"}), "System:/usr/lib/x.py");
  // The byte 0xFF never occurs in UTF-8, so it is shown as the replacement character U+FFFD, whose
  // encoding is EF BF BD.
  EXPECT_EQ((RootedPath{reg().deps_dir(), "bad\xff.py"}.to_string()), "DepsDir:bad\xEF\xBF\xBD.py");

  // The debug form quotes the URI, unlike the plain text form.
  EXPECT_EQ(uri.debug_string(), "SourceRootRef(Uri(\"a/b\"))");
  EXPECT_EQ(reg().system().debug_string(), "SourceRootRef(System)");
}

TEST_F(SourceRootTest, OwnedAndBorrowedPaths) {
  SourceRootRef uri = reg().intern(SourceRoot::uri("a/b"));
  RootedPath borrowed{uri, "pkg/mod.py"};
  RootedPathBuf owned = borrowed.to_owned();
  EXPECT_EQ(owned.root, uri);
  EXPECT_EQ(owned.rel_path, std::filesystem::path("pkg/mod.py"));
  // as_path borrows the text held by owned, so the view is good only while owned lives unchanged.
  EXPECT_EQ(owned.as_path(), borrowed);
  EXPECT_EQ(fmt::format("{}", owned), "Uri(a/b):pkg/mod.py");
}

TEST_F(SourceRootTest, CheckedPathsStayInsideTheirRoot) {
  SourceRootRef uri = reg().intern(SourceRoot::uri("a/b"));
  struct Case {
    SourceRootRef root;
    std::string_view path;
    bool ok;
  };
  // "./pkg/./x/../../y.py" reaches depths 1, 2, 1, 0, 1 and passes, since "." is not counted.
  // "a..b" and "..c" are ordinary names: only a part that is exactly ".." steps up.
  const Case cases[] = {
      {uri, "pkg/mod.py", true},
      {uri, "", true},
      {uri, "pkg/../mod.py", true},
      {uri, "./pkg/./x/../../y.py", true},
      {uri, "a..b/..c", true},
      {uri, "/etc/passwd", false},
      {uri, "../x.py", false},
      {uri, "pkg/../../x.py", false},
      {uri, "..", false},
      {reg().deps_dir(), "site/x.py", true},
      {reg().deps_dir(), "/usr/lib/x.py", false},
      {reg().deps_dir(), "a/../../x.py", false},
      {reg().system(), "/usr/lib/x.py", true},
      {reg().system(), "../x.py", true},
      {reg().unknowns(), "/tmp/x.py", true},
  };
  for (const Case& c : cases) {
    auto r = RootedPathBuf::checked(c.root, c.path);
    EXPECT_EQ(r.has_value(), c.ok) << c.root.to_string() << " " << c.path;
    if (r) {
      EXPECT_EQ(r->root, c.root);
      // An accepted path comes back byte for byte, with no "." or ".." resolved.
      EXPECT_EQ(r->rel_path.native(), c.path);
    } else {
      EXPECT_EQ(r.error().kind(), infra::ErrorKind::InvalidData);
    }
  }
  EXPECT_EQ(check_rel_path(uri, "/etc/passwd").error().message(),
            "rooted path Uri(a/b):/etc/passwd is absolute, expected a path relative to its root");
  EXPECT_EQ(check_rel_path(uri, "x/../../y").error().message(),
            "rooted path Uri(a/b):x/../../y climbs out of its root with \"..\"");
}

TEST(SourceRootRegistryDeathTest, UseBeforeInitStops) {
  // A fresh process has no registry until init(): the threadsafe style
  // re-executes the test binary for this test alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // If a registry did exist, the child would exit with code 3, which does not match the expected
  // SIGABRT, so the test would fail instead of passing by accident. The parentheses are escaped
  // because the message is matched as a regular expression.
  EXPECT_EXIT(
      {
        if (SourceRootRegistry::try_global() == nullptr) SourceRootRegistry::global();
        std::exit(3);
      },
      ::testing::KilledBySignal(SIGABRT), "SourceRootRegistry not initialized - call init\\(\\) first");
}

}  // namespace
}  // namespace quon::env
