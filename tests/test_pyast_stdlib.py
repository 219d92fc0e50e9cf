"""The typed Python syntax tree against CPython's own `ast`, over the standard
library of the interpreter running the test.

Every .py file of the standard library (site-packages left out) that this
interpreter's `ast.parse` accepts is lowered by `quon_pyast_dump --json` and
compared with `ast.parse` of the same file: node kinds, identifiers, constants
and statement ranges, modulo the documented differences of our tree, which are
mapped back to CPython's form before comparing (the ranges of statements,
expressions and patterns included):

- literals are typed nodes (StringLit, BytesLit, IntLit, ...), not Constant;
- implicitly concatenated strings keep their parts, f-strings their elements,
  the self-documenting `=` its text (CPython merges the text into constants
  and turns a bare `{x=}` into a `!r` conversion);
- `elif` is flagged on the nested If; `class A():` is flagged `has_parens`;
- parameter defaults sit on each parameter; dict items are pairs;
- a decorated def or class starts at its first decorator (CPython's range
  starts at the keyword, which our tree keeps as `keyword_start`);
- expression contexts (Load/Store/Del), type comments and Constant.kind are
  not kept.

Files in another encoding than UTF-8 (a PEP 263 coding cookie) are given as
they are: the parser transcodes them, and its ranges then refer to the UTF-8
text, as CPython's columns count UTF-8 bytes of the decoded lines.
"""

import ast
import concurrent.futures
import json
import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import tokenize

import pytest

VERSION = f"{sys.version_info[0]}.{sys.version_info[1]}"

# Files this interpreter's `ast.parse` accepts but our parser rejects, with the
# reason, per interpreter version (relative to the standard library folder).
KNOWN_REJECTED = {
    "3.10": {},
    "3.11": {},
    "3.12": {},
    "3.13": {},
}

META_KEYS = {"_", "r", "parens", "is_elif", "has_parens", "keyword_start", "attr_range", "parts", "prefix", "triple"}
SKIP_FIELDS = {"ctx", "type_comment", "kind", "type_ignores"}
STMT_KINDS = {cls.__name__ for cls in ast.stmt.__subclasses__()}
LOCATED_KINDS = {cls.__name__ for cls in ast.expr.__subclasses__() + ast.pattern.__subclasses__()}
LITERALS = {"StringLit", "BytesLit", "IntLit", "FloatLit", "ComplexLit", "BoolLit", "NoneLit", "EllipsisLit"}


def const(value):
    if isinstance(value, str):
        # JSON reads an escaped surrogate pair as one character: compare likewise.
        value = value.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "surrogatepass")
    return {"_": "Constant", "type": type(value).__name__, "value": value}


def merge_constants(values):
    """JoinedStr values with adjacent string constants joined and empty ones dropped."""
    out = []
    for v in values:
        if v["_"] == "Constant" and v["type"] == "str":
            if v["value"] == "":
                continue
            if out and out[-1]["_"] == "Constant":
                out[-1] = const(out[-1]["value"] + v["value"])
                continue
        out.append(v)
    return out


# ------------------------------------------------------------------ CPython side


def line_starts(data: bytes):
    starts = [0]
    for m in re.finditer(rb"\r\n|\r|\n", data):
        starts.append(m.end())
    return starts


# Before 3.12 the parts of an f-string carry the whole string's position, and
# the expressions inside it positions of their own making: ranges are compared
# outside f-strings there.
FSTRING_RANGES = sys.version_info >= (3, 12)


def cp_plain(node, starts, bom, ranges=True):
    if isinstance(node, list):
        return [cp_plain(n, starts, bom, ranges) for n in node]
    if not isinstance(node, ast.AST):
        return node
    kind = type(node).__name__
    if isinstance(node, (ast.operator, ast.boolop, ast.unaryop, ast.cmpop)):
        return kind

    def offset(line, col):
        return starts[line - 1] + col + (bom if line == 1 else 0)

    def located(out):
        if ranges and isinstance(node, (ast.stmt, ast.expr, ast.pattern)):
            out["@"] = [offset(node.lineno, node.col_offset), offset(node.end_lineno, node.end_col_offset)]
        return out

    if kind == "Constant":
        return located(const(node.value))
    if kind == "JoinedStr":
        return located({"_": "JoinedStr", "values": merge_constants([fstring_value(v, starts, bom, ranges) for v in node.values])})
    out = {"_": kind}
    for f in node._fields:
        if f not in SKIP_FIELDS:
            out[f] = cp_plain(getattr(node, f, None), starts, bom, ranges)
    return located(out)


