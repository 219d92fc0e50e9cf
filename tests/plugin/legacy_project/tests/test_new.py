import os
import subprocess
import sys

import legacy

CHILD = "import os, sys; os.write(int(sys.argv[1]), os.environ.get('LEGACY_FLAG', '-').encode())"


def test_new():
    assert legacy.new() == 2


def test_child_inherits_with_close_fds_false():
    r, w = os.pipe()
    try:
        os.set_inheritable(w, True)
        done = subprocess.run([sys.executable, "-c", CHILD, str(w)], close_fds=False)
        assert done.returncode == 0
    finally:
        os.close(w)
    with os.fdopen(r, "rb") as f:
        assert f.read() == b"-"


def test_child_env_and_fds_given_by_position():
    r, w = os.pipe()
    env = dict(os.environ, LEGACY_FLAG="1")
    try:
        # bufsize, executable, stdin, stdout, stderr, preexec_fn, close_fds,
        # shell, cwd, env, universal_newlines, startupinfo, creationflags,
        # restore_signals, start_new_session, pass_fds
        child = subprocess.Popen([sys.executable, "-c", CHILD, str(w)], -1, None, None, None, None, None, True,
                                 False, None, env, None, None, 0, True, False, (w,))
        assert child.wait() == 0
    finally:
        os.close(w)
    with os.fdopen(r, "rb") as f:
        assert f.read() == b"1"
