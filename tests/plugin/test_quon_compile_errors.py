"""An edit that the interpreter refuses to compile breaks every module that
imports the file, not only the code unit it touched: the parser accepts
`nonlocal` without a binding, `break` outside a loop or `await` outside an
async function, and the interpreter's compiler refuses them when the module
is imported. Such a file, like one that does not parse, fails every test
module that imports it, directly or through another module, whether or not
its tests ran any of its code: all of them run, and fail as under plain
pytest."""
import sys

import pytest

from conftest import site_pytest_version
from test_quon_runs import shop_of_files

CORE = '''\
"""Helpers the tests import, directly or through another module."""
BASE = 10


def scale(v):
    return v * 2


def offset(v):
    return v + BASE
'''

FILES = {
    "pkg/__init__.py": "",
    "pkg/core.py": CORE,
    "pkg/report.py": "from pkg import core\n\n\ndef summary(v):\n    return core.offset(v)\n",
    "tests/__init__.py": "",
    "tests/test_scale.py": "from pkg import core\n\n\ndef test_scale():\n    assert core.scale(2) == 4\n",
    "tests/test_offset.py": "from pkg.core import offset\n\n\ndef test_offset():\n    assert offset(1) == 11\n",
    # Imports the module and runs none of it.
    "tests/test_import_only.py": "from pkg import core  # noqa: F401\n\n\ndef test_nothing():\n    assert True\n",
    # Imports the module only when it runs.
    "tests/test_report.py": "def test_summary():\n    from pkg import report\n    assert report.summary(1) == 11\n",
    "tests/test_unrelated.py": "def test_plain():\n    assert True\n",
}

SCALE, SUMMARY, PLAIN = "tests/test_scale.py::test_scale", "tests/test_report.py::test_summary", \
    "tests/test_unrelated.py::test_plain"
PROBES = sys.version_info < (3, 13)
ARGS = ("--continue-on-collection-errors",)


@pytest.fixture(scope="module")
def project(tmp_path_factory, local_daemon, site_python):
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "compile-src", FILES)
    run.first = run.pytest()
    assert run.first.returncode == 0, run.first.output[-3000:]
    assert run.first.outcomes == dict.fromkeys([SCALE, SUMMARY, PLAIN, "tests/test_offset.py::test_offset",
                                                "tests/test_import_only.py::test_nothing"],
                                               "passed"), run.first.output[-3000:]
    return run


def collect_errors(res):
    return {line.split("ERROR collecting ", 1)[1].split()[0] for line in res.output.splitlines()
            if "ERROR collecting " in line}


def failed(res):
    return {t for t, o in res.outcomes.items() if o == "failed" and t.startswith("tests/")}


# Each edit is inside the body of `scale`, which only test_scale runs.
EDITS = [
    pytest.param("    return v * 2", "    return v *", id="does not parse"),
    pytest.param("    return v * 2", "    nonlocal w\n    return v * 2", id="nonlocal without a binding"),
    pytest.param("    return v * 2", "    if v:\n        break\n    return v * 2", id="break outside a loop"),
    pytest.param("    return v * 2", "    await v\n    return v * 2", id="await outside an async function"),
]


@pytest.mark.parametrize("old,new", EDITS)
def test_a_file_the_interpreter_refuses_runs_every_test_that_imports_it(project, old, new):
    check_every_importer_fails_as_under_plain_pytest(project, old, new)


# Edits of what runs when the module is imported, which then raises.
IMPORT_EDITS = [
    pytest.param("BASE = 10\n", "import pkg.missing\nBASE = 10\n", id="import of a missing module"),
    pytest.param("BASE = 10\n", "BASE = 10 // 0\n", id="module statement"),
    pytest.param("def offset(v):", "def offset(v, d=MISSING):", id="default of a function"),
    pytest.param("def offset(v):", "@staticmethod.missing\ndef offset(v):", id="decorator of a function"),
]


