// SessionImports: the Python objects the syntax-tree injectors, the dict
// proxies and the instrument decision test and build many times per module,
// fetched once when the sensor session is made and held for its life, so
// that no attribute of `ast`, `collections` or `importlib.machinery` is
// looked up afterwards.
//
// The 43 members, in order: the `ast` classes ClassDef, If, Try (on 3.11 and
// later the tuple (Try, TryStar), so one instance test covers both), With,
// AsyncWith, For, While, Match, Assign, AugAssign, AnnAssign, FunctionDef,
// AsyncFunctionDef, stmt, BoolOp, NamedExpr, BinOp, UnaryOp, IfExp, Compare,
// Attribute, Subscript, Dict, Set, List, Tuple, DictComp, ListComp, SetComp,
// GeneratorExp, Name, Call, Constant, Store, ImportFrom, Import, Expr; the
// tuple of leaf statement classes (FunctionDef, Import, ImportFrom, Assign,
// AnnAssign, AugAssign, Pass, Expr, AsyncFunctionDef, Assert, Raise, Delete,
// Break, Continue); `ast.parse`; `ast.Load`; `ast.fix_missing_locations`;
// `collections.defaultdict`; and the one-item tuple
// (`importlib.machinery.ExtensionFileLoader`,).
//
// Made and dropped with the interpreter lock held; read-only once made, so
// every holder of the lock may share it.
#pragma once

#include <array>
#include <cstddef>

#include "pyapi.hpp"

namespace quon::o3 {

struct SessionImports {
  PyRef class_def, if_, try_, with_, async_with, for_, while_, match, assign, aug_assign, ann_assign, function_def,
      async_function_def, stmt, bool_op, named_expr, bin_op, unary_op, if_exp, compare, attribute, subscript, dict, set,
      list, tuple, dict_comp, list_comp, set_comp, generator_exp, name, call, constant, store, import_from, import,
      expr;
  PyRef leaf_stmts;
  PyRef parse, load, fix_missing_locations;
  PyRef defaultdict;
  PyRef extension_loaders;

  static constexpr size_t COUNT = 43;

  // Every member or the first failing import or attribute read; nothing
  // partial is kept.
  static PyResult<SessionImports> create();

  // The members in order (borrowed), for checks.
  std::array<PyObject*, COUNT> members() const;
};

}  // namespace quon::o3
