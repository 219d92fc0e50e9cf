"""The files through which a test's Python children tell the worker that
started them what the sensor did not see are the run's own: none is left in
the temporary directory after a run, whichever way its workers end."""
import pytest

from test_quon_runs import shop_of_files

FILES = {
    "calc/__init__.py": "",
    "calc/prices.py": "def net(x):\n    return round(x, 2)\n",
    "tests/test_children.py": '''import os
import subprocess
import sys
import time

import pytest


@pytest.mark.parametrize("i", range(6))
def test_child(i):
    out = subprocess.run([sys.executable, "-c", "import calc.prices; print(calc.prices.net(1.005))"],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    time.sleep(0.1)
    assert i != 2


def test_killed_child():
    # A followed child that ends without closing its session.
    out = subprocess.run([sys.executable, "-c", "import os, subprocess, sys; "
                          "subprocess.run([sys.executable, '-c', 'pass']); os._exit(0)"])
    assert out.returncode == 0
''',
}


@pytest.fixture(scope="module")
def notes_project(tmp_path_factory, local_daemon, site_python):
    return shop_of_files(tmp_path_factory, site_python, local_daemon, "notes-src", FILES)


@pytest.mark.parametrize("args", [(), ("-x",)], ids=["whole run", "stopped by -x"])
def test_no_notes_file_outlives_the_run(notes_project, tmp_path, args):
    res = notes_project.pytest(*args, env={"TMPDIR": str(tmp_path)})
    assert res.returncode == 1, res.output[-3000:]
    assert res.outcomes["tests/test_children.py::test_child[2]"] == "failed", res.output[-3000:]
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("quon-children-")) == []
