/*
 * Exercises a session from creation to module loading, and the lock that guards access to it.
 * Creation must obtain a binary `builtins` module through the loader, so stub loaders stand in to
 * make that step fail in different ways. Other tests open a session through the fixture, load
 * modules into it and look them up again, or swap its loader. The lock tests need no session: they
 * work on a bare mutex and watch its depth and owner from two threads.
 */
#include "py/py_session.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "py/testing/py_fixture.hpp"

namespace quon::py {
namespace {

using testing::PyProject;

TEST(PySessionTest, CreateLoadsBuiltinsAndKeepsImportDirsInOrder) {
  PyProject p;
  p.mkdir("src");
  // The entries cover each form of directory: "src" is relative to the project, "" is the project
  // root and so has an empty relative path, and the absolute path outside the project falls under
  // the system root. The repeated "src" must stay, since duplicates are neither merged nor
  // reordered.
  PySession& s = p.open({"src", "", "src", "/usr/lib/python3.12"});
  ASSERT_NE(s.builtins(), nullptr);
  EXPECT_EQ(s.builtins()->name(), "builtins");
  // Creation alone has loaded builtins, exactly once; the accessor calls above add no load.
  EXPECT_EQ(p.loader->loads("builtins"), 1);
  std::vector<std::string> dirs;
  for (core::ImportDir* d : s.inner().root_env->import_path)
    dirs.push_back(fmt::format("{}:{}", d->source_root.to_string(), d->rel_path.native()));
  EXPECT_EQ(dirs, (std::vector<std::string>{"Uri(gh/acme/app):src", "Uri(gh/acme/app):", "Uri(gh/acme/app):src",
                                            "System:/usr/lib/python3.12"}));
}

// A project whose configuration gives no URI, outside any repository, is
// named after its directory: its import directory is kept under that root.
TEST(PySessionTest, ImportDirsOfProjectsWithoutUriKeepTheirLocalRoot) {
  PyProject p;
  p.file("anon/.quon/config.yaml", "project:\n  uri: \"\"\n");
  p.file("anon/m.py");
  PySessionConfig cfg = p.config({p.root() / "anon", p.root()});
  {
    log::Capture quiet(log::CRITICAL);
    cfg.workspace.load_projects(p.root() / "anon");
  }
  // Resolved here because `cfg` is moved into the context below and its workspace can't be used
  // after that.
  const env::SourceRootRef anon = cfg.workspace.resolve_path((p.root() / "anon").native()).root;
  ASSERT_EQ(anon.to_string(), fmt::format("Uri(file://{})", (p.root() / "anon").native()));
  PySessionContext ctx{live::SessionContext{}, std::move(cfg), p.loader, false};
  auto s = PySession::create(std::move(ctx));
  ASSERT_OK(s);
  std::vector<std::string> dirs;
  for (core::ImportDir* d : (*s)->inner().root_env->import_path)
    dirs.push_back(fmt::format("{}:{}", d->source_root.to_string(), d->rel_path.native()));
  // Both paths are the top of their own root, so nothing follows the colon. The nested project
  // wins for its own directory even though it lies inside the outer one.
  EXPECT_EQ(dirs, (std::vector<std::string>{anon.to_string() + ":", "Uri(gh/acme/app):"}));
}

// A loader that cannot load builtins, or gives a source module for it.
class NoBuiltins : public PyBinaryLoader {
 public:
  live::Result<PyModuleRef> load_module(PySession&, std::string_view) override {
    // "boom" is the innermost part of the message; the module error and the session's creation
    // each put their own prefix before it.
    return std::unexpected(live::Error(live::ModuleError::live("boom")));
  }
  std::optional<std::filesystem::path> find_module_origin(PySession&, std::string_view,
                                                          const std::filesystem::path&) override {
    return std::nullopt;
  }
  void print_stack() override {}
};

// Gives the project's builtins.py as the module builtins.
class SourceBuiltins : public NoBuiltins {
 public:
  // Whatever name is asked for, the module is made from builtins.py in the project's root, so that
  // file must exist before the session is created. A creation error is converted to `live::Error`
  // and returned.
  live::Result<PyModuleRef> load_module(PySession& s, std::string_view name) override {
    const std::string abs = (s.workspace().root_project()->root / "builtins.py").native();
    const core::ModuleInit init{s.arena().intern_str(name), s.inner().root_env, 0};
    auto m =
        QUON_TRY_MAP(s.create_source_module(init, s.workspace().resolve_path(abs), abs, std::nullopt), live::Error);
    return m;
  }
};

TEST(PySessionTest, CreateFailsWithoutBuiltins) {
  PyProject p;
  PySessionContext ctx{live::SessionContext{}, p.config({p.root()}), std::make_shared<NoBuiltins>(), false};
  ctx.session.job = core::testing::sample_job();
  auto s = PySession::create(std::move(ctx));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "Cannot load builtins module: Module load error: Live import failed: boom");

