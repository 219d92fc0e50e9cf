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


def test_command_that_forks():
    code = ("import os\nfrom pkg import greet\npid = os.fork()\nif pid == 0:\n    print(greet.greet('fay'), flush=True)\n"
            "    os._exit(0)\nos.waitpid(pid, 0)\n")
    out = python("-c", code)
    assert (out.returncode, out.stdout) == (0, "hello fay\n"), out.stderr


def test_command_that_exits_at_once():
    # No exit handler runs: the child's session never closes.
    out = python("-c", "import os\nfrom pkg import greet\nprint(greet.greet('gil'), flush=True)\nos._exit(0)\n")
    assert (out.returncode, out.stdout) == (0, "hello gil\n"), out.stderr


@pytest.fixture(scope="module")
def greeting():
    # A child the fixture waits for, which the sensor cannot follow.
    return python("-i", input="from pkg import greet\nprint(greet.greet('fix'))\n").stdout


def test_fixture_first(greeting):
    assert greeting == "hello fix\n"


def test_fixture_second(greeting):
    assert greeting == "hello fix\n"


def test_forked_child():
    from pkg import greet

    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.write(w, greet.greet("eve").encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        data = f.read()
    os.waitpid(pid, 0)
    assert data == b"hello eve"


IMPORTS = b"""\
import builtins
found = set()
real_import = builtins.__import__


def tracking_import(module, globals=None, locals=None, fromlist=None, level=0):
    rv = real_import(module, globals, locals, fromlist, level)
    if globals and globals["__name__"].startswith("pkg") and level == 0:
        found.add(module)
    return rv


builtins.__import__ = tracking_import
import pkg.greet
print(sorted(found), pkg.greet.Greeter()("x"))
"""


def test_imports_seen_by_a_child():
    # What the project's modules import, as a child watching them sees it.
    proc = subprocess.Popen([sys.executable, "-"], cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    out = proc.communicate(IMPORTS)[0]
    assert (proc.returncode, out) == (0, b"['os'] hello x\n")


FRAMES = """\
import inspect, sys, warnings
print(len(inspect.stack()), sys.orig_argv[1:])
warnings.warn("top", stacklevel=2)
sys._getframe(1)
"""
SHOW = "import sys; print(sys.argv, repr(sys.path[0]), __name__, sorted(globals())); print(sys.stdin.read().upper())"
# Modules a plain child of this project does not import: the sensor imports
# none of them into a child it follows either.
NOT_IMPORTED = ("typing", "inspect", "unittest", "importlib.metadata", "importlib.resources", "tempfile", "decimal",
                "fractions", "datetime", "email", "zipfile", "pathlib", "logging", "subprocess", "traceback")
MODULES = "import sys\nimport pkg.greet\nprint([m for m in %r if m in sys.modules])\n" % (NOT_IMPORTED,)
CHILDREN = [
    # (interpreter arguments, standard input)
    (("-c", SHOW + "; sys.exit(7)", "a", "-x"), "in"),
    # The interpreter reads the whole program before it runs: nothing is left.
    (("-", "b"), "import sys\nprint(sys.argv, repr(sys.path[0]), __file__)\nprint(repr(sys.stdin.read()))\nsys.exit(3)\n"),
    ((), "import sys\nprint(sys.argv, __name__)\n"),
    (("-c", "import pkg.greet\n1 / 0"), None),
    (("-c", "import sys\nsys.excepthook = lambda *e: print('hook', e[0].__name__)\nraise KeyError(1)"), None),
    (("-",), "x = (\n"),
    # Nothing below the program's own frames, and its own command line.
    (("-X", "utf8", "-c", FRAMES, "f"), None),
    (("-", "g"), FRAMES),
    (("-B", "pkg/show.py", "h"), None),
    (("-m", "pkg.show", "i"), None),
    (("-c", MODULES), None),
    # pytest imported by the program (a test module run as a script): the
    # sensor's loader meets pytest's rewriting module half imported.
    (("-c", "import pytest\nimport pkg.greet\nprint(pkg.greet.greet('p'))"), None),
]


def test_children_behave_as_they_would_plainly():
    for args, stdin in CHILDREN:
        out = python(*args, input=stdin)
        # The same child where the start-up hook stands aside.
        plain = python(*args, input=stdin, env=dict(os.environ, QUON_APP_BOOT="1"))
        assert (out.returncode, out.stdout, out.stderr) == (plain.returncode, plain.stdout, plain.stderr), args
    first = python(*CHILDREN[0][0], input=CHILDREN[0][1])
    assert first.returncode == 7 and first.stdout.startswith("['-c', 'a', '-x'] '' __main__ ['__annotations__'")


def test_unrelated():
    assert "hello".upper() == "HELLO"