@pytest.mark.parametrize("old,new", IMPORT_EDITS)
def test_a_statement_that_raises_at_import_runs_every_test_that_imports_it(project, old, new):
    check_every_importer_fails_as_under_plain_pytest(project, old, new)


def check_every_importer_fails_as_under_plain_pytest(project, old, new, *args):
    project.edit("pkg/core.py", old, new)
    try:
        plain = project.pytest(*ARGS, *args, quon=False)
        res = project.pytest(*ARGS, *args, "--quon-baseline", project.first.job_id, "--quon-skip-redundant")
    finally:
        project.restore()
    assert collect_errors(plain) == {"tests/test_scale.py", "tests/test_offset.py", "tests/test_import_only.py"}, \
        plain.output[-3000:]
    assert failed(plain) == {SUMMARY}, plain.output[-3000:]
    assert "INTERNALERROR" not in res.output, res.output[-3000:]
    assert collect_errors(res) == collect_errors(plain), res.output[-3000:]
    assert failed(res) == failed(plain), res.output[-3000:]
    assert res.returncode == plain.returncode == 1, res.output[-3000:]
    if PROBES:
        assert PLAIN not in res.ran, res.output[-3000:]


def test_an_edit_the_interpreter_compiles_with_a_warning_stays_narrow(project):
    """An invalid escape only warns: the import goes on, the edit is one of
    `scale` alone, and the check's own compile shows no warning."""
    edit = ("pkg/core.py", "    return v * 2", "    return v * 2 if '\\d' else 0")
    plain = project.pytest_edited(*edit, quon=False)
    res = project.pytest_edited(*edit, "--quon-baseline", project.first.job_id, "--quon-skip-redundant")
    assert plain.returncode == res.returncode == 0, res.output[-3000:]
    assert res.output.count("invalid escape sequence") <= plain.output.count("invalid escape sequence")
    if PROBES:
        assert res.ran == {SCALE}, res.output[-3000:]


# Edits of what runs at import that still import: the module is imported
# before the collection, and only the tests that use what changed run.
NARROW_EDITS = [
    pytest.param("BASE = 10\n", "BASE = 5 * 2\n", {"tests/test_offset.py::test_offset", SUMMARY}, id="module statement"),
    pytest.param("BASE = 10\n", "import json  # noqa: F401\nBASE = 10\n", set(), id="import of a module"),
    pytest.param("def offset(v):", "def offset(v, d=BASE):", {"tests/test_offset.py::test_offset", SUMMARY},
                 id="default of a function"),
]


@pytest.mark.parametrize("old,new,ran", NARROW_EDITS)
def test_a_statement_that_still_imports_runs_only_the_tests_using_it(project, old, new, ran):
    res = project.pytest_edited("pkg/core.py", old, new, "--quon-baseline", project.first.job_id,
                                "--quon-skip-redundant")
    assert res.returncode == 0, res.output[-3000:]
    assert not collect_errors(res), res.output[-3000:]
    if PROBES:
        assert res.ran == ran, res.output[-3000:]


def plain_and_quon_after_edit(tmp_path_factory, local_daemon, site_python, name, files, edit):
    """A project of ``files`` and its baseline; then ``edit`` run by plain
    pytest and by quon against the baseline."""
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, name, files)
    first = run.pytest()
    assert first.returncode == 0, first.output[-3000:]
    plain = run.pytest_edited(*edit, *ARGS, quon=False)
    return plain, run.pytest_edited(*edit, *ARGS, "--quon-baseline", first.job_id, "--quon-skip-redundant")


CYCLE_FILES = {
    "pkg/__init__.py": "",
    "pkg/a.py": "from pkg.b import B\n\nA = 1\n\n\ndef total():\n    return A + B\n",
    "pkg/b.py": "B = 2\n",
    "tests/__init__.py": "",
    "tests/test_a.py": "from pkg.a import total\n\n\ndef test_total():\n    assert total() == 3\n",
    "tests/test_b.py": "from pkg import b\n\n\ndef test_b():\n    assert b.B == 2\n",
    "tests/test_unrelated.py": "def test_plain():\n    assert True\n",
}


