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
import gc
import json
import marshal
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

# Files this interpreter rejects but our parser accepts, with the reason.
KNOWN_ACCEPTED = {
    "3.10": {},
    "3.11": {},
    "3.12": {},
    "3.13": {},
}
CORPUS_KNOWN_ACCEPTED = {}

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


# The node classes cp_plain gives as their names, and those it gives a range.
OPERATOR_CLASSES = (ast.operator, ast.boolop, ast.unaryop, ast.cmpop)
LOCATED_CLASSES = (ast.stmt, ast.expr, ast.pattern)
_cp_fields = {}  # node class -> its fields but SKIP_FIELDS


def cp_plain(node, starts, bom, ranges=True):
    if isinstance(node, list):
        return [cp_plain(n, starts, bom, ranges) for n in node]
    if not isinstance(node, ast.AST):
        return node
    cls = type(node)
    kind = cls.__name__
    if isinstance(node, OPERATOR_CLASSES):
        return kind
    if kind == "Constant":
        out = const(node.value)
    elif kind == "JoinedStr":
        out = {"_": "JoinedStr", "values": merge_constants([fstring_value(v, starts, bom, ranges) for v in node.values])}
    else:
        fields = _cp_fields.get(cls)
        if fields is None:
            fields = _cp_fields[cls] = tuple(f for f in cls._fields if f not in SKIP_FIELDS)
        out = {"_": kind}
        for f in fields:
            out[f] = cp_plain(getattr(node, f, None), starts, bom, ranges)
    if ranges and isinstance(node, LOCATED_CLASSES):
        line, end_line = node.lineno, node.end_lineno
        out["@"] = [starts[line - 1] + node.col_offset + (bom if line == 1 else 0),
                    starts[end_line - 1] + node.end_col_offset + (bom if end_line == 1 else 0)]
    return out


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


def big_int(value):
    """Our dump gives big integers in decimal, those of hexadecimal literals
    too, and in hexadecimal ("0x...") past 4300 decimal digits: read them past
    the interpreter's conversion limit."""
    if isinstance(value, int):
        return value
    if value.startswith("0x"):
        return int(value, 16)
    if not hasattr(sys, "set_int_max_str_digits"):
        return int(value)
    limit = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        return int(value)
    finally:
        sys.set_int_max_str_digits(limit)


def o_literal(n):
    k = n["_"]
    if k == "StringLit":
        return const(n["value"])
    if k == "BytesLit":
        return const(n["value"].encode("latin-1"))
    if k == "IntLit":
        return const(big_int(n["value"]))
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
    # Only the fields this interpreter's ast has (type_params came in 3.12),
    # in cp_plain's order.
    keys = _o_keys.get(kind)
    if keys is None:
        cls = getattr(ast, kind, None)
        keys = _o_keys[kind] = ("_", *cls._fields, "@") if cls is not None else ()
    if keys:
        out = {key: out[key] for key in keys if key in out}
    return out


_o_keys = {}  # kind -> "_", its ast class's fields and "@" (empty: no such class)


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


def same_tree(a, b):
    """Whether first_difference(a, b) finds nothing: the same walk without the
    paths it builds for a report. A leaf is compared in its container's loop,
    not by a call of its own: most of a tree is leaves."""
    t = type(a)
    if t is not type(b):
        return False
    # Loops, not generators: one frame a level, as deep as first_difference goes.
    if t is dict:
        if a.keys() != b.keys():
            return False
        for k, x in a.items():
            y = b[k]
            tx = type(x)
            if tx is not type(y):
                return False
            if tx is dict or tx is list:
                if not same_tree(x, y):
                    return False
            elif x != y:
                return False
        return True
    if t is list:
        if len(a) != len(b):
            return False
        for x, y in zip(a, b):
            tx = type(x)
            if tx is not type(y):
                return False
            if tx is dict or tx is list:
                if not same_tree(x, y):
                    return False
            elif x != y:
                return False
        return True
    return a == b


def same_plain_tree(a, b):
    """same_tree(a, b), mostly without its walk. marshal's bytes (format 2:
    without references, which follow the objects' reference counts) name
    each value's type, and each dict's keys in their order: equal bytes are
    equal trees, as no float from a source literal is a NaN (the one value
    equal bytes would not make equal). Unequal bytes may be the same keys
    in another order, or 0.0 and -0.0: the walk decides."""
    try:
        if marshal.dumps(a, 2) == marshal.dumps(b, 2):
            return True
    except ValueError:  # nested too deeply for marshal
        pass
    return same_tree(a, b)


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


