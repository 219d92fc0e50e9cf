"""Single-function edits of a project's sources, drawn by AST with a seed.

- ``functions(root, package)``: every function and method of the package's
  source files (test files, ``@overload`` stubs and functions under
  ``if TYPE_CHECKING:`` left out), each with its file and qualified name;
- ``draw_changes(...)``: benign edits, one function each (a statement added
  after the docstring), standing for a commit that touches one function and
  keeps the tests passing;
- ``modules(root, package)``: the same files as targets of the mutations
  of module and class bodies;
- ``draw_mutations(...)``: one mutation of one function or module each (a
  flipped comparison, a changed constant, a removed statement, a swapped
  boolean operator, a changed default argument, a removed decorator; in a
  module or class body: a changed constant of an assignment, a registry
  entry set to None), for the safety check.

An ``Edit`` replaces one span of one file; ``apply`` checks the file is
still the one the edit was drawn from and ``revert`` puts it back. Edits keep the line
numbers of the rest of the file where they can (only the benign edit adds a
line). Every drawn edit is checked to parse and to change the function's
syntax tree. Python 3.10 or later (the stdlib only).
"""
import ast
import dataclasses
import hashlib
import json
import os
import pathlib
import random
import re
import time

FUNCTION_KINDS = ("flip-compare", "change-constant", "remove-statement", "swap-boolop", "default-arg",
                  "remove-decorator")
MODULE_KINDS = ("module-constant", "registry-entry")
KINDS = FUNCTION_KINDS + MODULE_KINDS
MODULE = "<module>"   # the qualified name of a module target

# Comparison operator -> its negation.
FLIPS = {"==": "!=", "!=": "==", "<": ">=", "<=": ">", ">": "<=", ">=": "<",
         "is not": "is", "is": "is not", "not in": "in", "in": "not in"}
_OP_RE = re.compile(r"==|!=|<=|>=|<|>|\bis\s+not\b|\bnot\s+in\b|\bis\b|\bin\b")
_BOOLOP_RE = re.compile(r"\band\b|\bor\b")


@dataclasses.dataclass(frozen=True)
class Edit:
    path: str        # relative to the project root, "/"-separated
    function: str    # qualified name, "Class.method"
    kind: str        # "edit" or one of KINDS
    start: int       # character offsets of the replaced span
    end: int
    old: str         # the replaced text
    new: str         # its replacement
    line: int
    digest: str      # of the whole file before the edit

    def describe(self):
        return "%s:%d %s %s: %r -> %r" % (self.path, self.line, self.function, self.kind,
                                          _short(self.old), _short(self.new))

    def apply(self, root):
        p = pathlib.Path(root) / self.path
        text = p.read_text(encoding="utf-8")
        if _digest(text) != self.digest:
            raise RuntimeError("%s changed since the edit was drawn" % self.path)
        _write(p, text[:self.start] + self.new + text[self.end:])

    def revert(self, root):
        p = pathlib.Path(root) / self.path
        text = p.read_text(encoding="utf-8")
        stop = self.start + len(self.new)
        restored = text[:self.start] + self.old + text[stop:]
        if text[self.start:stop] != self.new or _digest(restored) != self.digest:
            raise RuntimeError("%s does not hold the edit to revert" % self.path)
        _write(p, restored)

    def to_json(self):
        return {"path": self.path, "function": self.function, "kind": self.kind, "line": self.line,
                "old": self.old, "new": self.new}


_last_mtime = 0


