// The component walk over long import chains: each module is analysed from
// the load loop, and the module a statement imports first is loaded before
// the statement, so the native stack does not grow with the chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "py/symbol_dump.hpp"
#include "py/testing/py_fixture.hpp"

namespace quon::py {
namespace {

using testing::PyProject;

// A chain of `n` modules, each importing the next through one of the forms
// a statement can start with (so that every way of loading ahead is walked):
// `import m`, `from m import X`, an import in a try body, a dotted import of
// a package's child (the package is analysed first) and a from-import of a
// child module. With `cycle`, the last module imports the first. Returns
// the modules' names in chain order.
std::vector<std::string> write_chain(PyProject& p, int n, bool cycle) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(i % 5 >= 3 ? fmt::format("p{}.m", i) : fmt::format("m{}", i));
  auto path_of = [](const std::string& name) {
    std::string path = name;
    std::replace(path.begin(), path.end(), '.', '/');
    return path + ".py";
  };
  for (int i = 0; i < n; ++i) {
    const int j = i + 1;
    std::string link;
    if (j == n) {
      link = cycle ? fmt::format("import {}\n", names[0]) : "";
    } else {
      switch (j % 5) {
        case 0: link = fmt::format("import {}\n", names[j]); break;
        case 1: link = fmt::format("from {} import X as Y\n", names[j]); break;
        case 2: link = fmt::format("try:\n    import {}\nexcept ImportError:\n    pass\n", names[j]); break;
        case 3: link = fmt::format("import {}\n", names[j]); break;
        case 4: link = fmt::format("from p{} import m\n", j); break;
      }
      if (j % 5 >= 3) p.file(fmt::format("p{}/__init__.py", j), "");
    }
    // The last module has a function, to show that its uses resolve.
    p.file(path_of(names[i]), link + fmt::format("X = {}\n", i) + (j == n ? "def f():\n    return X\n" : ""));
  }
  return names;
}

struct ChainRun {
  size_t analysed = 0;
  size_t stack_spread = 0;            // bytes between the highest and lowest frame seen after an analysis
  std::vector<size_t> components;     // member counts, in completion order
  std::vector<std::string> errors;    // error-level messages
  std::vector<std::string> warnings;  // warning-level messages
};

ChainRun load_chain(PyProject& p, std::string_view first) {
  ChainRun run;
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  p.session->on_analyzed = [&](PySourceModule&) {
    const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    lo = std::min(lo, frame);
    hi = std::max(hi, frame);
    ++run.analysed;
  };
  p.session->on_component = [&](const std::vector<LoadStackEntry>& members) {
    run.components.push_back(members.size());
  };
  log::Capture logs(log::WARNING);
  EXPECT_OK(p.by_name(first));
  for (const auto& e : logs.events()) (e.level >= log::ERROR ? run.errors : run.warnings).push_back(e.message);
  run.stack_spread = hi - lo;
  return run;
}

TEST(ImportChainTest, LongImportChainsNestNoAnalyses) {
  // Long enough to overflow the stack under the sanitizers were the analyses
  // nested (a few hundred modules do); the spread shows any nesting.
  constexpr int N = 2000;
  PyProject p;
  const std::vector<std::string> names = write_chain(p, N, false);
  p.open();
  const ChainRun run = load_chain(p, names[0]);
  EXPECT_TRUE(run.errors.empty()) << run.errors[0];
  EXPECT_TRUE(run.warnings.empty()) << run.warnings[0];
  // The chain's modules and the packages of every fifth.
  EXPECT_EQ(run.analysed, N + 2 * N / 5);
  // With the analyses nested, each module would sit kilobytes deeper.
  EXPECT_LT(run.stack_spread, 64u * 1024) << "analyses nest on the native stack";
  // Every module completes on its own, the deepest first.
  EXPECT_EQ(run.components, std::vector<size_t>(run.analysed, 1));
  EXPECT_TRUE(p.session->load_stack().borrow()->empty());
  EXPECT_TRUE(p.session->pending_modules().borrow()->empty());

  // The bindings and uses along the chain are those of a short one.
  auto src = [&](const std::string& name) -> PySourceModule& { return *p.session->find_module(name)->as_source(); };
  EXPECT_EQ(binding_of(src("m0"), "Y"), "m1.X");
  EXPECT_EQ(binding_of(src("m1"), "m2"), "m2");
  EXPECT_EQ(binding_of(src("m2"), "p3"), "p3");
  EXPECT_EQ(binding_of(src("p3.m"), "m"), "p4.m");
  EXPECT_EQ(binding_of(src("p4.m"), "m5"), "m5");
  const core::FileModuleCore& last = *src(names[N - 1]).file_module->core;
  EXPECT_EQ(unit_symbols(*p.session, *last.units.at(last.units.len() - 1)),
            fmt::format("uses=[{0}.X] assigns=[{0}.f]", names[N - 1]));
}

TEST(ImportChainTest, AChainClosedIntoACycleIsOneComponent) {
  constexpr int N = 1000;
  PyProject p;
  const std::vector<std::string> names = write_chain(p, N, true);
  p.open();
  const ChainRun run = load_chain(p, names[0]);
  EXPECT_TRUE(run.errors.empty()) << run.errors[0];
  EXPECT_LT(run.stack_spread, 64u * 1024) << "analyses nest on the native stack";
  // The packages complete alone as they are loaded; the chain completes
  // last, as one component.
  ASSERT_FALSE(run.components.empty());
  EXPECT_EQ(run.components.back(), static_cast<size_t>(N));
  EXPECT_EQ(run.components.size(), 1 + 2 * N / 5);
  EXPECT_EQ(run.warnings, std::vector<std::string>{fmt::format("Circular imports: {} modules in SCC", N)});
  EXPECT_TRUE(p.session->load_stack().borrow()->empty());
  // The last module's import of the first binds the module in progress.
  EXPECT_EQ(binding_of(*p.session->find_module(names[N - 1])->as_source(), "m0"), "m0");
}

// A loader that imports through the interpreter runs the import hook, which
// may create the very module being loaded ahead: the hook gets it analysed.
class HookLoader : public testing::CountingLoader {
 public:
  live::Result<PyModuleRef> load_module(PySession& s, std::string_view name) override {
    if (name != "ext") return CountingLoader::load_module(s, name);
    const std::filesystem::path abs = s.workspace().root_project()->root / "vendor/ext.py";
    auto made = QUON_TRY_MAP(s.create_source_module(core::ModuleInit{s.arena().intern_str(name), s.inner().root_env, 0},
                                                    s.workspace().resolve_path(abs.native()), abs, std::nullopt),
                             live::Error);
    units_seen = made.as_source()->file_module->core->units.len();
    return made;
  }
  size_t units_seen = 0;
};

TEST(ImportChainTest, AModuleTheLoaderMakesIsAnalysedBeforeItReturns) {
  PyProject p;
  auto loader = std::make_shared<HookLoader>();
  p.loader = loader;
  p.file("src/m.py", "import ext\n");
  p.file("vendor/ext.py", "v = 1\ndef f():\n    return v\n");
  p.open({"src"});
  log::Capture logs(log::ERROR);
  ASSERT_OK(p.by_name("m"));
  EXPECT_EQ(loader->units_seen, 2u);
  EXPECT_EQ(binding_of(*p.session->find_module("m")->as_source(), "ext"), "ext");
  EXPECT_TRUE(logs.events().empty()) << logs.events()[0].message;
}

}  // namespace
}  // namespace quon::py
