"""The README's example (scripts/example runs examples/demo.py with an
installed quon), here with the staged package: on a machine where quon never
ran (a home without ~/.quon but for the daemon's free ports), the first
`pytest --quon` starts the local daemon by itself and records the baseline;
after the demo's edit of one function only the tests that reach it run."""
import os
import re
import subprocess
import sys

from conftest import ROOT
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


def _free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_demo_on_a_fresh_machine(tmp_path, site_python):
    home = tmp_path / "home"
    local = home / ".quon" / "local.env"
    local.mkdir(parents=True)
    (local / "daemon.yaml").write_text("listen:\n  web_port: %d\n  kv_port: %d\n" % (_free_port(), _free_port()))
    # `qorl` on PATH as the installed distribution provides it.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "qorl").write_text("#!/bin/sh\nPYTHONPATH=%s exec %s -m qorl \"$@\"\n" % (ROOT / "qorl" / "src",
                                                                                        sys.executable))
    (bin_dir / "qorl").chmod(0o755)
    env = dict(clean_env(home), PATH=str(bin_dir) + os.pathsep + os.environ["PATH"],
               PYTEST_PLUGINS="quon.plugin")  # the staged package has no entry point
    try:
        res = subprocess.run([str(site_python), str(ROOT / "examples" / "demo.py"), "--work", str(tmp_path / "work")],
                             env=env, capture_output=True, text=True, timeout=300)
        out = res.stdout + res.stderr
        assert res.returncode == 0, out[-5000:]
        assert (home / ".quon" / "default.env").read_text() == "ENV=local\n"
        assert "QUON daemon serving" in (local / "web" / "web.log").read_text()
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
        subprocess.run([str(bin_dir / "qorl"), "daemon", "down"], env=env, capture_output=True, timeout=90)
