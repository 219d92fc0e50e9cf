"""A program that a test starts (followed by the sensor) and that forks:
CPython 3.12 and later warn on standard error when a process with more
than one thread forks. The sensor's own threads in that child must not make
the program warn where it does not under plain pytest (filelock's tests
compare such a child's standard error with "")."""
import sys

import pytest

from test_quon_runs import shop_of_files

FORKS = """\
import os

pid = os.fork()
if pid == 0:
    os._exit(0)
os.waitpid(pid, 0)
print("forked")
"""

TEST = """\
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent.parent


def test_child_forks_quietly():
    result = subprocess.run([sys.executable, str(HERE / "app" / "forks.py")], capture_output=True, text=True,
                            cwd=HERE)
    assert (result.returncode, result.stdout, result.stderr) == (0, "forked\\n", "")
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the interpreter warns from 3.12")
def test_a_followed_child_that_forks_gets_no_warning_of_ours(tmp_path_factory, local_daemon, site_python):
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "child-forks-src", {
        "app/__init__.py": "",
        "app/forks.py": FORKS,
        "tests/test_forks.py": TEST,
    })
    plain = run.pytest(quon=False)
    assert plain.returncode == 0, plain.output[-3000:]
    for workers in ("1", "2"):
        quon = run.pytest("--quon-no-baseline", "--quon-workers", workers)
        assert quon.outcomes == {"tests/test_forks.py::test_child_forks_quietly": "passed"}, quon.output[-3000:]
        assert quon.returncode == 0, quon.output[-3000:]
