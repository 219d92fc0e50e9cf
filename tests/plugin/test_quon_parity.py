"""``pytest --quon`` leaves what the tests see as plain pytest has it
(tests/plugin/parity_project):

- pytest's assertion rewriting: the explanation of a failing assert, a
  helper module registered with ``register_assert_rewrite`` and a
  ``pytest_assertrepr_compare`` hook of the conftest, and the lifetimes the
  rewritten asserts give (``assert hash(C(1)) != hash(C(1))``);
- import-time frames: a module-level ``warnings.warn(..., stacklevel=2)`` is
  the importer's, and the frames above a module's body (pytest's hook's for a
  test module, the import machinery's for a project module) are plain
  pytest's; so are the frames of an error that
  ``importlib.util.spec_from_file_location`` raises;
- a plugin's ``pytest_report_teststatus`` is asked once per report, by the
  terminal reporter of the process that reports the run;
- ``--collect-only`` and ``--setup-plan`` list what plain pytest lists and
  run no test;
- a run written to a pipe sees no terminal (the output capture shows one
  only where pytest had one): pytest's own report has no colours;
- a module whose instrumentation the sensor refuses (the conftest refuses
  lib/refused.py under the sensor) imports and runs its plain code, and the
  tests that reach it are always selected; so does a module that an import
  hook of the conftest (ahead of every finder) loads with its own loader;
- a project module's namespace (a registry and class statements that the
  sensor hooks, with class construction hooks on) and the test process's
  environment are plain pytest's (tests/test_state.py writes them down for
  both runs to compare), and so are the signatures and namespaces of hooked
  classes, with a constructor of their own, an inherited one or none;
- on CPython 3.13, where nothing can be selected, ``sys.meta_path``,
  ``builtins.__import__``, the root logger's handlers, ``subprocess.Popen``
  and what a Python child started by a test finds in its environment and
  imports at start-up are plain pytest's, and ``python -m quon select``
  shows no selection.
"""
import re
import subprocess
import sys

import pytest

from shop_runs import clean_env, make_shop

PROBES = sys.version_info < (3, 13)
T = "tests/test_parity.py::"
FAILING = {T + t for t in ("test_list_diff", "test_rewritten_helper", "test_assertrepr_compare_hook")}
TESTS = FAILING | {T + t for t in ("test_hash_lifetime", "test_module_caller", "test_import_time_frames",
                                   "test_file_spec_error_frames")} | {
    "tests/test_refused.py::test_total", "tests/test_other.py::test_unrelated",
    "tests/test_state.py::test_interpreter_state", "tests/test_hooked.py::test_hooked"}


@pytest.fixture(scope="module")
def parity(tmp_path_factory, local_daemon, site_python):
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="parity_project", class_hooks=True,
                    remote="git@example.com:acme/parity.git")
    status = run.root / "teststatus.txt"
    run.plain = run.pytest(quon=False)
    run.plain_state = (run.root / "interp_state.txt").read_text()
    run.plain_status = status.read_text()
    status.unlink()
    run.first = run.pytest()
    run.first_state = (run.root / "interp_state.txt").read_text()
    run.first_status = status.read_text()
    return run


def explanations(output):
    """Test name -> the explanation lines ("E ...") of its failure report."""
    out = {}
    output = re.sub(r"\x1b\[[0-9;]*m", "", output)  # the terminal's colours
    sections = re.split(r"^_{3,} (\S+) _{3,}$", output, flags=re.M)
    for name, body in zip(sections[1::2], sections[2::2]):
        body = body.split("short test summary info")[0]
        out[name] = [line.rstrip() for line in body.splitlines() if line.startswith("E ")]
    return out


def test_outcomes_and_explanations_are_plain_pytests(parity):
    plain, first = parity.plain, parity.first
    expected = {t: "failed" if t in FAILING else "passed" for t in TESTS}
    assert plain.outcomes == expected, plain.output[-3000:]
    assert first.outcomes == expected, first.output[-5000:]
    shown = explanations(first.output)
    assert shown == explanations(plain.output), first.output[-5000:]
    text = "\n".join(line for lines in shown.values() for line in lines)
    for wanted in ("At index 2 diff: 3 != 4", "Differing items:", "Comparing Money:", "amounts: 1 != 2"):
        assert wanted in text, first.output[-5000:]


@pytest.mark.parametrize("option", ["--collect-only", "--setup-plan"])
def test_options_that_run_no_test_give_plain_pytests_listing(parity, option):
    """pytest lists what it collected (or would set up) and runs nothing;
    quon stays out of such a run, which has nothing to select or record."""
    def listing(run):
        out = re.sub(r"generated xml file: \S+", "", run.output)
        return re.sub(r" in [0-9.]+s", "", out)

    plain = parity.pytest(option, quon=False)
    run = parity.pytest(option)
    assert listing(run) == listing(plain)
    assert "test_hash_lifetime" in listing(run) and run.outcomes == plain.outcomes


