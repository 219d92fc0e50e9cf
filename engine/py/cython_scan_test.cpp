// Cython scanning: the statements recognised, the include walk and its
// markers in the hash, and the dependencies a scanned module records.
#include <gtest/gtest.h>

#include <algorithm>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "py/testing/py_fixture.hpp"

namespace quon::py {
namespace {

using testing::PyProject;
using Imports = std::map<std::string, std::set<std::string>>;

// Finds no file at all, so a scan made with it stops at the read-error marker without recording
// any import.
class NoFiles : public live::SourceLoader {
 public:
  const live::SourceFile* find_source_file(env::RootedPath) override { return nullptr; }
};

// Gives each text straight to parse_text and compares the import map and the include names. Among
// the texts that must yield nothing are a from-line without a keyword, one without a module name,
// and includes that are single-quoted or empty.
TEST(CythonScanTest, RecognisedStatements) {
  struct Case {
    const char* text;
    Imports imports;
    std::vector<std::string> includes;
  };
  const std::vector<Case> cases = {
      {"cimport numpy\n", {{"numpy", {""}}}, {}},
      {"cimport a, b as c\n", {{"a", {""}}, {"b", {""}}}, {}},
      {"import os.path\n", {{"os.path", {""}}}, {}},
      {"from m cimport x, y as z, *\n", {{"m", {"", "x", "y"}}}, {}},
      {"from m import (a,\n    b,  # why\n    c)\nx = 1\n", {{"m", {"", "a", "b", "c"}}}, {}},
      {"from m cimport a, \\\n  b\n", {{"m", {"", "a", "b"}}}, {}},
      {"from . cimport util\n", {{".", {"", "util"}}}, {}},
      {"  # cimport hidden\ncdef int x\nfrom nothing\nfrom  cimport y\n", {}, {}},
      {"include \"defs.pxi\"\ninclude 'single.pxi'\ninclude \"\"\n", {}, {"defs.pxi"}},
      {"import a\r\ncimport b", {{"a", {""}}, {"b", {""}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NoFiles none;
    env::SourceRootRegistry::init();
    // The constructor is private, so scan is used to obtain an object. As the loader returns null,
    // parse_path returns before it checks the kind of root, and the system root is accepted here.
    CythonAst ast = CythonAst::scan(env::RootedPath{env::SourceRootRegistry::system(), "<none>"}, none);
    // parse_text only adds to the map, so the comparison needs it to start empty.
    ast.imports.clear();
    EXPECT_EQ(ast.parse_text(c.text), c.includes);
    EXPECT_EQ(ast.imports, c.imports);
  }
}

// The expected hash: BLAKE3 over the listed parts, first 16 bytes.
core::ModuleHash digest_of(std::initializer_list<std::string> parts) {
  infra::Blake3Hasher h;
  // The parts are hashed one after another with nothing between them, as parse_path does with its
  // own update calls.
  for (const std::string& p : parts) h.update(p);
  const infra::Blake3Digest d = h.finalize();
  core::ModuleHash out;
  std::copy_n(d.begin(), out.hash.size(), out.hash.begin());
  return out;
}

std::string module_hash(std::string_view rel, std::string_view text) {
  const core::ModuleHash h = core::ModuleHash::create(PyProject::URI, rel, text);
  // Copies the raw bytes by length, since a hash may contain zeros, so that it can stand beside
  // the markers in one list.
  return std::string(reinterpret_cast<const char*>(h.hash.data()), h.hash.size());
}

// Rebuilds the expected hash input by hand, in depth-first order, and compares it with the hash of
// the loaded module.
TEST(CythonScanTest, IncludesAndMarkersInTheHash) {
  const std::string cycle("\0CYCLE\0", 7);
  const std::string not_found("\0NOT_FOUND\0", 11);
  const std::string mod =
      "include \"defs.pxi\"\ninclude \"defs.pxi\"\ninclude \"gen.pxi\"\ninclude \"gone.pxi\"\n"
      "include \"../../outside.pxi\"\n";
  // Includes itself, which gives the first of the two cycle markers; the second include in mod.pyx
  // gives the other.
  const std::string defs = "include \"defs.pxi\"\n# a comment\n";
  const std::string gen = "cdef int g\n";
  PyProject p;
  p.file("pkg/__init__.py");
  p.file("pkg/mod.pyx", mod);
  p.file("pkg/defs.pxi", defs);
  // Exists only with the ".in" suffix, so the name as written fails first, and the path that is
  // hashed has the suffix.
  p.file("pkg/gen.pxi.in", gen);
  // Lies inside the root, while the include in mod.pyx normalises to "../outside.pxi", one level
  // above it. The file must therefore not be picked up in its place.
  p.file("outside.pxi", "");
  p.open();
  auto m = p.by_name("pkg.mod");
  ASSERT_OK(m);
  ASSERT_TRUE(m->is_binary());
  // The file, then defs.pxi (which includes itself: a cycle), the second
  // include of defs.pxi (a cycle), gen.pxi found as gen.pxi.in, gone.pxi
  // not found, and an include leading out of the root (never read).
  EXPECT_EQ(m->core()->hash, digest_of({module_hash("pkg/mod.pyx", mod), module_hash("pkg/defs.pxi", defs), cycle,
                                        cycle, module_hash("pkg/gen.pxi.in", gen), not_found, not_found}));

  // A comment-only change of an included file changes the module's hash.
  PyProject q;
  q.file("pkg/__init__.py");
  q.file("pkg/mod.pyx", mod);
  // Only the comment differs from the first project in a way that counts: outside.pxi is left out
  // here too, but it was never read.
  q.file("pkg/defs.pxi", "include \"defs.pxi\"\n# another comment\n");
  q.file("pkg/gen.pxi.in", gen);
  q.open();
  auto n = q.by_name("pkg.mod");
  ASSERT_OK(n);
  EXPECT_NE(n->core()->hash, m->core()->hash);
}

// Loads a module whose statements cover each way visit_imports can go: found, skipped, silently
// dropped and logged as an error.
TEST(CythonScanTest, ImportsBecomeDependencies) {
  PyProject p;
  p.file("src/pkg/__init__.py");
  p.file("src/pkg/sub/__init__.py");
  p.file("src/pkg/sub/util.pxd", "cdef int u\n");
  p.file("src/pkg/sub/mod.pyx",
         "from . cimport util\n"
         "from libc.stdlib cimport malloc\n"
         "cimport cpython\n"
         "from libcpp.vector cimport vector\n"
         "from .. cimport helpers, not_a_module\n"
         "cimport a, missing\n"
         "from ... cimport too_far\n");
  p.file("src/pkg/helpers.py", "");
  p.file("src/a.py", "");
  // With src as the source root, the dotted names begin at pkg, and three dots from pkg.sub.mod
  // lead past the top.
  p.open({"src"});
  log::Capture logs(log::ERROR);
  auto m = p.by_name("pkg.sub.mod");
  ASSERT_OK(m);
  std::vector<std::string> deps;
  for (const core::ModuleCore* d : m->core()->imported_mods) deps.emplace_back(d->name);
  // Sorted so that the comparison does not depend on the order in which the imports were recorded.
  std::sort(deps.begin(), deps.end());
  // "." gives pkg.sub and its child util, ".." gives pkg and helpers, and "cimport a" gives a. The
  // libc, libcpp and cpython lines add nothing.
  EXPECT_EQ(deps, (std::vector<std::string>{"a", "pkg", "pkg.helpers", "pkg.sub", "pkg.sub.util"}));
  std::vector<std::string> errors;
  for (const auto& e : logs.events()) errors.push_back(e.message);
  std::sort(errors.begin(), errors.end());
  // Only `missing` and the three-dot import are logged; not_a_module, a name taken from a package
  // that was found, is dropped without a message. After sorting, "Cython import" comes before
  // "Cython relative".
  ASSERT_EQ(errors.size(), 2u) << fmt::format("{}", fmt::join(errors, "\n"));
  EXPECT_TRUE(errors[0].starts_with("Cython import not resolved: missing imported by ")) << errors[0];
  EXPECT_EQ(errors[1], "Cython relative import with 3 dots escapes source root: ... in module pkg.sub.mod");
  // Nothing may stay on the load stack once the load is over, even though some of the imports
  // failed.
  EXPECT_TRUE(p.session->load_stack().borrow()->empty());
}

// pkg.a imports pkg.b, which cimports pkg.a again. Both also depend on pkg, but pkg imports
// neither, so the cycle has 2 nodes and not 3.
TEST(CythonScanTest, ImportCycleThroughACythonModule) {
  PyProject p;
  p.file("pkg/__init__.py");
  p.file("pkg/a.py", "from pkg import b\n");
  p.file("pkg/b.pyx", "from pkg cimport a\n");
  p.open();
  log::Capture logs(log::DEBUG);
  ASSERT_OK(p.by_name("pkg.a"));
  bool reported = false;
  // Both conditions are tested on the same message, so the count and the "[cython] " tag cannot
  // come from two different reports.
  for (const auto& e : logs.events())
    reported |= e.message.starts_with("Circular imports resolved (2 nodes): ") &&
                e.message.find("[cython] ") != std::string::npos;
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace quon::py