def fstring_value(v, starts, bom, ranges):
    """A part of an f-string, without a range of its own (our tree keeps the
    parts as elements with their own extent)."""
    ranges = ranges and FSTRING_RANGES
    if isinstance(v, ast.Constant):
        return const(v.value)
    spec = None
    if v.format_spec is not None:
        spec = {"_": "JoinedStr", "values": merge_constants([fstring_value(x, starts, bom, ranges) for x in v.format_spec.values])}
    return {"_": "FormattedValue", "value": cp_plain(v.value, starts, bom, ranges), "conversion": v.conversion, "format_spec": spec}


# ------------------------------------------------------------------ our side


def o_arg(a):
    return {"_": "arg", "arg": a["arg"], "annotation": o_plain(a["annotation"])}


def o_arguments(a):
    positional = a["posonlyargs"] + a["args"]
    return {
        "_": "arguments",
        "posonlyargs": [o_arg(x) for x in a["posonlyargs"]],
        "args": [o_arg(x) for x in a["args"]],
        "vararg": o_arg(a["vararg"]) if a["vararg"] else None,
        "kwonlyargs": [o_arg(x) for x in a["kwonlyargs"]],
        "kw_defaults": [o_plain(x["default"]) for x in a["kwonlyargs"]],
        "kwarg": o_arg(a["kwarg"]) if a["kwarg"] else None,
        "defaults": [o_plain(x["default"]) for x in positional if x["default"] is not None],
    }


def o_fstring_elements(elements):
    values = []
    for e in elements:
        if e["_"] == "Literal":
            values.append(const(e["value"]))
            continue
        conversion = -1
        if e["conversion"]:
            conversion = ord(e["conversion"])
        elif e["debug_text"] is not None and e["format_spec"] is None:
            conversion = ord("r")
        if e["debug_text"] is not None:
            values.append(const(e["debug_text"]))
        spec = None
        if e["format_spec"] is not None:
            spec = {"_": "JoinedStr", "values": merge_constants(o_fstring_elements(e["format_spec"]))}
        value = o_plain(e["value"]) if FSTRING_RANGES else strip_ranges(o_plain(e["value"]))
        values.append({"_": "FormattedValue", "value": value, "conversion": conversion, "format_spec": spec})
    return values


def strip_ranges(n):
    if isinstance(n, list):
        return [strip_ranges(x) for x in n]
    if isinstance(n, dict):
        return {k: strip_ranges(v) for k, v in n.items() if k != "@"}
    return n


def o_literal(n):
    k = n["_"]
    if k == "StringLit":
        return const(n["value"])
    if k == "BytesLit":
        return const(n["value"].encode("latin-1"))
    if k == "IntLit":
        return const(int(n["value"]))
    if k == "FloatLit":
        return const(float(n["value"]))
    if k == "ComplexLit":
        return const(complex(0, float(n["imag"])))
    if k == "BoolLit":
        return const(n["value"])
    if k == "NoneLit":
        return const(None)
    return const(...)


def o_plain(n):
    if n is None:
        return None
    if isinstance(n, list):
        return [o_plain(x) for x in n]
    if not isinstance(n, dict):
        return n
    k = n["_"]
    if k == "Identifier":
        return n["id"]
    if k in LITERALS:
        return dict(o_literal(n), **{"@": list(n["r"])})
    if k == "JoinedStr":
        values = []
        for p in n["parts"]:
            values.extend(o_fstring_elements(p["elements"]) if p["_"] == "FStringPart" else [const(p["value"])])
        return {"_": "JoinedStr", "values": merge_constants(values), "@": list(n["r"])}
    if k == "arguments":
        return o_arguments(n)
    if k == "Dict":
        return {"_": "Dict", "keys": [o_plain(i["key"]) for i in n["items"]], "values": [o_plain(i["value"]) for i in n["items"]],
                "@": list(n["r"])}
    if k == "MatchSingleton":
        return {"_": k, "value": o_literal(n["value"])["value"], "@": list(n["r"])}
    kind = {"item": None}.get(k, k)
    out = {"_": kind}
    for key, value in n.items():
        if key in META_KEYS:
            continue
        out[key] = o_plain(value)
    if k in ("comprehension",):
        out["is_async"] = int(out["is_async"])
    if k == "AnnAssign":
        out["simple"] = int(out["simple"])
    if k in ("FunctionDef", "AsyncFunctionDef", "ClassDef"):
        out["@"] = [n["keyword_start"], n["r"][1]]
    elif k in STMT_KINDS or k in LOCATED_KINDS:
        out["@"] = list(n["r"])
    # Only the fields this interpreter's ast has (type_params came in 3.12).
    cls = getattr(ast, kind, None)
    if cls is not None:
        allowed = set(cls._fields) | {"_", "@"}
        out = {key: v for key, v in out.items() if key in allowed}
    return out