def _digest(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def _write(path, text):
    """Writes a source file with an mtime in whole seconds that no earlier
    write had: a mutation of the same size written and undone within one
    second would otherwise be served from a stale .pyc."""
    global _last_mtime
    path.write_text(text, encoding="utf-8")
    _last_mtime = max(int(time.time()), int(path.stat().st_mtime), _last_mtime + 1)
    os.utime(path, (_last_mtime, _last_mtime))


def _short(s, n=40):
    s = " ".join(s.split())
    return s if len(s) <= n else s[:n - 3] + "..."


@dataclasses.dataclass
class Function:
    path: str
    qualname: str
    node: ast.AST
    text: str                # the whole file
    line_starts: list        # character offset of each line (1-based index - 1)
    line_bytes: list         # each line as UTF-8 bytes (ast columns count bytes)

    def offset(self, lineno, col):
        """Character offset of an AST (line, byte column) position."""
        return self.line_starts[lineno - 1] + len(self.line_bytes[lineno - 1][:col].decode("utf-8"))


def _is_test_file(rel):
    parts = rel.split("/")
    name = parts[-1]
    return (name == "conftest.py" or name.startswith("test_") or name.endswith("_test.py")
            or any(p in ("tests", "test", "testing") for p in parts[:-1]))


def _decorated_overload(node):
    for d in node.decorator_list:
        target = d.func if isinstance(d, ast.Call) else d
        name = target.attr if isinstance(target, ast.Attribute) else getattr(target, "id", "")
        if name == "overload":
            return True
    return False


def _type_checking(test):
    return any(isinstance(n, (ast.Name, ast.Attribute)) and getattr(n, "id", getattr(n, "attr", None))
               == "TYPE_CHECKING" for n in ast.walk(test))


def _body_statements(fn):
    """The function's statements after its docstring."""
    body = list(fn.body)
    if body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant) \
            and isinstance(body[0].value.value, str):
        body = body[1:]
    return body


def _sources(root, package):
    """(path, text, tree, line starts, line bytes) of every source file of
    the package that is not a test file and parses."""
    root = pathlib.Path(root)
    for p in sorted((root / package).rglob("*.py")):
        rel = p.relative_to(root).as_posix()
        if _is_test_file(p.relative_to(root / package).as_posix()):
            continue
        text = p.read_text(encoding="utf-8")
        try:
            tree = ast.parse(text)
        except SyntaxError:
            continue
        lines = text.splitlines(keepends=True) or [""]
        starts, pos = [], 0
        for line in lines:
            starts.append(pos)
            pos += len(line)
        starts.append(pos)
        yield rel, text, tree, starts, [line.encode("utf-8") for line in lines] + [b""]


def functions(root, package):
    """Every function of the package under ``root`` that has a statement
    beyond its docstring, in path and line order."""
    out = []
    for rel, text, tree, starts, line_bytes in _sources(root, package):
        def visit(node, prefix):
            for child in ast.iter_child_nodes(node):
                if isinstance(child, ast.If) and _type_checking(child.test):
                    continue
                if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    qual = prefix + child.name
                    if not _decorated_overload(child) and _body_statements(child):
                        out.append(Function(rel, qual, child, text, starts, line_bytes))
                    visit(child, qual + ".")
                elif isinstance(child, ast.ClassDef):
                    visit(child, prefix + child.name + ".")
                elif isinstance(child, ast.stmt):
                    visit(child, prefix)

        visit(tree, "")
    return out


def modules(root, package):
    """Every source file of the package as the target of the module-level
    mutations (qualified name ``MODULE``)."""
    return [Function(rel, MODULE, tree, text, starts, line_bytes)
            for rel, text, tree, starts, line_bytes in _sources(root, package)]


def _body_assignments(tree):
    """The assignments of a module's body and of its classes' bodies
    (not inside functions), with the names they bind."""
    stack = list(tree.body)
    while stack:
        n = stack.pop(0)
        if isinstance(n, ast.ClassDef):
            stack.extend(n.body)
        elif isinstance(n, ast.If) and not _type_checking(n.test):
            stack.extend(n.body + n.orelse)
        elif isinstance(n, (ast.Try,)):
            stack.extend(n.body + n.orelse + n.finalbody)
        elif isinstance(n, (ast.Assign, ast.AnnAssign, ast.AugAssign)) and n.value is not None:
            targets = n.targets if isinstance(n, ast.Assign) else [n.target]
            names = {t.id for t in targets if isinstance(t, ast.Name)}
            if names & {"__all__", "__version__", "__slots__", "__match_args__", "__author__"}:
                continue
            yield n


def _mutated_constant(v):
    """The replacement text of a constant, or None for one left alone."""
    if isinstance(v, bool):
        return repr(not v)
    if isinstance(v, (int, float, complex)):
        return repr(v + 1)
    if isinstance(v, str):
        return repr(v + "_x")
    if isinstance(v, bytes):
        return repr(v + b"_x")
    return None


def _own_nodes(fn):
    """The nodes of a function that are not inside a nested function,
    class or lambda."""
    stack = list(ast.iter_child_nodes(fn))
    while stack:
        n = stack.pop()
        if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.Lambda)):
            continue
        if isinstance(n, (ast.arguments, ast.arg)) or n in fn.decorator_list:
            continue
        yield n
        stack.extend(ast.iter_child_nodes(n))


