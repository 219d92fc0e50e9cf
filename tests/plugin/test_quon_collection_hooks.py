"""What pytest's collection runs of the project after importing a test module
decides which tests there are, with what parameters and marks: a conftest's
or a test module's ``pytest_generate_tests`` (and the parameters it asks the
library for), a conftest's ``pytest_collection_modifyitems``. A change of the
library code they run changes the tests: they run, and fail as under plain
pytest, while a test that runs none of it stays out."""
import sys

import pytest

from test_quon_runs import shop_of_files

CORE = "def cases():\n    return 2\n\n\ndef other():\n    return 2\n"
GENERATE = ("from app import core\n\n\ndef pytest_generate_tests(metafunc):\n"
            "    if 'value' in metafunc.fixturenames:\n"
            "        metafunc.parametrize('value', [core.cases()], ids=['v'])\n")
MODIFY = ("import pytest\n\nfrom app import core\n\n\ndef pytest_collection_modifyitems(items):\n"
          "    if core.cases() != 2:\n        for item in items:\n"
          "            item.add_marker(pytest.mark.xfail(strict=True))\n")
USES_VALUE = "def test_v(value):\n    assert value == 2\n"

LAYOUTS = [
    # (what, files besides the library and the unrelated test, the tests that fail after the edit)
    ("a conftest's pytest_generate_tests below the root",
     {"tests/sub/conftest.py": GENERATE, "tests/sub/test_v.py": USES_VALUE}, {"tests/sub/test_v.py::test_v[v]"}),
    ("the root conftest's pytest_generate_tests",
     {"tests/conftest.py": GENERATE, "tests/test_v.py": USES_VALUE}, {"tests/test_v.py::test_v[v]"}),
    ("a test module's own pytest_generate_tests",
     {"tests/test_v.py": GENERATE + "\n\n" + USES_VALUE}, {"tests/test_v.py::test_v[v]"}),
    ("a conftest's pytest_collection_modifyitems",
     {"tests/sub/conftest.py": MODIFY, "tests/sub/test_v.py": "def test_v():\n    assert True\n"},
     {"tests/sub/test_v.py::test_v", "tests/test_other.py::test_other"}),
]


@pytest.mark.parametrize("files,failing", [k[1:] for k in LAYOUTS], ids=[k[0] for k in LAYOUTS])
def test_a_change_of_what_the_collection_runs_runs_the_tests_it_makes(tmp_path_factory, local_daemon, site_python,
                                                                      files, failing):
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "collection-hooks", {
        "app/__init__.py": "",
        "app/core.py": CORE,
        "tests/test_other.py": "from app import core\n\n\ndef test_other():\n    assert core.other() == 2\n",
        **files,
    })
    first = run.pytest()
    assert first.returncode == 0, first.output[-3000:]
    edit = ("app/core.py", "def cases():\n    return 2", "def cases():\n    return 3")
    plain = run.pytest_edited(*edit, quon=False)
    res = run.pytest_edited(*edit, "--quon-baseline", first.job_id, "--quon-skip-redundant")
    assert {t for t, o in plain.outcomes.items() if o == "failed"} == failing, plain.output[-3000:]
    assert {t for t, o in res.outcomes.items() if o == "failed"} == failing, res.output[-3000:]
    assert res.returncode == plain.returncode == 1, res.output[-3000:]
    if sys.version_info < (3, 13) and "tests/test_other.py::test_other" not in failing:
        assert "tests/test_other.py::test_other" not in res.ran, res.output[-3000:]
