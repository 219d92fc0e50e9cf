/*
 * Supplies the storage behind a syntax tree and the printable names of its node kinds and
 * operators. The arena hands out memory by moving a cursor through blocks of growing size and
 * never frees a single allocation, so earlier pointers stay valid while later nodes are added.
 * Apart from the two-way BoolOpKind case, the name functions index constant tables by enumerator
 * value, so each table must keep the exact order of its enum.
 */
#include "py/ast/ast.hpp"

#include <cstring>

namespace quon::py::ast {

void* Arena::allocate(size_t size, size_t align) {
  // Bytes needed to reach the next multiple of `align`, which must be a power of two. For address
  // 0x1005 and `align` 8 this is (8 - 5) & 7 = 3; an aligned address gives 8 & 7 = 0.
  size_t pad = (align - (reinterpret_cast<uintptr_t>(cur_) & (align - 1))) & (align - 1);
  if (!cur_ || size + pad > left_) {
    // The extra `align` bytes leave room for the padding recomputed below, which is at most
    // `align` - 1. The tail of the previous block is abandoned and does not count in `used_`.
    size_t block = std::max(next_block_, size + align);
    // Left uninitialised: every node is constructed where it is placed.
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(block));
    cur_ = blocks_.back().get();
    left_ = block;
    // Blocks double from 16 KiB up to 1 MiB; a larger request still gets a block of its own size.
    next_block_ = std::min<size_t>(next_block_ * 2, 1 << 20);
    pad = (align - (reinterpret_cast<uintptr_t>(cur_) & (align - 1))) & (align - 1);
  }
  std::byte* p = cur_ + pad;
  cur_ = p + size;
  left_ -= size + pad;
  used_ += size + pad;
  return p;
}

std::string_view Arena::copy(std::string_view text) {
  if (text.empty()) return {};
  char* p = static_cast<char*>(allocate(text.size(), 1));
  std::memcpy(p, text.data(), text.size());
  // The copy has no terminating zero, so its length must travel with it.
  return {p, text.size()};
}

std::string_view name(BoolOpKind op) { return op == BoolOpKind::And ? "And" : "Or"; }

std::string_view name(Operator op) {
  static constexpr std::string_view names[] = {"Add",    "Sub",    "Mult",  "MatMult", "Div",    "Mod",     "Pow",
                                               "LShift", "RShift", "BitOr", "BitXor",  "BitAnd", "FloorDiv"};
  return names[static_cast<size_t>(op)];
}

std::string_view name(UnaryOpKind op) {
  static constexpr std::string_view names[] = {"Invert", "Not", "UAdd", "USub"};
  return names[static_cast<size_t>(op)];
}

std::string_view name(CmpOp op) {
  static constexpr std::string_view names[] = {"Eq", "NotEq", "Lt", "LtE", "Gt", "GtE", "Is", "IsNot", "In", "NotIn"};
  return names[static_cast<size_t>(op)];
}

std::string_view name(ExprKind kind) {
  static constexpr std::string_view names[] = {
      "BoolOp",    "NamedExpr",  "BinOp",   "UnaryOp",   "Lambda",       "IfExp",     "Dict",
      "Set",       "ListComp",   "SetComp", "DictComp",  "GeneratorExp", "Await",     "Yield",
      "YieldFrom", "Compare",    "Call",    "JoinedStr", "StringLit",    "BytesLit",  "IntLit",
      "FloatLit",  "ComplexLit", "BoolLit", "NoneLit",   "EllipsisLit",  "Attribute", "Subscript",
      "Starred",   "Name",       "List",    "Tuple",     "Slice"};
  return names[static_cast<size_t>(kind)];
}

std::string_view name(PatternKind kind) {
  static constexpr std::string_view names[] = {"MatchValue", "MatchSingleton", "MatchSequence", "MatchMapping",
                                               "MatchClass", "MatchStar",      "MatchAs",       "MatchOr"};
  return names[static_cast<size_t>(kind)];
}

std::string_view name(StmtKind kind) {
  static constexpr std::string_view names[] = {"FunctionDef", "ClassDef",  "Return", "Delete", "Assign", "TypeAlias",
                                               "AugAssign",   "AnnAssign", "For",    "While",  "If",     "With",
                                               "Match",       "Raise",     "Try",    "Assert", "Import", "ImportFrom",
                                               "Global",      "Nonlocal",  "Expr",   "Pass",   "Break",  "Continue"};
  return names[static_cast<size_t>(kind)];
}

}  // namespace quon::py::ast