def test_a_piped_run_has_pytests_report_without_colours(parity):
    line = "E       assert [1, 2, 3] == [1, 2, 4]"
    assert line in parity.plain.output.splitlines(), parity.plain.output[-3000:]
    assert line in parity.first.output.splitlines(), parity.first.output[-3000:]


def test_plugins_are_asked_each_reports_status_once(parity):
    # The workers' silenced terminal reporters ask nobody: the master's does.
    plain = sorted(parity.plain_status.splitlines())
    assert plain and sorted(parity.first_status.splitlines()) == plain, parity.first_status


def test_refused_or_foreign_loads_run_plain_code_and_always_select(parity):
    assert parity.first.outcomes["tests/test_refused.py::test_total"] == "passed"
    assert parity.first.job_id, parity.first.output[-2000:]
    # No change at all: the tests that reach the module run all the same.
    res = parity.pytest("--quon-baseline", parity.first.job_id, "--quon-skip-redundant")
    assert res.returncode == 1, res.output[-3000:]
    assert "tests/test_refused.py::test_total" in res.ran, res.output[-3000:]
    assert "tests/test_hooked.py::test_hooked" in res.ran, res.output[-3000:]
    if PROBES:
        assert "tests/test_other.py::test_unrelated" not in res.ran, res.output[-3000:]
    # A change that breaks it is run and fails.
    res = parity.pytest_edited("lib/refused.py", "return sum(items)", "return sum(items) + 1",
                               "--quon-baseline", parity.first.job_id, "--quon-skip-redundant")
    assert res.outcomes.get("tests/test_refused.py::test_total") == "failed", res.output[-3000:]


def state_rows(state, names):
    """The rows of tests/test_state.py's table that start with ``names``."""
    rows = [line for line in state.splitlines() if line.startswith(names)]
    assert len(rows) == len(names), state
    return rows


def test_namespaces_and_environment_are_plain_pytests(parity):
    names = ("module names:", "registry:", "environ:")
    assert state_rows(parity.first_state, names) == state_rows(parity.plain_state, names)


def test_signatures_of_hooked_classes_are_plain_pytests(parity):
    names = ("signatures:", "constructors:")
    assert state_rows(parity.first_state, names) == state_rows(parity.plain_state, names)


@pytest.mark.skipif(PROBES, reason="the sensor is installed where it can select")
def test_nothing_installed_without_probes(parity):
    assert parity.first_state == parity.plain_state
    assert "no line probes" in parity.first.output, parity.first.output[-3000:]


@pytest.mark.skipif(PROBES, reason="the sensor selects where it has probes")
def test_select_refuses_without_probes(parity):
    proc = subprocess.run([str(parity.python), "-m", "quon", "select"], cwd=parity.root,
                          env=clean_env(parity.home), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "no line probes" in proc.stdout and "select report" not in proc.stdout + proc.stderr


HOOKED_FILES = {
    "app/__init__.py": "",
    "app/shapes.py": "class Base:\n    def __init__(self, size):\n        self.size = size\n\n\n"
                     "class Square(Base):\n    SIDES = 4\n\n\nclass Marker:\n    pass\n",
    "tests/test_shapes.py": '''from unittest import mock

from app import shapes


def test_patches_then_undoes():
    with mock.patch.object(shapes.Marker, "__init__", lambda self: None):
        shapes.Marker()


def test_makes_marker():
    assert type(shapes.Marker()).__name__ == "Marker"


def test_makes_square():
    assert shapes.Square(2).size == 2
''',
    "tests/test_other.py": "def test_unrelated():\n    assert True\n",
}


@pytest.mark.skipif(not PROBES, reason="the sensor selects where it has probes")
def test_classes_hooked_without_a_constructor_select_their_makers(tmp_path_factory, local_daemon, site_python):
    """Constructing a class counts as a use of it, also after a test patched
    its ``__init__`` and undid the patch: a change to the class runs the
    tests that made one and fails them as plain pytest does."""
    from test_quon_runs import shop_of_files

    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "hooked-src", HOOKED_FILES)
    first = run.pytest("--quon-workers", "1")
    assert first.returncode == 0 and len(first.outcomes) == 4, first.output[-3000:]
    base = ("--quon-baseline", first.job_id, "--quon-skip-redundant", "--quon-workers", "1")
    for old, new, failing in [
        ("class Marker:\n    pass\n", "class Marker:\n    def __init__(self):\n        raise RuntimeError\n",
         "tests/test_shapes.py::test_makes_marker"),
        ("    SIDES = 4\n", "    SIDES = 4\n    __init__ = None\n", "tests/test_shapes.py::test_makes_square"),
    ]:
        plain = run.pytest_edited("app/shapes.py", old, new, quon=False)
        res = run.pytest_edited("app/shapes.py", old, new, *base)
        assert plain.outcomes[failing] == "failed", plain.output[-3000:]
        assert res.outcomes.get(failing) == "failed", res.output[-3000:]
        assert "tests/test_other.py::test_unrelated" not in res.ran, res.output[-3000:]