  // With a null loader, creation must return an error instead of calling through the pointer.
  PySessionContext none{live::SessionContext{}, p.config({p.root()}), nullptr, false};
  auto without = PySession::create(std::move(none));
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().to_string(), "Cannot load builtins module: no loader");

  // Here the load itself succeeds, and the session is refused because the module it gets is not a
  // binary one.
  p.file("builtins.py", "x = 1\n");
  PySessionContext source{live::SessionContext{}, p.config({p.root()}), std::make_shared<SourceBuiltins>(), false};
  auto from_source = PySession::create(std::move(source));
  ASSERT_FALSE(from_source);
  EXPECT_EQ(from_source.error().to_string(), "Cannot load builtins module: builtins is a source module");
}

// Module sources are read as the interpreter reads them, by their coding
// declaration: where a source module is made and through the session's
// source loader; undecodable bytes make no module.
TEST(PySessionTest, SourcesAreDecodedByTheirCodingDeclaration) {
  PyProject p;
  // In latin-1 the single byte E9 is é, which becomes the two bytes C3 A9 once decoded to UTF-8.
  // bad.py declares no coding, so Python's default of UTF-8 applies, and FF is invalid there.
  p.file("latin.py", "# -*- coding: latin-1 -*-\ns = '\xe9'\n");
  p.file("bad.py", "s = '\xff'\n");
  PySession& s = p.open();
  const std::string decoded = "# -*- coding: latin-1 -*-\ns = '\xc3\xa9'\n";

  const std::string latin = (p.root() / "latin.py").native();
  auto m = s.create_source_module(p.init("latin"), p.rooted(latin), latin, std::nullopt);
  ASSERT_OK(m);
  ASSERT_TRUE(m->is_source());
  EXPECT_EQ(m->as_source()->file_module->source.text(), decoded);
  // The second route to the same file must give the same decoded text, or source offsets would
  // differ between the two.
  const live::SourceFile* f = s.source_loader().find_source_file(p.rooted(latin));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->text(), decoded);

  const std::string bad = (p.root() / "bad.py").native();
  auto none = s.create_source_module(p.init("bad"), p.rooted(bad), bad, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().to_string().find(fmt::format("source file {} cannot be decoded: ", bad)), std::string::npos)
      << none.error().to_string();
}

TEST(PySessionTest, CoreLookupsAndFormatPos) {
  PyProject p;
  p.file("m.py", "x = 1\n");
  PySession& s = p.open();
  auto m = p.by_name("m");
  ASSERT_OK(m);
  EXPECT_EQ(s.get_py_ref(m->core()), *m);
  EXPECT_EQ(s.get_module_by_core(m->core()), m->to_live());
  // Allocated in the session's own arena but never loaded as a module, so the lookup must answer
  // with nothing.
  core::ModuleCore stranger(s.arena());
  EXPECT_EQ(s.get_module_by_core(&stranger), std::nullopt);
  EXPECT_EQ(s.find_module("m"), *m);
  EXPECT_EQ(s.find_module("nope"), std::nullopt);

  // A binary module has no source text to turn an offset into a position, so the message gives the
  // raw offset after the module's name.
  EXPECT_EQ(s.format_pos(PyModuleRef::binary(s.builtins()).to_live(), 7),
            "Invalid source offset in binary module: builtins:7");
  // Offset 4 in "x = 1" is the digit; for a source module the session's answer must match the file
  // module's own.
  EXPECT_EQ(s.format_pos(m->to_live(), 4), m->as_source()->file_module->format_pos(4));
}

