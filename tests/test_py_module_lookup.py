"""The Python session's module lookup against the interpreter's own.

A temporary project (packages, a namespace package, a `src/` layout, a module
beside a directory of the same name, a package beside a module of the same
name, `.py` files beside extension modules, Cython files) and a virtual
environment made by `python -m venv` from a CPython of the machine, with real
wheels installed by pip (a pure module, a top-level extension module, a
namespace package) and a `.pth` file listing one more directory.
`quon_py_modules` builds a session over the project and the interpreter's
record and resolves a table of names, paths and specs; each answer must be the
file that `importlib.util.find_spec`, run by that interpreter with the same
`sys.path`, finds. Modules outside the project are opaque to the session: a
submodule of an installed package resolves to the package itself.

Runs for CPython 3.10 and 3.12 and the interpreter running the test.
"""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
WHEELS = ROOT / ".deps" / "wheels"
PACKAGES = ["six", "ujson", "jaraco.functools"]

RUNNING = f"{sys.version_info[0]}.{sys.version_info[1]}"
VERSIONS = sorted({"3.10", "3.12", RUNNING})

PROBE = textwrap.dedent(
    """
    import importlib.machinery, importlib.util, json, sys
    del sys.path[0]  # this script's own folder
    def where(name):
        try:
            spec = importlib.util.find_spec(name)
        except Exception as e:
            return None
        if spec is None:
            return None
        if spec.origin and spec.has_location:
            return spec.origin
        if spec.submodule_search_locations:
            return list(spec.submodule_search_locations)[0]
        return None
    names = json.loads(sys.argv[1])
    print(json.dumps({
        "sys_path": sys.path,
        "prefix": sys.prefix,
        "version": list(sys.version_info[:3]),
        "bin_exts": [s[1:] for s in importlib.machinery.EXTENSION_SUFFIXES],
        "where": {n: where(n) for n in names},
    }))
    """
)


def make_tree(proj, ext):
    files = {
        ".quon/config.yaml": 'project:\n  uri: "gh/acme/lookup"\n',
        "app/__init__.py": "",
        "app/core.py": "x = 1\n",
        "app/ext.py": "",
        f"app/ext.{ext}": "",
        "app/cy.pyx": "",
        "app/cy.pxd": "",
        "app/sub/deep.py": "",
        "nsp/mod.py": "",
        "shadow.py": "",
        "shadow/inner.py": "",
        "both/__init__.py": "",
        "both.py": "",
        f"fastmod.{ext}": "",
        "fastmod.py": "",
        "src/srcpkg/__init__.py": "",
        "src/srcpkg/util.py": "",
        "tests/test_a.py": "",
    }
    for rel, text in files.items():
        p = proj / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)


NAMES = [
    # project
    "app", "app.core", "app.ext", "app.sub", "app.sub.deep", "nsp", "nsp.mod", "shadow", "both", "fastmod",
    "srcpkg", "srcpkg.util", "tests.test_a",
    # installed, standard library, .pth
    "six", "ujson", "jaraco", "jaraco.functools", "json", "json.decoder", "email.mime.text", "pthmod",
]
PATHS = ["app/core.py", "app/__init__.py", "src/srcpkg/util.py", "nsp/mod.py", "app/ext.py"]


def venv_python(version):
    py = ROOT / ".venv" / f"py{version}" / "bin" / "python"
    if not py.exists():
        pytest.skip(f"no test venv for CPython {version}")
    return py


