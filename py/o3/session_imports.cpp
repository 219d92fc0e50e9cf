/*
 * Looks up a fixed set of Python classes and functions and keeps owned references to them. One
 * table pairs struct members with attribute names and drives both create, which fills them, and
 * members, which lists them, so the two agree on those entries. The remaining members are handled
 * by hand in both places. create works on a local struct, so the first failed lookup drops
 * whatever was gathered before it.
 */
#include "session_imports.hpp"

#include <utility>

namespace quon::o3 {

namespace {

using Member = PyRef SessionImports::*;

struct AstClass {
  Member member;
  const char* name;
};

// Members 1 to 37, read from `ast` in this order.
constexpr AstClass AST_CLASSES[] = {
    {&SessionImports::class_def, "ClassDef"},
    {&SessionImports::if_, "If"},
    {&SessionImports::try_, "Try"},
    {&SessionImports::with_, "With"},
    {&SessionImports::async_with, "AsyncWith"},
    {&SessionImports::for_, "For"},
    {&SessionImports::while_, "While"},
    {&SessionImports::match, "Match"},
    {&SessionImports::assign, "Assign"},
    {&SessionImports::aug_assign, "AugAssign"},
    {&SessionImports::ann_assign, "AnnAssign"},
    {&SessionImports::function_def, "FunctionDef"},
    {&SessionImports::async_function_def, "AsyncFunctionDef"},
    {&SessionImports::stmt, "stmt"},
    {&SessionImports::bool_op, "BoolOp"},
    {&SessionImports::named_expr, "NamedExpr"},
    {&SessionImports::bin_op, "BinOp"},
    {&SessionImports::unary_op, "UnaryOp"},
    {&SessionImports::if_exp, "IfExp"},
    {&SessionImports::compare, "Compare"},
    {&SessionImports::attribute, "Attribute"},
    {&SessionImports::subscript, "Subscript"},
    {&SessionImports::dict, "Dict"},
    {&SessionImports::set, "Set"},
    {&SessionImports::list, "List"},
    {&SessionImports::tuple, "Tuple"},
    {&SessionImports::dict_comp, "DictComp"},
    {&SessionImports::list_comp, "ListComp"},
    {&SessionImports::set_comp, "SetComp"},
    {&SessionImports::generator_exp, "GeneratorExp"},
    {&SessionImports::name, "Name"},
    {&SessionImports::call, "Call"},
    {&SessionImports::constant, "Constant"},
    {&SessionImports::store, "Store"},
    {&SessionImports::import_from, "ImportFrom"},
    {&SessionImports::import, "Import"},
    {&SessionImports::expr, "Expr"},
};

// FunctionDef and AsyncFunctionDef count as leaves although they have bodies; ClassDef, If, For,
// While, With, Try and Match do not.
constexpr const char* LEAF_STATEMENTS[] = {
    "FunctionDef", "Import",           "ImportFrom", "Assign", "AnnAssign", "AugAssign", "Pass",
    "Expr",        "AsyncFunctionDef", "Assert",     "Raise",  "Delete",    "Break",     "Continue",
};

// A tuple of the given objects (new references taken).
template <class... Refs>
PyResult<PyRef> tuple_of(const Refs&... items) {
  PyRef t = PyRef::steal(PyTuple_New(sizeof...(items)));
  if (!t) return fetch_err();
  // PyTuple_SetItem takes over the reference it is given, so each item supplies a new one and the
  // caller's stays valid. The comma fold runs left to right, which keeps the argument order.
  Py_ssize_t i = 0;
  (PyTuple_SetItem(t.get(), i++, items.new_ref()), ...);
  return t;
}

// Whether the running interpreter is 3.11 or later.
PyResult<bool> at_least_3_11() {
  auto info = QUON_TRY(module_attr("sys", "version_info"));
  auto item = [&](Py_ssize_t i) -> PyResult<uint64_t> {
    PyRef v = PyRef::steal(PySequence_GetItem(info.get(), i));
    if (!v) return fetch_err();
    return to_u64(v.get());
  };
  auto major = QUON_TRY(item(0));
  auto minor = QUON_TRY(item(1));
  // 3.10 gives false and 3.11 true; 4.0 is true through the major number, where a test of the
  // minor alone would fail.
  return major > 3 || (major == 3 && minor >= 11);
}

}  // namespace

PyResult<SessionImports> SessionImports::create() {
  auto ast = QUON_TRY(import_module("ast"));
  PyObject* mod = ast.get();
  SessionImports s;
  for (const auto& c : AST_CLASSES) {
    auto v = QUON_TRY(get_attr(mod, c.name));
    s.*(c.member) = std::move(v);
  }

  PyRef leaves = PyRef::steal(PyTuple_New(std::size(LEAF_STATEMENTS)));
  if (!leaves) return fetch_err();
  for (size_t i = 0; i < std::size(LEAF_STATEMENTS); ++i) {
    auto v = QUON_TRY(get_attr(mod, LEAF_STATEMENTS[i]));
    // release() hands the reference to the tuple. If a later lookup fails, the half-filled tuple
    // is dropped with its empty slots, which tuple deallocation allows.
    PyTuple_SetItem(leaves.get(), static_cast<Py_ssize_t>(i), v.release());
  }
  s.leaf_stmts = std::move(leaves);

  for (auto [member, name] : {std::pair{&SessionImports::parse, "parse"},
                              std::pair{&SessionImports::fix_missing_locations, "fix_missing_locations"},
                              std::pair{&SessionImports::load, "Load"}}) {
    auto v = QUON_TRY(get_attr(mod, name));
    s.*member = std::move(v);
  }

  auto dd = QUON_TRY(module_attr("collections", "defaultdict"));
  s.defaultdict = std::move(dd);
  auto loader = QUON_TRY(module_attr("importlib.machinery", "ExtensionFileLoader"));
  auto loaders = QUON_TRY(tuple_of(loader));
  s.extension_loaders = std::move(loaders);

  auto newer = QUON_TRY(at_least_3_11());
  if (newer) {
    // Read only behind the version test, since `ast` has no TryStar before 3.11 and the lookup
    // would fail the whole creation.
    auto try_star = QUON_TRY(get_attr(mod, "TryStar"));
    // The tuple holds its own reference to Try, so replacing the member does not free the class.
    // From then on try_ suits an instance test but cannot be called to build a node.
    auto both = QUON_TRY(tuple_of(s.try_, try_star));
    s.try_ = std::move(both);
  }
  return s;
}

// The pointers are valid only while this struct lives. COUNT must grow with every new member: the
// 37 table entries and the 6 listed below fill all 43 places, and the index is not checked against
// the size.
std::array<PyObject*, SessionImports::COUNT> SessionImports::members() const {
  std::array<PyObject*, COUNT> out{};
  size_t i = 0;
  for (const auto& c : AST_CLASSES) out[i++] = (this->*(c.member)).get();
  for (const PyRef* r : {&leaf_stmts, &parse, &load, &fix_missing_locations, &defaultdict, &extension_loaders}) {
    out[i++] = r->get();
  }
  return out;
}

}  // namespace quon::o3