TEST(PySessionTest, UseBaselineSwitchesLoaders) {
  PyProject p;
  PySession& s = p.open();
  const PyBinaryLoaderPtr live_loader = s.current_loader();
  core::PGraph baseline(infra::StableAlloc::create(), core::testing::sample_job());
  s.use_baseline(&baseline);
  EXPECT_NE(s.current_loader(), live_loader);
  // A null baseline brings back the loader that was current before. The second call shows that
  // repeating the switch changes nothing.
  s.use_baseline(nullptr);
  s.use_baseline(nullptr);
  EXPECT_EQ(s.current_loader(), live_loader);
}

// A loader that switches the session's loader while it is being called.
class SwitchingLoader : public testing::CountingLoader {
 public:
  live::Result<PyModuleRef> load_module(PySession& s, std::string_view name) override {
    // Only the name "switch" triggers the change, so builtins still loads normally while the
    // session is opened.
    if (name == "switch") s.use_baseline(nullptr);
    return CountingLoader::load_module(s, name);
  }
};

TEST(PySessionDeathTest, SwitchingLoadersDuringALoadStops) {
  // In this style the child process runs the test again from its start instead of continuing from
  // a fork, which suits a program that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PyProject p;
  // The loader must be replaced before `open`, as the session is created with it.
  p.loader = std::make_shared<SwitchingLoader>();
  p.open();
  EXPECT_DEATH((void)p.by_name("switch"), "already borrowed");
}

TEST(PySessionRefTest, ReentrantPerThread) {
  PySessionRef::Mutex mutex;
  PySessionRef ref(&mutex);
  std::atomic<bool> other_locked{false};
  // Declared outside the guarded blocks so that it can be joined after both guards are gone.
  std::thread other;
  {
    auto g1 = ref.lock();
    {
      auto g2 = ref.lock();
      EXPECT_EQ(ref.held_by_this_thread(), 2u);
      // Started while the depth is 2, so its `lock` has to wait through both releases.
      other = std::thread([&] {
        auto g = ref.lock();
        other_locked = true;
      });
    }
    // Dropping the inner guard lowers the depth from 2 to 1, and the thread still owns the mutex.
    EXPECT_EQ(ref.held_by_this_thread(), 1u);
    // The other thread waits until both guards are dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(other_locked);
  }
  // Joining while `g1` was alive would deadlock, because the other thread can't finish without the
  // mutex.
  other.join();
  EXPECT_TRUE(other_locked);
  EXPECT_EQ(ref.held_by_this_thread(), 0u);
  // An owner of 0 means that no thread holds the mutex.
  EXPECT_EQ(mutex.owner.load(), 0u);
}

TEST(PySessionRefTest, TryLockWaitsForNobody) {
  PySessionRef::Mutex mutex;
  PySessionRef ref(&mutex);
  {
    auto g = ref.lock();
    // Re-entry on the owning thread succeeds; another thread is refused.
    auto again = ref.try_lock();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(ref.held_by_this_thread(), 2u);
    bool other_got = true;
    // The immediate join makes the plain bool readable afterwards without a race.
    std::thread([&] { other_got = ref.try_lock().has_value(); }).join();
    EXPECT_FALSE(other_got);
  }
  bool free_got = false;
  // The attempt runs on another thread as before, so the only difference is that the mutex is now
  // free. The guard it obtains is a temporary, released before the thread ends, which leaves the
  // owner at 0.
  std::thread([&] { free_got = ref.try_lock().has_value(); }).join();
  EXPECT_TRUE(free_got);
  EXPECT_EQ(mutex.owner.load(), 0u);
}

}  // namespace
}  // namespace quon::py
