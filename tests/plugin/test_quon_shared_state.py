"""``pytest --quon`` when a test reads what an earlier test of its process
left in an object that outlives both (tests/plugin/shared_state_project).

- A graph made in ``setup_class`` and one from a session fixture defined by
  the project: the first test reading ``nodes`` (a
  ``functools.cached_property``) runs it, the later ones read the value
  from the instance's dict and run no code of it. Each test calls the span
  of the last earlier test of its worker that shares its module or such a
  fixture, so an edit of ``nodes`` selects them too.
- A command object built at import of the project, whose method makes its
  help once through a function it imports in its body: the test of the
  other module finds the help made and never calls that function. The
  function's name in the method is its use, so the tests that ran the
  method are selected.

Every run has one worker, so that the tests share one process in the
order plain pytest runs them.
"""
import sys

import pytest

from shop_runs import make_shop

ONE = ("--quon-workers", "1")
GRAPH = {"tests/test_graph.py::TestGraph::test_nodes", "tests/test_graph.py::TestGraph::test_node_count"}
SESSION = {"tests/test_session_a.py::test_first_node", "tests/test_session_b.py::test_last_node"}
OPTIONS = {"tests/test_options_a.py::test_help", "tests/test_options_b.py::test_help_names_the_command"}
UNRELATED = "tests/test_unrelated.py::test_unrelated"
TESTS = GRAPH | SESSION | OPTIONS | {UNRELATED}


@pytest.fixture(scope="module")
def shared(tmp_path_factory, local_daemon, site_python):
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="shared_state_project", class_hooks=False,
                    remote="git@example.com:acme/shared-state.git")
    run.first = run.pytest(*ONE)
    return run


def test_first_run_records_a_baseline(shared):
    first = shared.first
    assert first.returncode == 0, first.output[-3000:]
    assert first.outcomes == dict.fromkeys(TESTS, "passed")
    assert first.job_id, first.output[-2000:]


EDITS = [
    # (what, file, old text, new text, the tests plain pytest fails after the edit)
    ("cached property of an object shared by a class and a session fixture", "pkg/graph.py",
     "return sorted(self._adj)", "return sorted(self._adj)[:1]", GRAPH | SESSION),
    ("function imported in the body of a memoising method", "pkg/decorators.py", '"--help for "', '"--help: "',
     OPTIONS),
]


@pytest.mark.parametrize("what,path,old,new,failing", EDITS, ids=[e[0] for e in EDITS])
def test_edit_of_cached_state_selects_every_failing_test(shared, what, path, old, new, failing):
    shared.edit(path, old, new)
    try:
        plain = shared.pytest(quon=False)
    finally:
        shared.restore()
    assert {t for t, o in plain.outcomes.items() if o == "failed"} == failing, plain.output[-3000:]
    res = shared.pytest_edited(path, old, new, *ONE, "--quon-baseline", shared.first.job_id, "--quon-skip-redundant")
    assert {t for t, o in res.outcomes.items() if o == "failed"} == failing, res.output[-3000:]
    if sys.version_info < (3, 13):
        # The tests of its worker that share nothing with the failing ones
        # (another module, no fixture of theirs) stay skipped.
        assert UNRELATED not in res.ran, res.output[-3000:]