def test_an_import_whose_failure_depends_on_the_order_runs_every_importer(tmp_path_factory, local_daemon, site_python):
    """`pkg.b` now imports `pkg.a`, which imports it: imported first (as
    tests/test_a.py does), `pkg.a` fails; imported first, `pkg.b` does not.
    The selection cannot tell which comes first: every importer runs, and
    the collection imports them in its own order."""
    plain, res = plain_and_quon_after_edit(tmp_path_factory, local_daemon, site_python, "import-cycle", CYCLE_FILES,
                                           ("pkg/b.py", "B = 2\n", "B = 2\nfrom pkg.a import A  # noqa: E402,F401\n"))
    assert collect_errors(plain) == {"tests/test_a.py"}, plain.output[-3000:]
    assert plain.outcomes.get("tests/test_b.py::test_b") == "passed", plain.output[-3000:]
    assert collect_errors(res) == collect_errors(plain), res.output[-3000:]
    assert res.outcomes.get("tests/test_b.py::test_b") == "passed", res.output[-3000:]
    assert res.returncode == plain.returncode == 1, res.output[-3000:]
    if PROBES:
        assert "tests/test_unrelated.py::test_plain" not in res.ran, res.output[-3000:]


def test_an_edit_that_warns_where_warnings_are_errors_runs_every_test_that_imports_it(project):
    """With warnings made errors, the warning of an invalid escape fails the
    import of the module, though the edit is one of `scale`'s body."""
    category = "SyntaxWarning" if sys.version_info >= (3, 12) else "DeprecationWarning"
    check_every_importer_fails_as_under_plain_pytest(project, "    return v * 2", "    return v * 2 if '\\d' else 0",
                                                     "-W", f"error::{category}")


CALLED_AT_IMPORT_FILES = {
    "pkg/__init__.py": "",
    "pkg/core.py": "def scale(v):\n    return v * 2\n",
    "pkg/table.py": "from pkg import core\n\nSCALED = {1: core.scale(1)}\n\n\ndef size():\n    return len(SCALED)\n",
    "tests/__init__.py": "",
    "tests/test_scale.py": "from pkg import core\n\n\ndef test_scale():\n    assert core.scale(2) == 4\n",
    "tests/test_table.py": "from pkg import table\n\n\ndef test_size():\n    assert table.size() == 1\n",
    # Imports the module and runs none of it.
    "tests/test_import_only.py": "import pkg.table  # noqa: F401\n\n\ndef test_nothing():\n    assert True\n",
    "tests/test_unrelated.py": "def test_plain():\n    assert True\n",
}


def test_a_function_that_now_raises_where_a_module_calls_it_at_import_runs_every_importer(
        tmp_path_factory, local_daemon, site_python):
    """`pkg.table` calls `scale` when it is imported: a body of `scale` that
    now raises there fails every module importing `pkg.table`."""
    edit = ("pkg/core.py", "    return v * 2\n", "    if v == 1:\n        raise ValueError(v)\n    return v * 2\n")
    plain, res = plain_and_quon_after_edit(tmp_path_factory, local_daemon, site_python, "called-at-import",
                                           CALLED_AT_IMPORT_FILES, edit)
    assert collect_errors(plain) == {"tests/test_table.py", "tests/test_import_only.py"}, plain.output[-3000:]
    assert collect_errors(res) == collect_errors(plain), res.output[-3000:]
    assert failed(res) == failed(plain) == set(), res.output[-3000:]
    assert res.returncode == plain.returncode == 1, res.output[-3000:]
    if PROBES:
        assert "tests/test_unrelated.py::test_plain" not in res.ran, res.output[-3000:]


