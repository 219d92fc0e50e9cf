"""Whole real projects through `quon_py_analyze`.

Five projects from PyPI, unpacked by the set-up (scripts/fetch_pycorpus.py
and .deps/projects), each copied into a temporary directory with a
`.quon/config.yaml`, are loaded with their own tests as the test scope:
the tool must finish without a crash, report no error beyond names that
only exist at run time (attributes a module sets dynamically), and print
counts that show the project was read: source modules, units with uses and
assigns, the test modules, and no file left unloaded twice.
"""

import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEPS = ROOT / ".deps"

# name -> (unpacked source tree under .deps, the least number of test modules)
PROJECTS = {
    "requests": ("pycorpus/src/requests-2.34.2/requests-2.34.2", 5),
    "click": ("pycorpus/src/click-8.5.1/click-8.5.1", 20),
    "attrs": ("pycorpus/src/attrs-26.1.0/attrs-26.1.0", 20),
    "werkzeug": ("pycorpus/src/werkzeug-3.1.9/werkzeug-3.1.9", 20),
    "sqlparse": ("projects/sqlparse-0.6.1", 10),
}

# Messages for names the analysis cannot see: attributes set at run time.
EXPECTED = re.compile(r": (Symbol not found|Imported symbol not found): ")


def run_tool(tool, project, *args):
    return subprocess.run([str(tool), str(project), "--quiet", *args], capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("name", sorted(PROJECTS))
def test_real_project_loads(build_dir, tmp_path, name):
    tool = build_dir / "engine/py/quon_py_analyze"
    if not tool.exists():
        pytest.fail(f"{tool} is missing: build the release tree with the quon_py_analyze target")
    rel, min_tests = PROJECTS[name]
    src = DEPS / rel
    if not src.is_dir():
        pytest.skip(f"{src} is missing: run scripts/setup")
    project = tmp_path / name
    shutil.copytree(src, project, ignore=shutil.ignore_patterns(".quon", "__pycache__"))
    (project / ".quon").mkdir()
    (project / ".quon/config.yaml").write_text(f'project:\n  uri: "gh/test/{name}"\n')

    out = run_tool(tool, project)
    assert out.returncode == 0, out.stderr
    counts_line = out.stdout.strip().splitlines()[-1]
    assert counts_line.startswith("counts\t"), out.stdout[-2000:]
    counts = dict(kv.split("=") for kv in counts_line.split("\t")[1:])
    counts = {k: int(v) for k, v in counts.items()}
    print(name, counts_line)

    unexpected = [line for line in out.stderr.splitlines() if not EXPECTED.search(line)]
    assert not unexpected, "\n".join(unexpected[:20])
    assert counts["errors"] == len(out.stderr.splitlines())
    assert counts["tests"] >= min_tests
    assert counts["source"] >= counts["tests"]
    assert counts["units"] > counts["source"]
    assert counts["uses"] > 0 and counts["assigns"] > 0
    tests = [line.split("\t")[1] for line in out.stdout.splitlines() if line.startswith("test\t")]
    assert len(tests) == counts["tests"] and len(set(tests)) == len(tests)

    # With every file loaded nothing is left over, and the errors stay those
    # of names set at run time.
    full = run_tool(tool, project, "--all")
    assert full.returncode == 0, full.stderr
    full_counts = dict(kv.split("=") for kv in full.stdout.strip().splitlines()[-1].split("\t")[1:])
    assert int(full_counts["not_loaded"]) == 0, full.stdout[-2000:]
    assert int(full_counts["source"]) >= counts["source"]
    unexpected = [line for line in full.stderr.splitlines() if not EXPECTED.search(line)]
    assert not unexpected, "\n".join(unexpected[:20])
