"""When in doubt, run it: a module whose load, instrumentation or analysis
fell back under ``pytest --quon`` runs as plain pytest runs it (the user's
import never fails because of the sensor), and an edit of it selects every
test that reached it (tests/plugin/fallback_project):

- a module whose load under the sensor cannot start (the conftest makes the
  session refuse pkg/unloadable.py) runs its plain code;
- a module the analysis cannot find, in a directory the conftest puts on
  the import path when the tests start (extra/helper.py);
- a module the project's own code loads from its file
  (``importlib.util.spec_from_file_location``, then ``exec_module``:
  plugins/by_path.py), which no finder sees and whose members the test reads
  off the module object: the code that ran it uses all of it.

The other fallbacks have their own tables: a refused instrumentation and a
module that a project's import hook loads (test_quon_parity.py), a module
imported before the sensor started (test_quon_preimport.py), reads of a
module's names under names the analysis cannot know
(test_quon_dynamic_reads.py), modules reached through
``importlib.import_module`` (test_quon_dynamic_imports.py).
"""
import sys

import pytest

from shop_runs import make_shop

UNRELATED = "tests/test_unrelated.py::test_unrelated"
TESTS = {"tests/test_unloadable.py::test_limit", "tests/test_extra_path.py::test_limit",
         "tests/test_by_path.py::test_limit", UNRELATED}


@pytest.fixture(scope="module")
def fallback(tmp_path_factory, local_daemon, site_python):
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="fallback_project", vcs="local")
    run.first = run.pytest()
    return run


def test_every_import_succeeds_as_in_plain_pytest(fallback):
    first = fallback.first
    assert first.outcomes == dict.fromkeys(TESTS, "passed"), first.output[-3000:]
    assert first.job_id, first.output[-2000:]
    if sys.version_info < (3, 13):
        assert "whose load cannot start: ImportError: Module is not a source module" in first.output, first.output
    plain = fallback.pytest(quon=False)
    assert plain.outcomes == first.outcomes, plain.output[-3000:]


ROWS = [
    # the file edited, old text, new text, the test the edit makes fail
    pytest.param("pkg/unloadable.py", "LIMIT = 10", "LIMIT = 11", "tests/test_unloadable.py::test_limit",
                 id="load cannot start"),
    pytest.param("extra/helper.py", "LIMIT = 10", "LIMIT = 11", "tests/test_extra_path.py::test_limit",
                 id="not found by the analysis"),
    pytest.param("plugins/by_path.py", "LIMIT = 10", "LIMIT = 11", "tests/test_by_path.py::test_limit",
                 id="loaded from its file"),
]


@pytest.mark.parametrize("path,old,new,failing", ROWS)
def test_edit_of_a_module_that_fell_back_selects_the_tests_reaching_it(fallback, path, old, new, failing):
    res = fallback.pytest_edited(path, old, new, "--quon-baseline", fallback.first.job_id, "--quon-skip-redundant")
    failed = {t for t, o in res.outcomes.items() if o == "failed"}
    assert failed == {failing}, res.output[-3000:]
    if sys.version_info < (3, 13):
        assert UNRELATED not in res.ran, res.output[-3000:]
