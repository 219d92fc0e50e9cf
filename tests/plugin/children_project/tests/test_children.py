import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
GREET = "import sys\nfrom pkg import greet\nprint(greet.greet(sys.argv[1]))\n"


def python(*args, cwd=ROOT, **kwargs):
    return subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True, **kwargs)


def test_command():
    out = python("-c", GREET, "bob")
    assert (out.returncode, out.stdout) == (0, "hello bob\n"), out.stderr


def test_script_on_stdin():
    proc = subprocess.Popen([sys.executable, "-", "ann"], cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    out, err = proc.communicate(GREET)
    assert (proc.returncode, out) == (0, "hello ann\n"), err


def test_interactive_child():
    out = python("-i", input="from pkg import greet\nprint(greet.greet('cy'))\n")
    assert (out.returncode, out.stdout) == (0, "hello cy\n"), out.stderr


def test_command_started_outside_the_project(tmp_path):
    out = python("-c", GREET, "dee", cwd=tmp_path, env=dict(os.environ, PYTHONPATH=str(ROOT)))
    assert (out.returncode, out.stdout) == (0, "hello dee\n"), out.stderr


@pytest.fixture(scope="module")
def greeting():
    # A child the fixture waits for, which the sensor cannot follow.
    return python("-i", input="from pkg import greet\nprint(greet.greet('fix'))\n").stdout


def test_fixture_first(greeting):
    assert greeting == "hello fix\n"


def test_fixture_second(greeting):
    assert greeting == "hello fix\n"


SHOW = "import sys; print(sys.argv, repr(sys.path[0]), __name__, sorted(globals())); print(sys.stdin.read().upper())"


def test_children_see_what_they_would_plainly():
    out = python("-c", SHOW + "; sys.exit(7)", "a", "-x", input="in")
    assert (out.returncode, out.stdout, out.stderr) == (
        7, "['-c', 'a', '-x'] '' __main__ %s\nIN\n" % sorted(
            ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__annotations__", "__builtins__",
             "sys"]), "")
    # The interpreter reads the whole program before it runs: nothing is left.
    out = python("-", "b", input="import sys\nprint(sys.argv, repr(sys.path[0]), __file__)\n"
                                 "print(repr(sys.stdin.read()))\nsys.exit(3)\n")
    assert (out.returncode, out.stdout, out.stderr) == (3, "['-', 'b'] '' <stdin>\n''\n", "")


def test_failing_children_fail_as_they_would_plainly():
    out = python("-c", "import pkg.greet\n1 / 0")
    assert out.returncode == 1
    assert out.stderr == ('Traceback (most recent call last):\n  File "<string>", line 2, in <module>\n'
                          'ZeroDivisionError: division by zero\n'), out.stderr
    out = python("-", input="x = (\n")
    assert out.returncode == 1
    assert out.stderr.startswith('  File "<stdin>", line 1\n') and "SyntaxError" in out.stderr, out.stderr


def test_unrelated():
    assert "hello".upper() == "HELLO"