def _annotations(fn):
    ids = set()
    for n in ast.walk(fn):
        for ann in (getattr(n, "annotation", None), getattr(n, "returns", None)):
            if ann is not None:
                ids.update(id(x) for x in ast.walk(ann))
    return ids


def _in_fstring(fn):
    ids = set()
    for n in ast.walk(fn):
        if isinstance(n, ast.JoinedStr):
            ids.update(id(x) for x in ast.walk(n))
    return ids


def _stmt_start(f, stmt):
    lineno = min([stmt.lineno] + [d.lineno for d in getattr(stmt, "decorator_list", [])])
    col = stmt.col_offset if lineno == stmt.lineno else 0
    return f.offset(lineno, col)


def _candidates(f, kind):
    """(start, end, old, new, line) of every mutation of one kind."""
    fn = f.node
    text = f.text
    if kind == "flip-compare":
        for n in _own_nodes(fn):
            if isinstance(n, ast.Compare):
                a = f.offset(n.left.end_lineno, n.left.end_col_offset)
                b = f.offset(n.comparators[0].lineno, n.comparators[0].col_offset)
                m = _OP_RE.search(text, a, b)
                if m is None or "#" in text[a:b]:
                    continue
                op = " ".join(m.group(0).split())
                yield m.start(), m.end(), m.group(0), FLIPS[op], n.lineno
    elif kind == "change-constant":
        skip = _annotations(fn) | _in_fstring(fn)
        docstring = fn.body[0].value if _body_statements(fn) != fn.body else None
        for n in _own_nodes(fn):
            if not isinstance(n, ast.Constant) or id(n) in skip or n is docstring:
                continue
            yield from _constant_span(f, n)
    elif kind == "swap-boolop":
        for n in _own_nodes(fn):
            if isinstance(n, ast.BoolOp):
                a = f.offset(n.values[0].end_lineno, n.values[0].end_col_offset)
                b = f.offset(n.values[1].lineno, n.values[1].col_offset)
                m = _BOOLOP_RE.search(text, a, b)
                if m is None or "#" in text[a:b]:
                    continue
                yield m.start(), m.end(), m.group(0), "or" if m.group(0) == "and" else "and", n.lineno
    elif kind == "default-arg":
        for d in fn.args.defaults + [d for d in fn.args.kw_defaults if d is not None]:
            if isinstance(d, ast.Constant):
                yield from _constant_span(f, d)
    elif kind == "remove-decorator":
        for d in fn.decorator_list:
            a = f.offset(d.lineno, d.col_offset)
            at = text.rfind("@", 0, a)
            if at < 0 or text[at + 1:a].strip():
                continue
            b = f.offset(d.end_lineno, d.end_col_offset)
            # The decorator's lines stay, blank, so the rest keeps its line numbers.
            yield at, b, text[at:b], "\n" * text[at:b].count("\n"), d.lineno
    elif kind == "module-constant":
        for n in _body_assignments(fn):
            skip = _in_fstring(n) | _annotations(n)
            for c in ast.walk(n.value):
                if isinstance(c, ast.Constant) and id(c) not in skip:
                    yield from _constant_span(f, c)
    elif kind == "registry-entry":
        for n in _body_assignments(fn):
            if not isinstance(n.value, ast.Dict):
                continue
            for k, v in zip(n.value.keys, n.value.values):
                if k is None or isinstance(v, ast.Constant) and v.value is None:
                    continue
                a = f.offset(v.lineno, v.col_offset)
                b = f.offset(v.end_lineno, v.end_col_offset)
                yield a, b, text[a:b], "None" + "\n" * text[a:b].count("\n"), v.lineno
    elif kind == "remove-statement":
        for n in _own_nodes(fn):
            if not isinstance(n, ast.stmt) or isinstance(n, (ast.Pass, ast.FunctionDef, ast.AsyncFunctionDef,
                                                             ast.ClassDef, ast.Global, ast.Nonlocal)):
                continue
            if isinstance(n, ast.Expr) and isinstance(n.value, ast.Constant):
                continue  # docstrings and bare constants do nothing
            a = _stmt_start(f, n)
            b = f.offset(n.end_lineno, n.end_col_offset)
            # Same line count, so the rest of the file keeps its line numbers.
            yield a, b, text[a:b], "pass" + "\n" * text[a:b].count("\n"), n.lineno
    else:
        raise ValueError("unknown mutation kind %r" % kind)


