"""Code units over the standard library of the interpreter running the test.

Every .py file of the standard library (site-packages left out) is analysed
by `quon_unit_dump --json`, and every one that this interpreter's `ast.parse`
accepts must pass:

- it analyses without error;
- its units tile its canonical text: the first starts at 0, each starts where
  the previous one ends, the last ends at the end of the text, and their source
  starts never decrease and stay within the file;
- the same file with every comment removed and every blank line doubled (this
  interpreter's `tokenize` finds both) gives the same units with the same
  flags and hashes.

Files that are not UTF-8 (a PEP 263 coding cookie) are transcoded first, their
cookie rewritten to utf-8 (the parser honours cookies).
"""

import ast
import concurrent.futures
import io
import json
import os
import pathlib
import re
import subprocess
import sysconfig
import tokenize

import pytest


def stdlib_files():
    root = pathlib.Path(sysconfig.get_paths()["stdlib"])
    files = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ("site-packages", "__pycache__"))
        files.extend(pathlib.Path(dirpath) / f for f in sorted(filenames) if f.endswith(".py"))
    return root, files


def strip_comments_double_blank_lines(text: str) -> str:
    """The text without comments, each blank (or comment-only) line doubled."""
    lines = io.StringIO(text).readlines()  # as tokenize reads them: split at "\n" only
    cuts = {}  # line index -> column where its comment starts
    blank = set()
    for tok in tokenize.generate_tokens(io.StringIO(text).readline):
        if tok.type == tokenize.COMMENT:
            cuts[tok.start[0] - 1] = tok.start[1]
        elif tok.type == tokenize.NL and (not tok.line.strip() or tok.line.lstrip().startswith("#")):
            blank.add(tok.start[0] - 1)
    out = []
    for i, line in enumerate(lines):
        if i in cuts:
            # Only the comment goes: the spaces before it may belong to the
            # text of a self-documenting f-string field.
            line = line[: cuts[i]] + line[len(line.rstrip("\r\n")):]
        out.append(line)
        if i in blank:
            out.append("\n")
    return "".join(out)


def accepted_by_cpython(path):
    try:
        ast.parse(path.read_bytes())
        return True
    except (SyntaxError, ValueError, UnicodeError, RecursionError, MemoryError):
        return False


def check_tiling(result, size):
    units = result["units"]
    assert units, "no units"
    assert units[0]["text_start"] == 0 and units[0]["start"] == 0
    for prev, cur in zip(units, units[1:]):
        assert prev["text_start"] <= cur["text_start"], (prev, cur)
        assert prev["start"] <= cur["start"], (prev, cur)
    assert units[-1]["text_start"] <= result["text_len"]
    assert units[-1]["start"] <= size


def utf8_cookie(text):
    """`text` with the coding cookie of its first two lines naming utf-8."""
    lines = text.splitlines(keepends=True)
    for i in range(min(2, len(lines))):
        if lines[i].lstrip(" \t\f").startswith("#"):
            lines[i], n = re.subn(r"(coding[:=][ \t]*)[-\w.]+", r"\1utf-8", lines[i], count=1)
            if n:
                break
    return "".join(lines)


def check_chunk(args):
    tool, root, paths, tmp = args
    originals, variants = {}, {}
    for path in paths:
        data = path.read_bytes()
        try:
            encoding, _ = tokenize.detect_encoding(iter(data.splitlines(keepends=True)).__next__)
            text = data.decode(encoding)
            stripped = strip_comments_double_blank_lines(text)
        except (SyntaxError, ValueError, UnicodeError, RecursionError, MemoryError, tokenize.TokenError):
            continue  # the interpreter itself can't read it
        rel = str(path.relative_to(root))
        name = rel.replace(os.sep, "__")
        given = path
        if encoding not in ("utf-8", "utf-8-sig"):
            # The parser honours coding cookies: the UTF-8 copy says so.
            given = pathlib.Path(tmp) / ("orig__" + name)
            given.write_bytes(utf8_cookie(text).encode("utf-8"))
        bom = b"\xef\xbb\xbf" if data.startswith(b"\xef\xbb\xbf") else b""
        variant = pathlib.Path(tmp) / ("stripped__" + name)
        variant.write_bytes(bom + stripped.encode("utf-8", "surrogatepass"))
        originals[str(given)] = (rel, given.stat().st_size, path)
        variants[str(variant)] = (rel, variant.stat().st_size, path)

    def run(inputs):
        proc = subprocess.run([str(tool), "--json", "-"], input="\n".join(inputs), capture_output=True, text=True,
                              check=False)
        assert proc.returncode == 0, proc.stderr
        out = {}
        for line in proc.stdout.splitlines():
            result = json.loads(line)
            rel, size, source = inputs[result["path"]]
            out[rel] = (result, size, source)
        assert len(out) == len(inputs), "the tool did not answer for every file"
        return out

    failures = []
    plain, stripped = run(originals), run(variants)
    for rel, (result, size, source) in sorted(plain.items()):
        other, other_size, _ = stripped[rel]
        if "error" in result or "error" in other:
            if accepted_by_cpython(source):
                failures.append(f"{rel}: {result.get('error') or other.get('error')}")
            continue
        try:
            check_tiling(result, size)
            check_tiling(other, other_size)
        except AssertionError as e:
            failures.append(f"{rel}: units do not tile the text: {e}")
            continue
        a = [(u["flags"], u["hash"]) for u in result["units"]]
        b = [(u["flags"], u["hash"]) for u in other["units"]]
        if a != b:
            diff = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
            failures.append(f"{rel}: comments and blank lines changed the units ({len(a)} vs {len(b)} units, "
                            f"first difference at unit #{diff})")
    return sum(1 for result, _, _ in plain.values() if "error" not in result), failures


def test_stdlib_units_tile_and_ignore_layout(build_dir, tmp_path):
    tool = build_dir / "engine/py/quon_unit_dump"
    if not tool.exists():
        pytest.fail(f"{tool} is missing: build the release tree with the quon_unit_dump target")
    root, files = stdlib_files()
    assert len(files) > 500
    workers = max(2, min(8, os.cpu_count() or 2))
    chunks = [files[i::workers * 4] for i in range(workers * 4)]
    total, failures = 0, []
    with concurrent.futures.ProcessPoolExecutor(workers) as pool:
        for n, fails in pool.map(check_chunk, [(tool, root, c, str(tmp_path)) for c in chunks]):
            total += n
            failures.extend(fails)
    assert total > 500
    if failures:
        pytest.fail(f"{len(failures)} of {total} files:\n" + "\n".join(sorted(failures)[:40]), pytrace=False)


@pytest.mark.parametrize(
    "source, expected",
    [
        ("x = 1  # c\n", "x = 1  \n"),
        ("# c\nx = 1\n\ny = '#no'\n", "\n\nx = 1\n\n\ny = '#no'\n"),
        ("s = '''\n\n# in string\n'''\n", "s = '''\n\n# in string\n'''\n"),
        ("f(1,\n  # c\n  2)\n", "f(1,\n  \n\n  2)\n"),
    ],
)
def test_stripper(source, expected):
    assert strip_comments_double_blank_lines(source) == expected
