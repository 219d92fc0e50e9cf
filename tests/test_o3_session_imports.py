"""SessionImports: the ast classes and helpers the sensor fetches once."""
import ast
import importlib.util
import collections
import importlib.machinery
import sys

NAMES = [
    "ClassDef", "If", "Try", "With", "AsyncWith", "For", "While", "Match", "Assign", "AugAssign", "AnnAssign",
    "FunctionDef", "AsyncFunctionDef", "stmt", "BoolOp", "NamedExpr", "BinOp", "UnaryOp", "IfExp", "Compare",
    "Attribute", "Subscript", "Dict", "Set", "List", "Tuple", "DictComp", "ListComp", "SetComp", "GeneratorExp",
    "Name", "Call", "Constant", "Store", "ImportFrom", "Import", "Expr",
]
LEAVES = ["FunctionDef", "Import", "ImportFrom", "Assign", "AnnAssign", "AugAssign", "Pass", "Expr",
          "AsyncFunctionDef", "Assert", "Raise", "Delete", "Break", "Continue"]


def test_members_in_order(o3_hooks):
    members = o3_hooks.session_imports()
    assert len(members) == 43
    for i, name in enumerate(NAMES):
        if name != "Try":
            assert members[i] is getattr(ast, name), name
    assert members[37] == tuple(getattr(ast, n) for n in LEAVES)
    assert members[38:42] == (ast.parse, ast.Load, ast.fix_missing_locations, collections.defaultdict)
    assert members[42] == (importlib.machinery.ExtensionFileLoader,)


def test_try_covers_try_star_from_3_11(o3_hooks):
    try_member = o3_hooks.session_imports()[2]
    plain = ast.parse("try:\n    pass\nexcept E:\n    pass\n").body[0]
    assert isinstance(plain, try_member)
    if sys.version_info >= (3, 11):
        assert try_member == (ast.Try, ast.TryStar)
        star = ast.parse("try:\n    pass\nexcept* E:\n    pass\n").body[0]
        assert isinstance(star, try_member)
    else:
        assert try_member is ast.Try


def test_extension_loader_member(o3_hooks):
    loaders = o3_hooks.session_imports()[42]
    ext_spec = importlib.util.find_spec("_ctypes") or importlib.util.find_spec("math")
    if isinstance(ext_spec.loader, importlib.machinery.ExtensionFileLoader):
        assert isinstance(ext_spec.loader, loaders)
    assert not isinstance(importlib.util.find_spec("json").loader, loaders)
