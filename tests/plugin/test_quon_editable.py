"""``pytest --quon`` on a flat-layout package installed editable
(tests/plugin/editable_project, ``pip install -e .``) whose ``__init__.py``
imports its own submodules (``from flatpkg import utils``, ``from . import
helpers``) and is imported by the conftest: with setuptools' finder hook and
with ``editable_mode=compat``, pytest started from a script outside the
project (so that the install, not the current directory, finds the package)
and with ``python -m pytest``. The run starts and gives plain pytest's
outcomes, and the installed package is the project's own source: an edit of
it selects the tests it breaks.
"""
import subprocess
import sys

import pytest

from shop_runs import assert_edit_selects, make_shop

T = "tests/test_flat.py::"
TESTS = {T + t for t in ("test_answer", "test_extra", "test_unrelated")}
MODES = ["finder", "compat"]


@pytest.fixture(scope="module", params=MODES)
def editable(request, tmp_path_factory, local_daemon, new_site, wheels):
    if not any(wheels.glob("setuptools-*.whl")):
        pytest.skip("test wheels missing: run scripts/setup")
    base = tmp_path_factory.mktemp("editable")
    python = new_site(base / "venv")
    run = make_shop(tmp_path_factory, python, local_daemon, fixture="editable_project", vcs="local")
    settings = ["--config-settings", "editable_mode=compat"] if request.param == "compat" else []
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-index",
                    "--find-links", str(wheels), *settings, "-e", str(run.root)], check=True)
    script = base / "run_pytest.py"
    script.write_text("import sys\nimport pytest\n\nsys.exit(pytest.main())\n")
    run.launcher = (str(script),)
    run.plain = run.pytest(quon=False, launcher=run.launcher)
    run.first = run.pytest(launcher=run.launcher)
    return run


def test_starts_and_matches_plain_pytest(editable):
    plain, first = editable.plain, editable.first
    assert plain.returncode == 0, plain.output[-3000:]
    assert plain.outcomes == dict.fromkeys(TESTS, "passed")
    assert first.returncode == 0, first.output[-3000:]
    assert first.outcomes == plain.outcomes
    assert "runs without the sensor" not in first.output, first.output[-3000:]
    # With the project's directory on sys.path as well.
    res = editable.pytest()
    assert res.returncode == 0, res.output[-3000:]
    assert res.outcomes == plain.outcomes


def test_edit_of_installed_code_selects_its_tests(editable):
    editable.first.job_id or pytest.fail(editable.first.output[-2000:])
    assert_edit_selects(editable, "flatpkg/utils.py", "return 40", "return 41", {T + "test_answer"},
                        T + "test_unrelated")
