"""A statement an edit adds changes what its module or function does even
when it binds no name (a call, ``globals().update(...)``, an ``if`` whose
body calls, a ``raise``) or when what it binds is not what it changes (a
subclass its base registers, a decorated function): the tests its effect
reaches are selected (tests/plugin/statements_project).

Without the walker's rule for added import-time statements, the edit after
a binding and the new subclass selected nothing."""
import sys

import pytest

from shop_runs import assert_baseline_recorded, assert_edit_selects, recorded_shop

TESTS = {"tests/test_limit.py::test_limit", "tests/test_limit.py::test_scaled",
         "tests/test_handlers.py::test_handlers", "tests/test_shapes.py::test_kinds",
         "tests/test_unrelated.py::test_unrelated"}
UNRELATED = "tests/test_unrelated.py::test_unrelated"
BOTH = {"tests/test_limit.py::test_limit", "tests/test_limit.py::test_scaled"}


@pytest.fixture(scope="module")
def statements(tmp_path_factory, local_daemon, site_python):
    return recorded_shop(tmp_path_factory, site_python, local_daemon, "statements_project")


def test_baseline(statements):
    assert_baseline_recorded(statements, TESTS)


MOD = "pkg/mod.py"
ROWS = [
    # the file, old text, new text, the tests the edit makes fail
    pytest.param(MOD, "LIMIT = 10\n", "LIMIT = 10\nglobals().update(LIMIT=11)\n", BOTH,
                 id="module call after a binding"),
    pytest.param(MOD, "def limit():", "setattr(sys.modules[__name__], 'LIMIT', 11)\n\n\ndef limit():", BOTH,
                 id="module call between functions"),
    pytest.param(MOD, "    total = n * LIMIT\n    return total\n",
                 "    total = n * LIMIT\n    return total\n\n\n_configure()\n", BOTH, id="module call at the end"),
    pytest.param(MOD, "    total = n * LIMIT\n    return total\n",
                 "    total = n * LIMIT\n    return total\n\n\nif sys:\n    _configure()\n", BOTH,
                 id="module if calling"),
    pytest.param(MOD, "    total = n * LIMIT\n", "    total = n * LIMIT\n    if n == 2:\n        raise ValueError(n)\n",
                 {"tests/test_limit.py::test_scaled"}, id="function raise"),
    pytest.param(MOD, "    return LIMIT\n", "    assert LIMIT == 11\n    return LIMIT\n",
                 {"tests/test_limit.py::test_limit"}, id="function assert"),
    pytest.param(MOD, "_setup()\n", "_setup(11)\n", BOTH, id="module call changed"),
    pytest.param("pkg/handlers.py", "def first():\n    return 1\n",
                 "def first():\n    return 1\n\n\n@register\ndef second():\n    return 2\n",
                 {"tests/test_handlers.py::test_handlers"}, id="a new decorated function"),
    pytest.param("pkg/shapes.py", "    sides = 4\n", "    sides = 4\n\n\nclass Circle(Shape):\n    sides = 0\n",
                 {"tests/test_shapes.py::test_kinds"}, id="a new subclass its base registers"),
]


@pytest.mark.parametrize("path,old,new,failing", ROWS)
def test_an_added_statement_selects_the_tests_its_effect_reaches(statements, path, old, new, failing):
    assert_edit_selects(statements, path, old, new, failing, UNRELATED)
