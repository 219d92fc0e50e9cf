"""The README's example (scripts/example runs examples/demo.py with an
installed quon), here with the staged package: on a machine where quon never
ran (a home without ~/.quon but for the daemon's free ports), the first
`pytest --quon` starts the local daemon by itself and records the baseline;
after the demo's edit of one function only the tests that reach it run. The
selection dry run, as the first command on such a machine, starts the daemon
too."""
import os
import re
import shutil
import subprocess
import sys

from conftest import ROOT
from ports import reserve_port as _free_port  # tests/servers, put on the path by conftest
from shop_runs import clean_env

PROBES = sys.version_info < (3, 13)
ALL_TESTS = 18
# The tests that call `percent_off`, the function the demo edits.
REACHED = {
    "tests/test_discount.py::test_percent_off",
    "tests/test_discount.py::test_percent_off_range",
    "tests/test_discount.py::test_bulk_price[10-9.5]",
    "tests/test_discount.py::test_bulk_price[100-9.0]",
    "tests/test_invoice.py::test_subtotal",
    "tests/test_invoice.py::test_total_with_tax",
    "tests/test_invoice.py::test_summary",
}


class FreshMachine:
    """A home without ~/.quon but for the daemon's free ports, and `qorl` on
    PATH as the installed distribution provides it."""

    def __init__(self, tmp_path):
        self.home = tmp_path / "home"
        self.local = self.home / ".quon" / "local.env"
        self.local.mkdir(parents=True)
        (self.local / "daemon.yaml").write_text("listen:\n  web_port: %d\n  kv_port: %d\n"
                                                % (_free_port(), _free_port()))
        self.qorl = tmp_path / "bin" / "qorl"
        self.qorl.parent.mkdir()
        self.qorl.write_text("#!/bin/sh\nPYTHONPATH=%s exec %s -m qorl \"$@\"\n" % (ROOT / "qorl" / "src",
                                                                                    sys.executable))
        self.qorl.chmod(0o755)
        self.env = dict(clean_env(self.home), PATH=str(self.qorl.parent) + os.pathsep + os.environ["PATH"],
                        PYTEST_PLUGINS="quon.plugin")  # the staged package has no entry point

    def daemon_started(self):
        return (self.home / ".quon" / "default.env").read_text() == "ENV=local\n" and \
            "QUON daemon serving" in (self.local / "web" / "web.log").read_text()

    def down(self):
        subprocess.run([str(self.qorl), "daemon", "down"], env=self.env, capture_output=True, timeout=90)


def test_demo_on_a_fresh_machine(tmp_path, site_python):
    machine = FreshMachine(tmp_path)
    env = machine.env
    try:
        res = subprocess.run([str(site_python), str(ROOT / "examples" / "demo.py"), "--work", str(tmp_path / "work")],
                             env=env, capture_output=True, text=True, timeout=300)
        out = res.stdout + res.stderr
        assert res.returncode == 0, out[-5000:]
        assert machine.daemon_started()
        assert "first run:  %d tests ran" % ALL_TESTS in out, out[-3000:]
        ran = set(re.findall(r"^    (tests/\S+)$", out.split("== summary", 1)[1], re.M))
        if PROBES:
            assert ran == REACHED, out[-3000:]
            assert "second run: 7 of them ran, 11 were skipped as redundant" in out
            # The dry run names why each reached test is selected.
            trace = out.split("== 3.", 1)[1].split("== 4.", 1)[0]
            assert all(t in trace for t in REACHED) and "calling modified function" in trace
        else:
            assert len(ran) == ALL_TESTS  # without probes nothing is known to be redundant
    finally:
        machine.down()


def test_select_on_a_fresh_machine_starts_the_daemon(tmp_path, site_python):
    """The dry run, as the first command on a machine, makes its environment
    as a run would instead of failing on a configuration not made yet."""
    machine = FreshMachine(tmp_path)
    project = tmp_path / "work" / "invoice"
    shutil.copytree(ROOT / "examples" / "invoice", project, ignore=shutil.ignore_patterns("__pycache__", ".quon"))
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@localhost"]
    for args in (["init", "-q", "-b", "main", "."], ["add", "-A"], ["commit", "-q", "-m", "invoice"]):
        subprocess.run(git + args, cwd=project, check=True)
    try:
        res = subprocess.run([str(site_python), "-m", "quon", "select"], cwd=project, env=machine.env,
                             capture_output=True, text=True, timeout=120)
        out = res.stdout + res.stderr
        assert res.returncode == 0, out[-3000:]
        if not PROBES:
            # Nothing to select: no selection is shown.
            assert "no line probes" in out, out[-3000:]
            return
        assert "Incomplete config" not in out
        assert machine.daemon_started()
        assert "No baseline found in branch main" in out, out[-3000:]
    finally:
        machine.down()
