// CythonAst: the import scan of a Cython module (.pyx or .pxd) and the
// identity hash of the module and everything it includes.
//
// Cython files are not parsed as Python. The scan reads them line by line
// for the statements that make them depend on other modules:
//   cimport a, b.c            import a                 (modules a and b.c)
//   from m cimport x, y as z  from m import (x,         (m, and x and y as
//       y)                                              names taken from m)
//   include "defs.pxi"        (scanned in turn, from the including file's directory)
// A from-line's parenthesised list may run over several lines, and a line
// ending in a backslash continues on the next; `as` aliases are dropped.
// Everything else (C declarations, code, conditional compilation) is ignored.
//
// The hash input is depth first: each file's `ModuleHash` (source root,
// relative path, text), then per include either the included file's input
// or a marker: "\0CYCLE\0" for a file reached again, "\0NOT_FOUND\0" for an
// include found neither as written nor with ".in" appended (or one leading
// outside the source root, which is never read), "\0READERR\0" and the path
// for an unreadable file. So any change to an included file, comments
// included, changes the module's hash.
//
// `visit_imports` turns the recorded imports into module dependencies when
// the module is visited on the session's load stack: names under libc,
// libcpp and cpython are Cython's own declarations and skipped; relative
// names resolve from the module's dotted name as Python's relative imports
// do; a name taken from a module is recorded when it is a child module and
// silently dropped otherwise (most are C-level symbols).
//
// Messages are logged under "quon_engine::py::cython". Single-threaded.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/module.hpp"
#include "env/roots/source_root.hpp"
#include "infra/blake3.hpp"
#include "live/lang_session.hpp"
#include "py/py_module_ref.hpp"

namespace quon::py {

inline constexpr std::string_view CYTHON_LOG_TARGET = "quon_engine::py::cython";

class PySession;

class CythonAst {
 public:
  // Scans the file at `path` and its includes through `loader`.
  static CythonAst scan(env::RootedPath path, live::SourceLoader& loader);

  // The first 16 bytes of the digest of everything scanned.
  core::ModuleHash hash() const;
  // Scans one file and, recursively, its includes.
  void parse_path(env::RootedPath path, live::SourceLoader& loader);
  // Records the imports of one file's text; returns its include names in
  // file order.
  std::vector<std::string> parse_text(std::string_view text);
  // Records, for the module `module` of `session`, an import of every module
  // the scan named, and folds the low link of those on the load stack.
  void visit_imports(PySession& session, PyModuleRef module) const;

  // Module text (dotted, with leading dots when relative) -> names taken
  // from it; the empty name stands for the module itself.
  std::map<std::string, std::set<std::string>> imports;

 private:
  explicit CythonAst(env::SourceRootRef root) : root_(root) {}

  env::SourceRootRef root_;
  std::set<std::string> visited_;
  infra::Blake3Hasher hasher_;
};

}  // namespace quon::py
