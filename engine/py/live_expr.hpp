// The expressions the live scope rules look at (`live::Expr`), copied out of
// a syntax tree: names, attribute chains, literals and the operators whose
// immutability follows from their operands. Everything else is `Other`.
//
// The copy outlives the tree (a value assigned in one module may be judged
// while another module is resolved). It is bounded: past
// `LIVE_EXPR_MAX_DEPTH` nested operands the rest is `Other`, which the rules
// treat as a mutable, unresolvable expression, and of a longer attribute
// chain only the innermost `LIVE_EXPR_MAX_DEPTH` links are kept, so a
// generated file's long chains cost neither stack nor precision that matters.
#pragma once

#include <cstdint>

#include "live/scope.hpp"
#include "py/ast/ast.hpp"

namespace quon::py {

inline constexpr uint32_t LIVE_EXPR_MAX_DEPTH = 64;

live::Expr to_live_expr(const ast::Expr& e);

}  // namespace quon::py