def corpus_files():
    root = pathlib.Path(__file__).resolve().parent.parent / ".deps" / "pycorpus" / "src"
    files = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d != "__pycache__")
        files.extend(pathlib.Path(dirpath) / f for f in sorted(filenames) if f.endswith((".py", ".pyi")))
    return root, files


def check_chunk(args):
    """Compares the files of one chunk; returns (valid files, rejected,
    accepted, mismatches). The garbage collector is off meanwhile: the
    chunk's syntax trees stay alive while millions of small dicts and lists
    are made and dropped, none of them in a cycle, and the collector's passes
    over the live trees took more time than the comparison itself."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        return compare_chunk(*args)
    finally:
        if enabled:
            gc.enable()


def compare_chunk(tool, root, paths):
    inputs = {}  # path given to the tool -> (relative path, CPython tree or None, line starts, bom)
    for path in paths:
        data = path.read_bytes()
        try:
            tree = ast.parse(data)
        except (SyntaxError, ValueError, UnicodeError, MemoryError):
            tree = None  # the interpreter rejects it: so must we
        except RecursionError:
            continue  # beyond the interpreter's own stack: no verdict to compare with
        bom = 3 if data.startswith(b"\xef\xbb\xbf") else 0
        if tree is not None:
            try:
                encoding, _ = tokenize.detect_encoding(iter(data.splitlines(keepends=True)).__next__)
            except SyntaxError:
                encoding = "utf-8"  # invalid UTF-8 in a first-line comment, which ast.parse never decodes
            if encoding not in ("utf-8", "utf-8-sig"):
                data = data.decode(encoding).encode("utf-8")
        inputs[str(path)] = (str(path.relative_to(root)), tree, line_starts(data), bom)
    proc = subprocess.run([str(tool), "--json", "--version", VERSION, "-"], input="\n".join(inputs),
                          capture_output=True, text=True, check=False)
    assert proc.returncode == 0, proc.stderr
    rejected, accepted, mismatches = {}, [], []
    seen = valid = 0
    for line in proc.stdout.splitlines():
        result = json.loads(line)
        rel, tree, starts, bom = inputs[result["path"]]
        seen += 1
        if tree is None:
            if "error" not in result:
                accepted.append(rel)
            continue
        valid += 1
        if "error" in result:
            rejected[rel] = f"{result['error']['message']} at {result['error']['range']}"
            continue
        ours = {"_": "Module", "body": o_plain(result["tree"]["body"])}
        theirs = cp_plain(tree, starts, bom)
        theirs = {"_": "Module", "body": theirs["body"]}
        d = None if same_plain_tree(ours, theirs) else first_difference(ours, theirs)
        if d:
            mismatches.append((rel, d[0], short(d[1]), short(d[2])))
    assert seen == len(inputs), "the tool did not answer for every file"
    return valid, rejected, accepted, mismatches


def compare_with_cpython(build_dir, root, files, known_rejected, known_accepted):
    tool = build_dir / "engine/py/ast/quon_pyast_dump"
    if not tool.exists():
        pytest.fail(f"{tool} is missing: build the release tree with the quon_pyast_dump target")
    workers = max(2, min(8, os.cpu_count() or 2))
    chunks = [files[i::workers * 4] for i in range(workers * 4)]
    total, rejected, accepted, mismatches = 0, {}, [], []
    with concurrent.futures.ProcessPoolExecutor(workers) as pool:
        for n, rej, acc, mis in pool.map(check_chunk, [(tool, root, c) for c in chunks]):
            total += n
            rejected.update(rej)
            accepted.extend(acc)
            mismatches.extend(mis)
    unexpected = {k: v for k, v in rejected.items() if k not in known_rejected}
    fixed = sorted(set(known_rejected) - set(rejected))
    wrongly_accepted = sorted(set(accepted) - set(known_accepted))
    report = [f"{len(mismatches)} of {total} files differ from ast.parse:"]
    report += [f"  {rel}: at {path}: ours {a} / CPython {b}" for rel, path, a, b in sorted(mismatches)[:40]]
    report += [f"rejected valid files not listed as known ({VERSION}):"]
    report += [f"  {rel}: {why}" for rel, why in sorted(unexpected.items())]
    report += [f"listed as rejected but now parsed: {fixed}"]
    report += [f"accepted files that CPython {VERSION} rejects: {wrongly_accepted}"]
    if mismatches or unexpected or fixed or wrongly_accepted:
        pytest.fail("\n".join(report), pytrace=False)
    return total


def test_stdlib_trees_match_cpython_ast(build_dir):
    root, files = stdlib_files()
    assert len(files) > 500
    total = compare_with_cpython(build_dir, root, files, KNOWN_REJECTED[VERSION], KNOWN_ACCEPTED[VERSION])
    assert total > 500


def test_corpus_trees_match_cpython_ast(build_dir):
    """Third-party packages (scripts/pycorpus.txt, fetched by scripts/setup):
    some 13,000 files, too many to compare on every interpreter in each run.
    The newest grammar is compared every time; QUON_PYAST_CORPUS_ALL=1 compares
    on the running interpreter whatever its version."""
    if VERSION != "3.13" and not os.environ.get("QUON_PYAST_CORPUS_ALL"):
        pytest.skip("the corpus is compared on CPython 3.13 (set QUON_PYAST_CORPUS_ALL=1 for this one)")
    root, files = corpus_files()
    if not files:
        pytest.fail(f"no corpus under {root}: run scripts/setup")
    total = compare_with_cpython(build_dir, root, files, {}, CORPUS_KNOWN_ACCEPTED.get(VERSION, {}))
    assert total > 5000


# Deliberately hard snippets: each is compared with this interpreter's
# ast.parse (same tree when it accepts the source, an error when it rejects it).
HARD_SNIPPETS = {
    # trees that a former front end got wrong
    "union in annotation": b"x: a[b] | c | d\n",
    "walrus of a conditional": b"(m := a if b else c)\n",
    "starred sum in list": b"[*a + b]\n",
    "await power": b"async def f():\n    await a ** b\n",
    "with tuple and star": b"with (a, *b):\n    pass\n",
    "format spec with line break": b'f"""{x:\n}"""\nf"""{x:>{w}\n}"""\n',
    # valid sources a former front end rejected
    "keyword class pattern with as": b"match x:\n    case C(a=D() as b):\n        pass\n",
    "parenthesized star target": b"*(a), b = c\n",
    "slices in annotation": b"x: a[1:2, ::3]\ny: b[:, None] = 1\n",
    "unicode aliases": b'x = "\\N{NULL}\\N{NUL}\\N{LINE FEED}\\N{BYTE ORDER MARK}"\n',
    "tuple with starred string": b'g = 1, *"ten"\n',
    "with conditional as": b"with a if b else c as d:\n    pass\n",
    "except star parenthesized": b"try:\n    pass\nexcept *(E):\n    pass\n",
    "lone CR line ends": b"x = 1\ry = '''a\rb'''\rif x:\r    pass\r",
    "CRLF line ends": b"x = 1\r\ny = '''a\r\nb'''\r\n",
    "type parameter defaults": b"def f[T = int](): pass\nclass C[*Ts = *tuple[int]]: pass\ntype A[**P = [int]] = int\n",
    "type parameters": b"def f[T: int, *Ts, **P](): pass\nclass C[T: (int, str)]: pass\ntype A[T] = list[T]\n",
    # invalid sources a former front end accepted
    "keyword as name": b"True = 1\n",
    "keyword as function name": b"def None(): pass\n",
    "keyword as attribute": b"x.if = 1\n",
    "keyword as keyword argument": b"f(if=1)\n",
    "keyword in import": b"import a.class\n",
    "missing indentation": b"if x:\npass\n",
    "unexpected indent": b"  x = 1\n",
    "dedent mismatch": b"if x:\n    a\n  b\n",
    "tabs and spaces": b"if x:\n\ta\n        b\n",
    "latin-1 cookie": "# -*- coding: latin-1 -*-\nx = 'caf\u00e9'\n".encode("latin-1"),
    "unknown cookie": b"# coding: no-such-codec\nx = 1\n",
    "BOM with latin-1 cookie": b"\xef\xbb\xbf# coding: latin-1\nx = 1\n",
    "BOM with utf8 cookie": b"\xef\xbb\xbf# coding: utf8\nx = 1\n",
    "cookie spelled utf": b"# -*- encoding: utf -*-\nx = 'caf\xc3\xa9'\n",
    "invalid UTF-8": b"x = '\xff'\n",
    "list of stars": b"x = [" + b"*" * 65530 + b"\n",
    # grammar corners
    "print statement": b"print 'x'\n",
    "unpacking after keyword unpacking": b"f(**a, *b)\n",
    "soft keywords as names": b"match = 1\nmatch.x\nmatch(x)\ncase = 2\n_ = 3\ntype = 4\ntype(x)\nmatch x:\n    case _:\n        pass\n",
    "match subjects and patterns": (
        b"match a, *b:\n    case [1, -2, 3+4j, 'x' 'y', None, *_]: pass\n"
        b"    case {1: a, 'k': {}, **rest} if a: pass\n    case (p | q) as r: pass\n"
        b"    case Point(x=0) | Point(1, y=_): pass\n    case -1.5 - 2j: pass\n    case a.b.c: pass\n"
    ),
    "parameters": b"def f(a, /, b=1, *args: int, c, d=2, **kw): pass\nlambda *, a: 0\nlambda a, /: a\n",
    "numbers": b"x = 1if y else 2\n0x1_f, 0o17, 0b1_0, 1_000.5e-3j, 1e5, .5, 5., 123456789012345678901234567890\n",
    "large decimal": b"x = " + b"9" * 5000 + b"\n",
    "large hexadecimal": b"x = 0x" + b"f" * 5000 + b"\n",
    # power-of-two bases convert in linear time; decimal text ends at 4300 digits
    "huge power-of-two literals": b"x = 0x" + b"f" * 300000 + b"\ny = 0o1" + b"7" * 100000 + b"\nz = 0b" + b"1" * 14284
                                  + b"\nw = 0b1" + b"0" * 14284 + b"\n",
    "strings": b"rb'\\x00' u'x' 'y'\n'a' f'{b!r:>{w}}' 'c'\nf'{x=}' f'{x = !r:^20}' f'{x:=10}' f'{(x:=10)}'\n",
    "nested f-string quotes": b'f"{x["a"]}"\nf"{f"{1}"}"\n',
    "f-string backslash and comment": b'f"{a\\\n}"\nf"""{a # note\n}"""\n',
    "generators": b"f(x for x in y)\nf((x for x in y), z)\n[x async for x in y]\n{k: v for k, v in z if k if v}\n",
    "targets": b"del (a), [b], c.d, e[0]\nfor x, in y: pass\na = b = *c, d = e\nx[1:2], y.z = 1, 2\n",
    "subscripts": b"a[*b]\na[b:=1]\na[1:2, *c]\na[:]\na[::]\na[1,]\n",
    "decorators": b"@x[0].y\n@(lambda f: f)\ndef f(): pass\n",
    "yield and await": b"def g():\n    x = yield\n    y = yield from z\n    await w\n    return (yield)\n",
    "form feeds and continuations": b"\x0cx = 1\nif x:\n\x0c    y = \\\n        2\n",
    "identifiers": "\ufb01 = 1\n\u00e9t\u00e9 = 2\n".encode(),
    "no final newline": b"if x:\n    pass",
    "only comments": b"# a\n   # b\n",
    "empty": b"",
    "global and nonlocal": b"def f():\n    global a, b\n    def g():\n        nonlocal c\n",
    "imports": b"import a . b as c, d\nfrom ... import (e, f as g,)\nfrom .h import *\n",
    "elif and else-if": b"if a:\n    pass\nelif b:\n    pass\nelse:\n    if c:\n        pass\n",
    "with items": b"with (a as b, c as (d, e),):\n    pass\nwith (a) as b, (c):\n    pass\n",
    "try forms": b"try:\n    pass\nexcept (A, B) as e:\n    pass\nelse:\n    pass\nfinally:\n    pass\n",
    "chained comparisons": b"a < b <= c is not d not in e in f != g\n",
    "conditional lambda": b"x = lambda: a if b else lambda: c\n",
    "dict and set displays": b"{**a, 'b': 1, **c}\n{*a, b}\n{a: b for c in d}\n{}\n",
    # names: checked before normalising (XID_Start, then XID_Continue)
    "superscript as name": "x = \u00b2\n".encode(),
    "spacing mark as name": "\u00a8 = 1\n".encode(),
    "digit starting a name": "\u0661 = 1\n".encode(),
    "combining mark starting a name": "\u0301a = 1\n".encode(),
    "combining mark in a name": "e\u0301 = 1\n".encode(),
    "no-break space as white space": b"x =\xc2\xa01\n",
    # f-strings: nesting and the expression part before 3.12
    "format spec nested three levels": b'f"{x:{y:{z}}}"\n',
    "format spec nested two levels": b'f"{x:{y}}" f"{x:{y}{z}}"\n',
    "line break in a field": b'f"{x\n}"\n',
    "line break in a format spec": b"f'{x:\n}'\n",
    "line break ending a format spec": b"f'{x:>10\n}'\n",
    "text after a format spec's line break": b"f'{x:a\nb}'\n",
    "backslash in a field's string": b"f\"{'\\n'.join(x)}\"\n",
    "backslash in a nested f-string": b"f'{f\"\\t{x}\"}'\n",
    # backslash continuations at the end of the input
    "continuation line at the end": b"x = 1\n\\\n",
    "lone continuation": b"\\\n",
    "indented continuation at the end": b"x = 1\n  \\\n",
    "continuation then blank line": b"x = 1 \\\n\n",
    "continuation then spaces": b"x = 1\n\\\n   ",
    "CRLF continuation at the end": b"x = 1\n\\\r\n",
    "CRLF continuation after a statement": b"x = 1 \\\r\n",
    # patterns and displays
    "parenthesized star pattern": b"match x:\n    case (*a):\n        pass\n",
    "star pattern in a tuple": b"match x:\n    case (*a, b) | [*a] | (a):\n        pass\n",
    "double star underscore": b"match x:\n    case {**_}:\n        pass\n",
    "double star rest": b"match x:\n    case {1: a, **rest}:\n        pass\n",
    "f-string pattern": b'match x:\n    case f"x":\n        pass\n    case {f"k": 1}:\n        pass\n',
    "named expression as dict key": b"{a := 1: 2}\n",
    "named expressions in a dict": b"{(a := 1): (b := 2)}\n",
    "later named expression key": b"{1: 2, a := 1: 2}\n",
    "type parameter default before none": b"def f[T = int, U](): pass\nclass C[T = int, *Ts]: pass\n",
    # escapes and encodings
    "lower-case computed names": b'"\\N{cjk unified ideograph-4e00}"\n"\\N{hangul syllable gag}"\n',
    "lower-case listed name": b'"\\N{greek small letter alpha}\\N{lf}"\n',
    "cookie of dashes": b"# coding: ---\nx = 1\n",
    "invalid UTF-8 in comments": b"# \xff\nx = 1  # \xe9t\xe9\nif x:\n    # \xed\xa0\x80\n    pass\n# \xe9",
    "invalid UTF-8 after a comment": b"# \xff\nx = '\xff'\n",
    "invalid UTF-8 in a field's comment": b"x = f'''{1 # \xff\n}'''\n",
    "unicode_escape cookie": b"# coding: unicode_escape\nx = '\\u00e9'\ny = 1\n",
    "raw_unicode_escape cookie": b"# -*- coding: Raw-Unicode-Escape -*-\nx = 'caf\\u00e9 \\\\u0041'\n",
}


def test_hard_snippets_match_cpython_ast(build_dir, tmp_path):
    tool = build_dir / "engine/py/ast/quon_pyast_dump"
    paths = []
    for i, (name, data) in enumerate(HARD_SNIPPETS.items()):
        path = tmp_path / f"{i:02d}_{name.replace(' ', '_')}.py"
        path.write_bytes(data)
        paths.append(path)
    total, rejected, accepted, mismatches = check_chunk((tool, tmp_path, paths))
    report = [f"  {rel}: at {path}: ours {a} / CPython {b}" for rel, path, a, b in mismatches]
    report += [f"  {rel}: rejected: {why}" for rel, why in sorted(rejected.items())]
    report += [f"  {rel}: accepted, CPython {VERSION} rejects it" for rel in accepted]
    assert not report, "\n".join(["snippets that differ from ast.parse:"] + report)
    assert total > 30
