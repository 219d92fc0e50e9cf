// Which global names and attributes a module's code uses otherwise than to
// read the object they hold, read from its source by our own parser.
//
// A list, set or dict that a module holds may be filled by any code that
// names it (`SEEN.add(x)`, `REGISTRY[name] = cls`, `return _CACHE`). A use
// that only looks into the object leaves it as it is:
//   - `T[key]` (not as a target), `key in T`, `key not in T`;
//   - iterating it (`for`, a comprehension's `in`), testing it (the test of
//     `if`, `while`, a conditional expression, `assert`), `not T`;
//   - calling one of its reading methods (`T.get(key)`, `T.items()`, ...);
//   - handing it, as a positional argument, to a builtin that only reads it
//     (`len(T)`, `sorted(T)`), unless the module binds that builtin's name
//     anywhere (a `def len`, an import, an assignment, a parameter, a
//     `global`/`nonlocal` declaration).
// Every other use of a name is one that may change it: a binding, a `del`,
// a call of it, handing it to anything else, returning it. A name's use goes
// to `in_functions` when it lies inside a function or lambda (its
// decorators, defaults and annotations included), else to `at_module_level`.
//
// An attribute name is used the same way, except that calling it (a
// method) and binding it anew (`cls.items = []`, not `cls.items += x`)
// leave the object it held as it is; attribute uses are not split by where
// they lie.
//
// These are the answers of a walk over CPython's `ast` tree of the same
// source, node for node: a capture name of a `match` pattern, an `except ...
// as` name and a type parameter's name are no bindings of the module there,
// and so not here either.
//
// A source that does not parse with the grammar of `version` has no uses
// (unknown: any name may be changed); so does a tree nested deeper than the
// walk follows (`MAX_DEPTH`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/ast/tokenizer.hpp"

namespace quon::py {

struct ModuleUses {
  // Each sorted, without repeats.
  std::vector<std::string> in_functions;     // global names a function body uses otherwise than to read
  std::vector<std::string> at_module_level;  // the same for code that runs at import
  std::vector<std::string> attributes;       // attribute names used otherwise than to read what they hold
  std::vector<std::string> declared_global;  // names a `global` statement declares, anywhere
};

// Nodes nested deeper than this (a chain of 10,000 `+`) give no answer.
inline constexpr int MODULE_USES_MAX_DEPTH = 3000;

// `source`: the bytes of a module file (a coding declaration and a
// byte-order mark applied), or with `decoded` the text of a str (UTF-8, a
// coding declaration not applied, as the interpreter compiles a str).
std::optional<ModuleUses> module_uses(std::string_view source, bool decoded, ast::Version version);

}  // namespace quon::py