def first_difference(a, b, path="module"):
    if isinstance(a, dict) and isinstance(b, dict):
        if a.get("_") != b.get("_"):
            return path, a.get("_"), b.get("_")
        for key in sorted(set(a) | set(b)):
            if key not in a or key not in b:
                return f"{path}.{key}", a.get(key, "<missing>"), b.get(key, "<missing>")
            d = first_difference(a[key], b[key], f"{path}.{key}")
            if d:
                return d
        return None
    if isinstance(a, list) and isinstance(b, list):
        for i, (x, y) in enumerate(zip(a, b)):
            d = first_difference(x, y, f"{path}[{i}]")
            if d:
                return d
        if len(a) != len(b):
            return f"{path}.len", len(a), len(b)
        return None
    if type(a) is not type(b) or a != b:
        return path, a, b
    return None


def short(v):
    text = repr(v)
    return text if len(text) < 200 else text[:200] + "..."


# ------------------------------------------------------------------ the test


def stdlib_files():
    root = pathlib.Path(sysconfig.get_paths()["stdlib"])
    files = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ("site-packages", "__pycache__"))
        files.extend(pathlib.Path(dirpath) / f for f in sorted(filenames) if f.endswith(".py"))
    return root, files


def check_chunk(args):
    tool, root, paths, tmp = args
    inputs = {}  # path given to the tool -> (relative path, CPython tree, line starts, bom)
    for path in paths:
        data = path.read_bytes()
        try:
            tree = ast.parse(data)
        except (SyntaxError, ValueError, UnicodeError, RecursionError, MemoryError):
            continue  # the interpreter itself can't parse it
        encoding, _ = tokenize.detect_encoding(iter(data.splitlines(keepends=True)).__next__)
        bom = 3 if data.startswith(b"\xef\xbb\xbf") else 0
        if encoding not in ("utf-8", "utf-8-sig"):
            data = data.decode(encoding).encode("utf-8")
        inputs[str(path)] = (str(path.relative_to(root)), tree, line_starts(data), bom)
    proc = subprocess.run([str(tool), "--json", "--version", VERSION, "-"], input="\n".join(inputs),
                          capture_output=True, text=True, check=False)
    assert proc.returncode == 0, proc.stderr
    rejected, mismatches = {}, []
    seen = 0
    for line in proc.stdout.splitlines():
        result = json.loads(line)
        rel, tree, starts, bom = inputs[result["path"]]
        seen += 1
        if "error" in result:
            rejected[rel] = f"{result['error']['message']} at {result['error']['range']}"
            continue
        ours = {"_": "Module", "body": o_plain(result["tree"]["body"])}
        theirs = cp_plain(tree, starts, bom)
        theirs = {"_": "Module", "body": theirs["body"]}
        d = first_difference(ours, theirs)
        if d:
            mismatches.append((rel, d[0], short(d[1]), short(d[2])))
    assert seen == len(inputs), "the tool did not answer for every file"
    return len(inputs), rejected, mismatches


def test_stdlib_trees_match_cpython_ast(build_dir, tmp_path):
    tool = build_dir / "engine/py/ast/quon_pyast_dump"
    if not tool.exists():
        pytest.fail(f"{tool} is missing: build the release tree with the quon_pyast_dump target")
    root, files = stdlib_files()
    assert len(files) > 500
    workers = max(2, min(8, os.cpu_count() or 2))
    chunks = [files[i::workers * 4] for i in range(workers * 4)]
    total, rejected, mismatches = 0, {}, []
    with concurrent.futures.ProcessPoolExecutor(workers) as pool:
        for n, rej, mis in pool.map(check_chunk, [(tool, root, c, str(tmp_path)) for c in chunks]):
            total += n
            rejected.update(rej)
            mismatches.extend(mis)
    assert total > 500
    known = KNOWN_REJECTED[VERSION]
    unexpected = {k: v for k, v in rejected.items() if k not in known}
    fixed = sorted(set(known) - set(rejected))
    report = [f"{len(mismatches)} of {total} files differ from ast.parse:"]
    report += [f"  {rel}: at {path}: ours {a} / CPython {b}" for rel, path, a, b in sorted(mismatches)[:40]]
    report += [f"rejected valid files not listed in KNOWN_REJECTED[{VERSION!r}]:"]
    report += [f"  {rel}: {why}" for rel, why in sorted(unexpected.items())]
    report += [f"listed as rejected but now parsed: {fixed}"]
    if mismatches or unexpected or fixed:
        pytest.fail("\n".join(report), pytrace=False)
