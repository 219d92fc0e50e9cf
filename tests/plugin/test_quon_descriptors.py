"""A program's children see the descriptors they would see under plain
pytest: nothing the sensor opens in a worker (or in a followed child) is
inherited across an ``exec``, whichever way the test starts the child. The
one exception is the run's console descriptor, which ``subprocess`` hands to
a child that may join the run, named by its ``QUON_CONSOLE_FD``.

The test process itself holds no connection of the run's other processes
(the master's listening socket, the master's and the vassal's pooled
connections to the result store and their wakeup pairs), which a test
counting its open files or sockets would see."""

from shop_runs import assert_recordings_pass
from test_quon_runs import shop_of_files

TEST = r'''
import os
import subprocess
import sys

import pytest

# The shell lists the descriptors it was started with (``ls`` is its child).
LIST = 'echo "console=$QUON_CONSOLE_FD"; ls -l /proc/$$/fd; true'


def by_run(cmd):
    subprocess.run(["/bin/sh", "-c", cmd], close_fds=False, check=True)


def by_system(cmd):
    assert os.system(cmd) == 0


def by_posix_spawn(cmd):
    pid = os.posix_spawn("/bin/sh", ["sh", "-c", cmd], os.environ)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0


def by_fork_and_exec(cmd):
    pid = os.fork()
    if pid == 0:
        try:
            os.execv("/bin/sh", ["sh", "-c", cmd])
        finally:
            os._exit(127)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0


def by_followed_child(cmd):
    code = "import os, sys; sys.exit(os.system(sys.argv[1]) != 0)"
    subprocess.run([sys.executable, "-c", code, cmd], check=True)


@pytest.mark.parametrize("start", [by_run, by_system, by_posix_spawn, by_fork_and_exec, by_followed_child])
def test_child_inherits_only_standard_streams(start, capfd):
    start(LIST)
    out = capfd.readouterr().out.splitlines()
    console = [line.split("=", 1)[1] for line in out if line.startswith("console=")]
    lines = [line for line in out if "->" in line]
    extra = [line for line in lines if line.split(" -> ")[0].split()[-1] not in ("0", "1", "2", *console)]
    assert extra == []
'''

STARTS = ("by_run", "by_system", "by_posix_spawn", "by_fork_and_exec", "by_followed_child")


def test_children_inherit_no_descriptor_of_the_sensor(tmp_path_factory, local_daemon, site_python):
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "descriptors-src", {
        "tests/__init__.py": "",
        "tests/test_children.py": TEST,
    })
    tests = {"tests/test_children.py::test_child_inherits_only_standard_streams[%s]" % s for s in STARTS}
    plain = run.pytest(quon=False)
    assert plain.returncode == 0, plain.output[-3000:]
    assert plain.outcomes == dict.fromkeys(tests, "passed"), plain.output[-3000:]
    for workers in ("1", "2"):
        res = run.pytest("--quon-workers", workers, "--quon-no-baseline")
        assert res.returncode == 0, res.output[-6000:]
        assert res.outcomes == plain.outcomes, res.output[-6000:]


OWN_SOCKETS = r'''
import os


def sockets(pid):
    found = set()
    for fd in os.listdir("/proc/%s/fd" % pid):
        try:
            target = os.readlink("/proc/%s/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:"):
            found.add(target)
    return found


def processes_above():
    """The test process's parents within the run's session (none in a
    plain run: the test runs in the session's leader)."""
    sid, pid = os.getsid(0), os.getppid()
    while pid > 1 and os.getsid(pid) == sid:
        yield pid
        with open("/proc/%d/stat" % pid) as f:
            pid = int(f.read().rsplit(")", 1)[1].split()[1])


def test_holds_no_socket_of_the_processes_above():
    mine = sockets("self")
    shared = {(pid, s) for pid in processes_above() for s in sockets(pid) & mine}
    assert shared == set()
'''


def test_the_test_process_holds_no_connection_of_the_run(tmp_path_factory, local_daemon, site_python):
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "own-sockets", {
        "tests/__init__.py": "",
        "tests/test_sockets.py": OWN_SOCKETS,
    })
    assert_recordings_pass(run, ["tests/test_sockets.py::test_holds_no_socket_of_the_processes_above"],
                           workers=("1", "4"))