@pytest.mark.parametrize("version", VERSIONS)
def test_lookup_agrees_with_find_spec(version, build_dir, tmp_path):
    tool = build_dir / "engine" / "py" / "quon_py_modules"
    if not tool.exists():
        pytest.skip(f"{tool} not built")
    if not list(WHEELS.glob("ujson-*-cp%s-*.whl" % version.replace(".", ""))):
        pytest.skip("test wheels missing: run scripts/setup")
    base = venv_python(version)

    venv = tmp_path / "venv"
    subprocess.run([str(base), "-m", "venv", "--without-pip", str(venv)], check=True)
    vpy = venv / "bin" / "python"
    subprocess.run(
        [str(base), "-m", "pip", "--python", str(vpy), "install", "-q", "--disable-pip-version-check",
         "--no-index", "--find-links", str(WHEELS), "--no-deps", *PACKAGES],
        check=True,
    )
    site = pathlib.Path(
        subprocess.run([str(vpy), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                       check=True, capture_output=True, text=True).stdout.strip())
    extra = tmp_path / "extra"
    extra.mkdir()
    (extra / "pthmod.py").write_text("")
    (site / "quon_extra.pth").write_text(f"# an editable-style path\n{extra}\n")

    proj = tmp_path / "proj"
    probe = tmp_path / "probe" / "probe.py"
    probe.parent.mkdir()
    probe.write_text(PROBE)
    ext_suffix = subprocess.run(
        [str(vpy), "-c", "import importlib.machinery as m; print(m.EXTENSION_SUFFIXES[0][1:])"],
        check=True, capture_output=True, text=True).stdout.strip()
    make_tree(proj, ext_suffix)

    env = dict(os.environ, PYTHONPATH=f"{proj}:{proj / 'src'}")
    env.pop("PYTHONHOME", None)
    facts = json.loads(subprocess.run([str(vpy), str(probe), json.dumps(sorted({*NAMES, *(n.split(".")[0] for n in NAMES)}))], check=True, capture_output=True,
                                      text=True, env=env, cwd=tmp_path).stdout)
    venv_json = tmp_path / "venv.json"
    venv_json.write_text(json.dumps({
        "dir": facts["prefix"], "last_import_dirs": facts["sys_path"],
        "python_version": facts["version"], "bin_exts": facts["bin_exts"],
    }))

    queries = [f"name:{n}" for n in NAMES] + [f"path:{proj / p}" for p in PATHS]
    queries += ["name:app.cy", f"spec:app.core={proj / 'app/core.py'}", "spec:json=", f"spec:six={tmp_path / 'missing.py'}"]
    out = subprocess.run([str(tool), str(proj), "--venv", str(venv_json), "--scan", *queries], check=True,
                         capture_output=True, text=True).stdout
    answers = {}
    table = []
    rows = iter(out.splitlines())
    for line in rows:
        if line == "--":
            break
        q, status, *rest = line.split("\t")
        answers[q] = (status, rest)
    table = [line.split("\t") for line in rows]

    def real(p):
        return os.path.realpath(p)

    in_project = lambda p: p is not None and real(p).startswith(real(proj) + os.sep)

    def expected(name):
        """Where find_spec finds `name`, or, outside the project, its top-level module."""
        found = facts["where"][name]
        if in_project(found):
            return found
        return facts["where"][name.split(".")[0]]

    mismatches = []
    for name in NAMES:
        status, rest = answers[f"name:{name}"]
        want = expected(name)
        got = rest[2] if status == "ok" else None
        if want is None or got is None or real(want) != real(got):
            mismatches.append((name, want, status, rest))
    for rel in PATHS:
        status, rest = answers[f"path:{proj / rel}"]
        got_name = rest[0] if status == "ok" else None
        if status != "ok" or real(facts["where"].get(got_name) or "") != real(rest[2]):
            mismatches.append((rel, got_name, status, rest))
    for q, name in [(f"spec:app.core={proj / 'app/core.py'}", "app.core"), ("spec:json=", "json"),
                    (f"spec:six={tmp_path / 'missing.py'}", "six")]:
        status, rest = answers[q]
        if status != "ok" or real(rest[2]) != real(expected(name)):
            mismatches.append((q, expected(name), status, rest))
    assert not mismatches, "\n".join(map(str, mismatches))

    # The interpreter finds no module in a Cython file; the session keeps it as
    # an opaque module of the project, the .pxd before the .pyx.
    assert answers["name:app.cy"][0] == "ok"
    assert answers["name:app.cy"][1][1:] == ["binary", str(proj / "app/cy.pxd")]
    kinds = {row[0]: row for row in table}
    assert kinds["app.core"][1] == "source"
    assert kinds["tests.test_a"][3] == "test_module"
    assert kinds["nsp"][3] == "directory"
    assert kinds["six"][1] == "binary"