def _constant_span(f, n):
    new = _mutated_constant(n.value)
    if new is not None:
        a = f.offset(n.lineno, n.col_offset)
        b = f.offset(n.end_lineno, n.end_col_offset)
        yield a, b, f.text[a:b], new, n.lineno


def _benign(f, serial):
    """The edit that adds a statement before the function's first statement
    after its docstring (and its global/nonlocal declarations)."""
    body = [s for s in _body_statements(f.node) if not isinstance(s, (ast.Global, ast.Nonlocal))]
    if not body:
        return None
    first = body[0]
    lineno = min([first.lineno] + [d.lineno for d in getattr(first, "decorator_list", [])])
    indent = f.line_bytes[lineno - 1][:first.col_offset].decode("utf-8")
    if indent.strip() or lineno == f.node.lineno:
        return None  # the body shares a line with something else
    at = f.line_starts[lineno - 1]
    return at, at, "", "%s_suites_edit_%d = %d\n" % (indent, serial, serial), lineno


def _checked(f, span, kind):
    a, b, old, new, line = span
    edit = Edit(f.path, f.qualname, kind, a, b, old, new, line, _digest(f.text))
    changed = f.text[:a] + new + f.text[b:]
    try:
        tree = ast.parse(changed)
    except SyntaxError:
        return None
    if ast.dump(tree) == ast.dump(ast.parse(f.text)):
        return None
    return edit


def draw_changes(funcs, n, seed):
    """``n`` benign single-function edits of distinct functions."""
    rng = random.Random("changes:%s" % seed)
    order = list(funcs)
    rng.shuffle(order)
    out = []
    for f in order:
        if len(out) == n:
            break
        span = _benign(f, len(out) + 1)
        edit = span and _checked(f, span, "edit")
        if edit:
            out.append(edit)
    return out


def read_lines(path, root):
    """The executed lines that ``suites_lines`` wrote, by path relative to
    ``root`` ("/"-separated); None when it wrote none."""
    try:
        data = json.loads(pathlib.Path(path).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None
    root = os.path.realpath(root)
    return {pathlib.Path(os.path.relpath(p, root)).as_posix(): set(ls) for p, ls in data.items()}


def draw_mutations(funcs, seed, modules=(), lines=None):
    """Mutations, one function or module each, kinds drawn at random among
    those the target allows, in a seeded order. A generator: the caller takes
    as many as it needs and may discard some (a mutant that hangs). Once
    every target has had one, further rounds over the same order give each
    target another mutation not given before (a small package has too few
    functions for enough mutants that some test notices). ``lines``
    (relative path -> executed lines): only mutations on those lines."""
    rng = random.Random("mutations:%s" % seed)
    order = list(funcs)
    rng.shuffle(order)
    # Module targets are few beside functions: spread them through the order.
    for i, m in enumerate(rng.sample(list(modules), len(modules))):
        order.insert(min(len(order), (i + 1) * 4 + i), m)
    # Per target: its kinds in a seeded order, each kind's spans shuffled.
    plans = []
    for f in order:
        kinds = list(MODULE_KINDS if f.qualname == MODULE else FUNCTION_KINDS)
        rng.shuffle(kinds)
        plan = []
        for kind in kinds:
            spans = list(_candidates(f, kind))
            rng.shuffle(spans)
            if lines is not None:
                ran = lines.get(f.path, ())
                spans = [s for s in spans if s[4] in ran]
            plan.append((kind, spans))
        plans.append(plan)
    given = [set() for _ in order]
    for _ in range(max([sum(len(s) for _, s in p) for p in plans] or [0])):
        more = False
        for f, plan, done in zip(order, plans, given):
            # A later round takes the kinds in turn, starting after the one
            # the target had last, so its mutants differ in kind first.
            start = len(done) % len(plan) if plan else 0
            for kind, spans in plan[start:] + plan[:start]:
                edit = next((e for e in (_checked(f, s, kind) for s in spans if (kind, s[0]) not in done) if e),
                            None)
                if edit:
                    done.add((kind, edit.start))
                    more = True
                    yield edit
                    break
        if not more:
            break
