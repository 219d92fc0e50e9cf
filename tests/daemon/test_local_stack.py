"""The C++ side against the real daemon: a process that finds no daemon starts
one through `qorl` by itself, records a job and saves its baseline; the next
process finds that job and loads the baseline; so does one after the daemon
was stopped, which starts it again.

The only file prepared is daemon.yaml with free ports, so that the test
never meets another daemon on this machine; `default.env`, the environment
files and the daemon itself come from the programs under test.
"""

import os
import re
import stat
import subprocess
import sys

import pytest

from conftest import QORL_SRC, Daemon


@pytest.fixture
def local_stack(build_dir):
    tool = build_dir / "engine/run/quon_local_stack"
    if not tool.exists():
        pytest.skip(f"{tool} is not built")
    return tool


def install_qorl(bin_dir):
    """A `qorl` on PATH as an installed distribution provides it: this
    interpreter with the repository's qorl sources."""
    bin_dir.mkdir()
    qorl = bin_dir / "qorl"
    qorl.write_text("#!/bin/sh\nPYTHONPATH=%s exec %s -m qorl \"$@\"\n" % (QORL_SRC, sys.executable))
    qorl.chmod(qorl.stat().st_mode | stat.S_IXUSR)


def test_job_and_baseline_found_by_the_next_process(tmp_path, local_stack):
    d = Daemon(tmp_path / "home")
    install_qorl(tmp_path / "bin")
    env = dict(d.env, PATH=str(tmp_path / "bin") + os.pathsep + os.environ.get("PATH", ""))
    env.pop("PYTHONPATH", None)
    assert not (d.home / ".quon" / "default.env").exists()

    def run(*args):
        res = subprocess.run([str(local_stack), *args], env=env, capture_output=True, text=True, timeout=120,
                             cwd=tmp_path)
        assert res.returncode == 0, res.stdout + res.stderr + d.log()
        return res.stdout

    try:
        saved = re.fullmatch(r"saved (\S+) (j\d{4}\.1) units=20000\n", run("save", "gh/acme/shop", "main", "20000"))
        assert saved, "unexpected output"
        pid = d.pid()
        assert "QUON daemon serving" in d.log()

        assert run("find", "gh/acme/shop", "main") == "found %s %s units=20000\n" % saved.groups()
        assert d.pid() == pid  # recognised, not started again

        # A second job on the same day gets the next serial and becomes the baseline.
        second = re.fullmatch(r"saved (\S+) (j\d{4}\.2) units=50\n", run("save", "gh/acme/shop", "main", "50"))
        assert second, "unexpected output"

        d.down()
        assert run("find", "gh/acme/shop", "main") == "found %s %s units=50\n" % second.groups()
        assert d.pid() != pid

        res = subprocess.run([str(local_stack), "find", "gh/acme/shop", "other-branch"], env=env,
                             capture_output=True, text=True, timeout=120)
        assert res.returncode == 1 and "finding the baseline job: Not found" in res.stderr
    finally:
        d.qorl("daemon", "down")
