// Asking the interpreter whether it compiles source files.
//
// Our parser accepts every program of the grammar; the interpreter's
// compiler refuses some of them after parsing: a `nonlocal` without a
// binding, `break` outside a loop, `await` outside an async function, a name
// both parameter and global, `import *` in a function, a repeated argument
// name, and more, a set that differs by version. Importing such a file
// raises SyntaxError, so every module that imports it fails, whichever of
// its statements the edit touched.
//
// `refused_by_interpreter` runs `python` once per batch of files (a child
// process, so nothing in the calling process changes: no warning, no module,
// no bytecode file). The child runs in isolated mode without the site module
// (no environment variable, user directory or .pth file is read, so a boot
// hook installed in the environment does not start), writes no bytecode,
// ignores warnings, and compiles each file from its bytes as the import
// system does: `compile(data, path, "exec", dont_inherit=True)`, the coding
// declaration applied by the interpreter itself.
//
// The result has one entry per file, in order: the refusal as one line,
// "<exception type>: <message>" ("SyntaxError: no binding for nonlocal 'w'
// found (core.py, line 6)"), or none. A file the child cannot read counts as
// refused. `warned`, when given, gets one entry per file: whether it compiled
// with warnings (an invalid escape), which a run that makes them errors
// turns into a SyntaxError of the import. A child that cannot start, or that ends other than with status 0,
// is the error of infra/command.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "infra/error.hpp"

namespace quon::py {

// Files per child: the paths go on its command line.
inline constexpr size_t COMPILE_CHECK_BATCH = 1000;

infra::Result<std::vector<std::optional<std::string>>> refused_by_interpreter(
    const std::filesystem::path& python, std::span<const std::filesystem::path> files,
    std::vector<bool>* warned = nullptr);

}  // namespace quon::py
