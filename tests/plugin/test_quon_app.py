"""A test's Python child processes under ``pytest --quon``: a package run as a
program (``python -m pkg``, booted under the sensor by the start-up hook), a
module run explicitly through ``python -m quon.run -m MODULE``, a project
script started from another directory, and programs outside the project (a
script elsewhere, a module started where no project is), which run without
the sensor and leave their directories as they were. Each child's coverage
reaches the test that started it: an edit of the code a child runs selects
that test, and no other but the tests whose children ran without the sensor,
whose use of the project is unknown: they run on every run. The master's
registry report names the project's registry."""
import sys

import pytest

from shop_runs import make_shop

PROBES = sys.version_info < (3, 13)

FILES = {
    "calc/__init__.py": "",
    "calc/prices.py": "def net(x):\n    return round(x, 2)\n\n\n"
                      "RATES = {\n    'std'.upper(): 0.2,\n    'low'.upper(): 0.1,\n    'zero'.upper(): 0.0,\n}\n",
    "calc/cli/__init__.py": "",
    # It prints the modules of pytest it finds loaded: none, as without quon
    # (the sensor of a followed child imports nothing of pytest).
    "calc/cli/__main__.py": "import sys\n\nfrom calc import prices\n\nprint('cli', prices.net(float(sys.argv[1])), "
                            "[m for m in sys.modules if m.partition('.')[0] in ('pytest', '_pytest')])\n",
    "calc/report.py": "import sys\n\n\ndef main(args):\n    print('report', ' '.join(args))\n\n\n"
                      "if __name__ == '__main__':\n    main(sys.argv[1:])\n",
    "tests/test_children.py": '''import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def run(*args, cwd=ROOT):
    out = subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out


def test_package_main():
    assert run("-m", "calc.cli", "2.345").stdout.splitlines()[-1] == "cli 2.35 []"


def test_explicit_module():
    assert run("-m", "quon.run", "-m", "calc.report", "a", "-x", "1").stdout.splitlines()[-1] == "report a -x 1"


def test_script_outside_project(tmp_path):
    script = tmp_path / "outside.py"
    script.write_text("import sys\\nprint('outside', sys.argv[1:])\\n")
    out = run(str(script), "z")
    assert out.stdout.splitlines()[-1] == "outside ['z']"
    assert "QUON" not in out.stderr, out.stderr


def test_children_started_outside_the_project(tmp_path):
    # A script of no project, and a project module found through PYTHONPATH:
    # both run plainly, and nothing is written where they run.
    script = tmp_path / "outside.py"
    script.write_text("print('outside')\\n")
    assert run(str(script), cwd=tmp_path).stdout.splitlines()[-1] == "outside"
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    out = subprocess.run([sys.executable, "-m", "calc.report", "m"], cwd=tmp_path, env=env, capture_output=True,
                         text=True)
    assert out.returncode == 0 and out.stdout.splitlines()[-1] == "report m", out.stderr
    assert "QUON" not in out.stderr, out.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["outside.py"]


def test_project_script_started_elsewhere(tmp_path):
    assert run(str(ROOT / "calc" / "report.py"), "s", cwd=tmp_path).stdout.splitlines()[-1] == "report s"
    assert list(tmp_path.iterdir()) == []


def test_plain():
    assert 1 + 1 == 2
''',
}
T = "tests/test_children.py::"
ALL = {T + n for n in ("test_package_main", "test_explicit_module", "test_script_outside_project",
                       "test_children_started_outside_the_project", "test_project_script_started_elsewhere",
                       "test_plain")}


@pytest.fixture(scope="module")
def app_project(tmp_path_factory, local_daemon, site_python):
    src = tmp_path_factory.mktemp("app-src")
    for rel, text in FILES.items():
        (src / rel).parent.mkdir(parents=True, exist_ok=True)
        (src / rel).write_text(text)
    # A remote of its own: its baselines are no other project's.
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture=src, remote="git@example.com:acme/app.git")
    run.first = run.pytest()
    return run


def test_children_run_as_they_would_without_quon(app_project):
    first = app_project.first
    assert first.returncode == 0, first.output[-3000:]
    assert first.outcomes == {t: "passed" for t in ALL}, first.output[-3000:]
    assert "INTERNALERROR" not in first.output
    # Nothing a child sent is foreign to the master.
    assert "Module file not found in worktree" not in first.output, first.output[-3000:]
    # The master's registry report names the one registry, its three entries
    # (none without probes: nothing of the sensor is installed there).
    report = [line for line in first.output.splitlines() if "Hires registry (" in line]
    if not PROBES:
        assert report == [], report
        return
    assert len(report) == 1 and "Hires registry (3 elements): " in report[0], first.output[-3000:]
    assert "calc/prices.py" in report[0] and "line 5" in report[0], report


# Their children run without the sensor: every edit reaches them.
OUTSIDE = {T + "test_script_outside_project", T + "test_children_started_outside_the_project"}
EDITS = [
    # (what, file, old text, new text, tests the edit reaches besides OUTSIDE)
    ("package main", "calc/cli/__main__.py", "print('cli', ", "print('cli', 0 + ", {T + "test_package_main"}),
    ("module run by quon.run", "calc/report.py", "print('report', ", "print('report', '' + ",
     {T + "test_explicit_module", T + "test_project_script_started_elsewhere"}),
    ("function a child imports", "calc/prices.py", "return round(x, 2)", "return round(x, 2) + 0",
     {T + "test_package_main"}),
]


@pytest.mark.parametrize("what,path,old,new,reached", EDITS, ids=[e[0] for e in EDITS])
def test_edit_of_a_childs_code_selects_the_test_that_started_it(app_project, what, path, old, new, reached):
    res = app_project.pytest_edited(path, old, new, "--quon-baseline", app_project.first.job_id,
                                    "--quon-skip-redundant")
    assert res.returncode == 0, res.output[-3000:]
    if not PROBES:
        # Without probes nothing can be known to be redundant.
        assert res.ran == ALL, res.output[-3000:]
        return
    assert res.ran == reached | OUTSIDE, res.output[-3000:]
