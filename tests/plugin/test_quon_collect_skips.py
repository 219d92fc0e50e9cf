"""A test module that skips at import (``pytest.importorskip`` of a package
that is not installed) is not imported again by a selecting run on the same
program: its skip is reported as plain pytest reports it, from the record
in ``.quon/collect-skips``. Every edit that could make it do otherwise
imports it again: of the module, of its conftest, of a project module it
imports, and installing the missing package."""
import sys

import pytest

from test_quon_runs import shop_of_files

pytestmark = pytest.mark.skipif(sys.version_info >= (3, 13), reason="no probes: nothing is selected or skipped")

SKIPPING = "tests/test_needs_pkg.py"
ADD = "tests/test_calc.py::test_add"

FILES = {
    "app/__init__.py": "",
    "app/calc.py": "def add(a, b):\n    return a + b\n",
    # Notes each run of a test module's code, outside the directories on
    # sys.path.
    "tests/conftest.py": """\
import os
import sys

LOG = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "execs.log")


def _watch(event, args):
    if event == "exec" and getattr(args[0], "co_filename", "").endswith("test_needs_pkg.py"):
        with open(LOG, "a") as f:
            f.write("%d\\n" % os.getpid())


sys.addaudithook(_watch)
""",
    "tests/test_calc.py": "from app.calc import add\n\n\ndef test_add():\n    assert add(1, 2) == 3\n",
    SKIPPING: '''\
"""Needs a package that is not installed."""
import pytest

from app.calc import add

pkg = pytest.importorskip("quon_missing_pkg")


def test_pkg():
    assert pkg.answer() == add(40, 2)
''',
    # Skips at import for a reason of its own: never remembered.
    "tests/test_own_skip.py": 'import pytest\n\npytest.skip("not today", allow_module_level=True)\n',
}


@pytest.fixture(scope="module")
def project(tmp_path_factory, local_daemon, site_python):
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "skips-src", FILES)
    run.first = run.pytest("--quon-no-baseline")
    assert run.first.returncode == 0 and run.first.job_id, run.first.output[-3000:]
    return run


def execs(run):
    log = run.root.parent / "execs.log"
    return len(log.read_text().split()) if log.exists() else 0


def selecting(run, *args):
    return run.pytest(*args, "--quon-baseline", run.first.job_id, "--quon-skip-redundant")


def test_unchanged_program_reports_the_skip_without_importing_the_module(project):
    plain = project.pytest("-rs", quon=False)
    assert plain.returncode == 0, plain.output[-3000:]
    assert (project.root / ".quon" / "collect-skips").is_dir()
    for _ in range(2):
        before = execs(project)
        res = selecting(project, "-rs")
        assert res.returncode == 0, res.output[-3000:]
        # test_add is skipped as redundant; the modules' skips are reported.
        assert res.outcomes == {k: v for k, v in plain.outcomes.items() if k != ADD}, res.output[-3000:]
        assert execs(project) == before, res.output[-3000:]
        # The same skip lines as plain pytest's (the module that skips for a
        # reason of its own was imported).
        skips = [line for line in plain.output.splitlines() if line.startswith("SKIPPED")]
        assert len(skips) == 2 and [line for line in res.output.splitlines() if line.startswith("SKIPPED")] == skips
        assert "2 skipped" in res.output, res.output[-3000:]


# An edit -> the outcome of tests/test_needs_pkg.py::test_pkg it brings (None:
# the module does not collect), and plain pytest's exit status.
EDITS = {
    "module": ((SKIPPING, 'pkg = pytest.importorskip("quon_missing_pkg")', "import json as pkg"), "failed", 1),
    "conftest": (("tests/conftest.py", "sys.addaudithook(_watch)\n",
                  "sys.addaudithook(_watch)\nsys.modules['quon_missing_pkg'] = type(sys)('quon_missing_pkg')\n"
                  "sys.modules['quon_missing_pkg'].answer = lambda: 42\n"), "passed", 0),
    "imported module": (("app/calc.py", "def add(", "def plus("), None, 2),
}


@pytest.mark.parametrize("case", list(EDITS))
def test_edit_that_could_change_the_skip_imports_the_module_again(project, case):
    edit, outcome, status = EDITS[case]
    project.edit(*edit)
    try:
        plain = project.pytest(quon=False)
        before = execs(project)
        res = selecting(project)
    finally:
        project.restore()
    assert plain.returncode == status, plain.output[-3000:]
    assert res.returncode == status, res.output[-3000:]
    assert execs(project) > before, res.output[-3000:]
    if outcome is not None:
        assert res.outcomes.get(SKIPPING.replace(".py", ".py::test_pkg")) == outcome, res.output[-3000:]
    # Back to the recorded program: the record written for the edit does not
    # hold, the module is imported again.
    before = execs(project)
    again = selecting(project)
    assert again.returncode == 0, again.output[-3000:]
    assert execs(project) > before, again.output[-3000:]


def test_installing_the_missing_package_runs_its_tests(project):
    selecting(project)  # the record holds again
    (project.root / "quon_missing_pkg.py").write_text("def answer():\n    return 42\n")
    try:
        res = selecting(project)
    finally:
        project.restore()
    assert res.returncode == 0, res.output[-3000:]
    assert res.outcomes.get("tests/test_needs_pkg.py::test_pkg") == "passed", res.output[-3000:]