# A conftest below the test root, which pytest loads during the collection
# (not among the initial conftests), calls `scale` when it is loaded.
CONFTEST_CALLS_FILES = {
    "pkg/__init__.py": "",
    "pkg/core.py": "def scale(v):\n    return v * 2\n\n\ndef offset(v):\n    return v + 1\n",
    "tests/__init__.py": "",
    "tests/sub/__init__.py": "",
    "tests/sub/conftest.py": "from pkg import core\n\nSCALED = core.scale(1)\n",
    "tests/sub/test_quiet.py": "def test_quiet():\n    assert True\n",
    "tests/sub/test_offset.py": "from pkg import core\n\n\ndef test_offset():\n    assert core.offset(1) == 2\n",
    "tests/test_unrelated.py": "from pkg import core\n\n\ndef test_offset():\n    assert core.offset(2) == 3\n",
}


@pytest.mark.parametrize("new,error", [
    ("    raise ValueError(v)\n", "ValueError"),  # the conftest no longer loads
    ("    return v * 3\n", None),  # it loads, with another value
])
def test_a_change_a_conftest_runs_when_loaded_runs_every_test_below_it(tmp_path_factory, local_daemon, site_python,
                                                                       new, error):
    """Neither test below the conftest runs `scale`: pytest's loading of the
    conftest does, for every test below its directory."""
    edit = ("pkg/core.py", "    return v * 2\n", new)
    plain, res = plain_and_quon_after_edit(tmp_path_factory, local_daemon, site_python, "conftest-calls",
                                           CONFTEST_CALLS_FILES, edit)
    if error:
        # pytest 7 reports a conftest that does not load as the session's.
        where = "tests/sub" if site_pytest_version() >= (8, 0) else "test"
        assert collect_errors(plain) == {where} and error in plain.output, plain.output[-3000:]
    assert collect_errors(res) == collect_errors(plain), res.output[-3000:]
    assert res.returncode == plain.returncode, res.output[-3000:]
    if not error:
        assert res.ran == {"tests/sub/test_quiet.py::test_quiet", "tests/sub/test_offset.py::test_offset"} \
            or not PROBES, res.output[-3000:]
    if PROBES:
        assert "tests/test_unrelated.py::test_offset" not in res.ran, res.output[-3000:]


# A module only a test imports, when it runs: the collection never imports
# it, and neither does the check of an edit of its import-time code.
LAZY_FILES = {
    "pkg/__init__.py": "",
    "pkg/lazy.py": "VALUE = 10\n",
    "tests/__init__.py": "",
    "tests/test_lazy.py": "import sys\n\n\ndef test_imports_it_itself():\n"
                          "    assert 'pkg.lazy' not in sys.modules\n"
                          "    from pkg import lazy\n"
                          "    assert lazy.VALUE == 10\n",
    # Runs first in the one worker: the import is not the worker's first test's.
    "tests/test_first.py": "def test_first():\n    assert True\n",
    "tests/test_unrelated.py": "def test_plain():\n    assert True\n",
}
LAZY = "tests/test_lazy.py::test_imports_it_itself"


@pytest.fixture(scope="module")
def lazy_project(tmp_path_factory, local_daemon, site_python):
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "lazy-src", LAZY_FILES)
    run.first = run.pytest("--quon-workers", "1")
    assert run.first.returncode == 0, run.first.output[-3000:]
    return run


@pytest.mark.parametrize("new,outcome", [
    pytest.param("VALUE = 5 * 2\n", "passed", id="still imports"),
    pytest.param("VALUE = 10 // 0\n", "failed", id="raises"),
])
def test_an_edit_of_a_module_the_tests_import_themselves_runs_them_and_imports_nothing_early(
        lazy_project, new, outcome):
    edit = ("pkg/lazy.py", "VALUE = 10\n", new)
    plain = lazy_project.pytest_edited(*edit, quon=False)
    res = lazy_project.pytest_edited(*edit, "--quon-baseline", lazy_project.first.job_id, "--quon-skip-redundant")
    assert plain.outcomes[LAZY] == outcome, plain.output[-3000:]
    assert res.outcomes.get(LAZY) == outcome, res.output[-3000:]
    assert res.returncode == plain.returncode, res.output[-3000:]
    if PROBES:
        assert res.ran == {LAZY}, res.output[-3000:]
