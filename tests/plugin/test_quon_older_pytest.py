"""Runs under the first pytest 9 release, whose configuration hands out a
calling function (not the hook caller) for the hooks that also take a legacy
path, and whose subtests plugin counts a test's failed subtests by its node
id string. Projects pin it (flask's tests need its ``monkeypatch.notset``)."""
import subprocess

import pytest

from test_quon_runs import shop_of_files

OLD_PYTEST = "pytest==9.0.2"


@pytest.fixture(scope="module")
def old_pytest_python(tmp_path_factory, new_site, wheels):
    if not any(wheels.glob("pytest-9.0.2-*.whl")):
        pytest.skip("test wheels missing: run scripts/setup")
    # pytest alone: the test venv's pluggy and the rest serve it.
    python = new_site(tmp_path_factory.mktemp("old-pytest") / "venv", [OLD_PYTEST], deps=False)
    version = subprocess.run([python, "-c", "import pytest; print(pytest.__version__)"], capture_output=True,
                             text=True, check=True).stdout.strip()
    assert version == "9.0.2"
    return python


def test_record_rerun_and_change_under_pytest_9_0(tmp_path_factory, local_daemon, old_pytest_python):
    """The workers ran no test (each died on its first), and a rerun against
    the baseline broke down at collection; a change reaches its test."""
    run = shop_of_files(tmp_path_factory, old_pytest_python, local_daemon, "old-pytest-src", {
        "app/__init__.py": "",
        "app/calc.py": "def add(a, b):\n    return a + b\n\n\ndef neg(a):\n    return -a\n",
        "tests/test_add.py": "from app import calc\n\n\ndef test_add():\n    assert calc.add(1, 2) == 3\n",
        "tests/test_neg.py": "from app import calc\n\n\ndef test_neg(subtests):\n"
                             "    for n in (1, 2):\n        with subtests.test(n=n):\n"
                             "            assert calc.neg(n) == -n\n",
    })
    first = run.pytest("--quon-no-baseline")
    assert first.returncode == 0, first.output[-3000:]
    assert first.outcomes == {"tests/test_add.py::test_add": "passed", "tests/test_neg.py::test_neg": "passed"}
    again = run.pytest("--quon-baseline", first.job_id, "--quon-skip-redundant")
    assert again.returncode == 0, again.output[-3000:]
    assert "INTERNALERROR" not in again.output and "get_hookimpls" not in again.output, again.output[-3000:]
    changed = run.pytest_edited("app/calc.py", "return -a", "return a", "--quon-baseline", first.job_id,
                                "--quon-skip-redundant")
    assert changed.returncode == 1, changed.output[-3000:]
    assert changed.outcomes["tests/test_neg.py::test_neg"] == "failed", changed.output[-3000:]
    assert "contains 2 failed subtests" in changed.output, changed.output[-3000:]
