"""``pytest --quon`` leaves the tests' behaviour as plain pytest has it, and
runs in projects that have no repository address.

The fixture project (tests/plugin/legacy_project) turns every warning into an
error, marks one test to ignore a deprecation, has a conftest wrapping the
test protocol, and starts child processes with ``close_fds=False`` and with
``Popen``'s arguments given by position: each of these failed only under the
sensor. Its copies here are a git repository without a remote (the project
is then named after its directory) and a directory outside any repository.
"""
import re
import sys

import pytest

from shop_runs import make_shop

PROBES = sys.version_info < (3, 13)

TESTS = {
    "tests/test_old.py::test_marked_warning_is_ignored",
    "tests/test_old.py::test_unmarked_warning_is_an_error",
    "tests/test_old.py::test_runs_inside_the_protocol_hooks",
    "tests/test_new.py::test_new",
    "tests/test_new.py::test_child_inherits_with_close_fds_false",
    "tests/test_new.py::test_child_env_and_fds_given_by_position",
}


def local_shop(tmp_path_factory, python, home, name, files):
    """A shop of the project made of ``files`` (relative path -> text), a git
    repository without a remote or configuration of quon's."""
    src = tmp_path_factory.mktemp(name)
    for rel, text in files.items():
        (src / rel).parent.mkdir(parents=True, exist_ok=True)
        (src / rel).write_text(text)
    return make_shop(tmp_path_factory, python, home, fixture=src, vcs="local")


@pytest.fixture(scope="module")
def legacy(tmp_path_factory, local_daemon, site_python):
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="legacy_project", vcs="local")
    run.plain = run.pytest(quon=False)
    run.first = run.pytest()
    return run


def test_first_run_matches_plain_pytest_with_warnings_as_errors(legacy):
    first, plain = legacy.first, legacy.plain
    assert plain.returncode == 0, plain.output[-3000:]
    assert set(plain.outcomes) == TESTS
    assert first.returncode == 0, first.output[-3000:]
    assert first.outcomes == plain.outcomes


def test_project_without_remote_is_named_after_its_directory(legacy):
    config = (legacy.root / ".quon" / "config.yaml").read_text()
    assert 'uri: "file://%s"' % legacy.root.resolve() in config, config
    assert legacy.first.job_id, legacy.first.output[-2000:]
    # Its baseline is found again: an edit runs only the tests it reaches.
    legacy.edit("legacy/__init__.py", "return 2", "return 1 + 1")
    try:
        res = legacy.pytest("--quon-baseline", legacy.first.job_id, "--quon-skip-redundant")
    finally:
        legacy.restore()
    assert res.returncode == 0, res.output[-3000:]
    assert res.ran == ({"tests/test_new.py::test_new"} if PROBES else TESTS), res.output[-3000:]


def test_directory_outside_any_repository(tmp_path_factory, local_daemon, site_python):
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="legacy_project", vcs="none")
    res = run.pytest()
    assert res.returncode == 0, res.output[-3000:]
    assert res.outcomes == dict.fromkeys(TESTS, "passed")
    assert 'uri: "file://%s"' % run.root.resolve() in (run.root / ".quon" / "config.yaml").read_text()


WARNING_TESTS = {
    # A warning at import of a test module (the collection's), of categories
    # built in, of pytest's and of the project's own, the same text from two
    # tests, one the test's failure follows, one a mark filters out.
    "tests/test_warns.py": '''import warnings

import pytest

warnings.warn("at import of the module", UserWarning)


class OwnWarning(UserWarning):
    pass


def test_builtin_and_own_categories():
    warnings.warn("deprecated call", DeprecationWarning)
    warnings.warn("own category", OwnWarning)


@pytest.mark.parametrize("n", [1, 2])
def test_same_text_twice(n):
    warnings.warn("same text", UserWarning)


def test_fails_after_a_warning():
    warnings.warn("before the failure", RuntimeWarning)
    assert False, "fails"


@pytest.mark.filterwarnings("ignore:filtered")
def test_filtered_by_a_mark():
    warnings.warn("filtered out", UserWarning)
''',
    # A module skipped as it is collected.
    "tests/test_skipped.py": '''import pytest

pytest.importorskip("no_such_module_anywhere")


def test_never():
    pass
''',
    # A test class pytest cannot collect: pytest's own collection warning.
    "tests/test_collect.py": '''class TestWithInit:
    def __init__(self):
        pass

    def test_never(self):
        pass


def test_plain():
    pass
''',
}


def _warnings_summary(output):
    """The warnings summary section and the summary line's counts."""
    lines = output.splitlines()
    start = next((i for i, line in enumerate(lines) if "warnings summary" in line), None)
    end = next((i for i, line in enumerate(lines) if line.startswith("-- Docs:")), None)
    section = lines[start:end] if start is not None and end is not None else None
    counts = [line.rpartition(" in ")[0] for line in lines if " in " in line and ("passed" in line or "failed" in line)]
    return section, counts[-1] if counts else None


@pytest.mark.parametrize("workers", ["1", "2"])
def test_warnings_and_skipped_modules_are_reported_as_by_plain_pytest(tmp_path_factory, local_daemon, site_python,
                                                                      workers):
    """Warnings raised while collecting and while tests run were recorded
    by the vassal's and the workers' pytest, whose terminals say nothing,
    and never reached the master's: the warnings summary and the count of
    the summary line were missing, and so were the modules the collection
    skipped. They are reported as plain pytest reports them."""
    src = tmp_path_factory.mktemp("warn-src")
    (src / "tests").mkdir()
    for rel, text in WARNING_TESTS.items():
        (src / rel).write_text(text)
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture=src, vcs="local")
    plain = run.pytest("-rs", quon=False)
    first = run.pytest("-rs", "--quon-workers", workers)
    assert first.outcomes == plain.outcomes, first.output[-3000:]
    section, count = _warnings_summary(plain.output)
    assert count == "1 failed, 5 passed, 1 skipped, 7 warnings" and section is not None, plain.output[-3000:]
    got_section, got_count = _warnings_summary(first.output)
    assert "SKIPPED [1] tests/test_skipped.py" in plain.output, plain.output[-3000:]
    assert "SKIPPED [1] tests/test_skipped.py" in first.output, first.output[-4000:]
    assert got_count == count, first.output[-4000:]
    # Two workers finish the tests in another order than one process: the
    # summary lists the same warnings, perhaps in another order.
    assert got_section is not None, first.output[-4000:]
    if workers == "1":
        assert got_section == section
    else:
        assert sorted(got_section) == sorted(section)


DEPTH_TESTS = {
    "tests/test_depth.py": '''import builtins
import copy
import gc
import inspect
import sys


def down(n):
    try:
        return down(n + 1)
    except RecursionError:
        return n


def test_recursion_depth():
    print("reached %d of %d in %d frames" % (down(0), sys.getrecursionlimit(), len(inspect.stack())))


def fresh(x):
    return x + 1


def test_profiled_calls():
    seen = []

    def profile(frame, event, arg):
        if event == "c_call":
            seen.append(arg.__name__)

    sys.setprofile(profile)
    try:
        fresh(1)
    finally:
        sys.setprofile(None)
    print("profiled C calls: %s" % seen)


def test_builtins_deep_copied():
    assert copy.deepcopy(vars(builtins))["len"] is len


def test_collector_sees_what_pytest_made_before_the_tests(request):
    tracked = any(o is request.config for o in gc.get_objects())
    print("collector: frozen %d, config tracked %s" % (gc.get_freeze_count(), tracked))
''',
}


# Before 3.12 the interpreter counts the calls of C functions into its
# recursion depth too: a worker's test stands under the vassal's call of the
# session's run (a C method, where pytest's loop has Python frames only), and
# the probe of the line that catches RecursionError first runs at the deepest
# level. Each of them made the test reach RecursionError one call earlier.
# A probe that called a builtin function was also a C call that a profiler
# the test set saw. The master moves what it holds out of its collector's
# generations once it has forked its vassal: the workers' collector must see
# what pytest made before the fork, and as many frozen objects as in a plain
# run (CPython 3.12 starts with some).
@pytest.mark.parametrize("workers", ["1", "2"])
def test_tests_run_at_the_stack_depth_of_plain_pytest(tmp_path_factory, local_daemon, site_python, workers):
    """A worker ran each test from a method of the package between the
    engine's loop and pytest's protocol hook: every test stood one frame
    deeper than under plain pytest, so its recursion hit RecursionError one
    call earlier and a rendering of the error's frames (how many a
    formatter hides) came out otherwise."""
    run = local_shop(tmp_path_factory, site_python, local_daemon, "depth-src", DEPTH_TESTS)
    plain = run.pytest("-rA", quon=False)
    first = run.pytest("-rA", "--quon-workers", workers)
    assert first.outcomes == plain.outcomes, first.output[-3000:]

    def seen(output):
        return re.findall(r"reached \d+ of \d+ in \d+ frames|profiled C calls: .*|collector: .*", output)

    assert len(seen(plain.output)) == 3, plain.output[-3000:]
    assert any(line.startswith("collector:") and line.endswith("config tracked True") for line in seen(plain.output))
    # Two workers may finish the tests in another order.
    assert sorted(seen(first.output)) == sorted(seen(plain.output)), first.output[-3000:]


STREAM_TESTS = {
    "tests/test_streams.py": '''import sys

import pytest

AT_IMPORT = {"stdout": sys.stdout, "stderr": sys.stderr}


@pytest.mark.parametrize("name", ["stdout", "stderr"])
def test_stream_is_the_one_seen_at_import(name):
    print("in", name)
    assert getattr(sys, name) is AT_IMPORT[name]
    assert getattr(sys, name).buffer is AT_IMPORT[name].buffer


@pytest.mark.parametrize("n", [1, 2, 3])
def test_prints(n):
    print("printed by test %d" % n)
    assert n != 2
''',
}


@pytest.mark.parametrize("workers", ["1", "2"])
def test_tests_see_the_standard_streams_their_module_saw_at_import(tmp_path_factory, local_daemon, site_python,
                                                                   workers):
    """A worker gave itself capture files of its own by making new file
    objects for pytest's capture: a test's ``sys.stdout`` was no longer the
    object its module saw at import (a logger that pickles itself as
    "stdout" when its file is that object failed), and the old one was
    closed. The test's own captured output stays its own."""
    run = local_shop(tmp_path_factory, site_python, local_daemon, "streams-src", STREAM_TESTS)
    plain = run.pytest("-rA", quon=False)
    first = run.pytest("-rA", "--quon-workers", workers)
    assert first.outcomes == plain.outcomes, first.output[-3000:]
    assert list(plain.outcomes.values()).count("failed") == 1, plain.output[-3000:]
    for n in (1, 2, 3):
        assert first.output.count("printed by test %d" % n) == plain.output.count("printed by test %d" % n) == 1, \
            first.output[-3000:]


# A project whose tests directory holds the pytest configuration, which puts
# the project's top on sys.path as "<tests>/..": `pytest tests` makes tests/
# pytest's root directory.
INNER_ROOT = {
    "pkg/__init__.py": "",
    "pkg/calc.py": "def add(a, b):\n    return a + b\n\n\ndef sub(a, b):\n    return a - b\n",
    "tests/pytest.ini": "[pytest]\npythonpath = ..\n",
    "tests/test_calc.py": '''from pkg import calc


def test_add():
    assert calc.add(1, 2) == 3


def test_sub():
    assert calc.sub(3, 2) == 1
''',
}


@pytest.fixture(scope="module")
def inner_root(tmp_path_factory, local_daemon, site_python):
    run = local_shop(tmp_path_factory, site_python, local_daemon, "inner-root-src", INNER_ROOT)
    run.first = run.pytest("tests")
    return run


def test_sys_path_entry_climbing_out_of_the_pytest_root(inner_root):
    """The entry "<tests>/.." was taken as a path below the project's root
    (tests/) that climbs out of it: the vassal's baseline could not be read
    back and the run ended in INTERNALERROR. It stands for the project's top,
    and an edit there still runs the test it breaks."""
    run = inner_root
    assert "INTERNALERROR" not in run.first.output, run.first.output[-3000:]
    assert run.first.returncode == 0, run.first.output[-3000:]
    assert run.first.outcomes == {"test_calc.py::test_add": "passed", "test_calc.py::test_sub": "passed"}
    edited = run.pytest_edited("pkg/calc.py", "return a + b", "return a * b", "tests", "--quon-baseline",
                               run.first.job_id, "--quon-skip-redundant")
    assert edited.returncode == 1, edited.output[-3000:]
    assert edited.outcomes["test_calc.py::test_add"] == "failed", edited.output[-3000:]


@pytest.mark.xfail(strict=True, reason="the project is made at pytest's root (tests/), below the package it tests: "
                   "every test runs every time")
def test_no_change_run_of_a_project_rooted_in_its_tests_directory_skips_its_tests(inner_root):
    run = inner_root
    again = run.pytest("tests", "--quon-baseline", run.first.job_id, "--quon-skip-redundant")
    assert again.returncode == 0, again.output[-3000:]
    assert again.ran == set(), again.output[-3000:]


# Starts pytest with its output on a terminal of 31 rows by 97 columns (a
# pseudo-terminal whose output it prints when pytest ends).
ON_A_TERMINAL = '''
import fcntl, os, pty, struct, subprocess, sys, termios
master, slave = pty.openpty()
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 31, 97, 0, 0))
proc = subprocess.Popen([sys.executable, "-m", "pytest", *sys.argv[1:]], stdout=slave, stderr=slave)
os.close(slave)
out = b""
while True:
    try:
        chunk = os.read(master, 65536)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
sys.stdout.write(out.decode(errors="replace"))
sys.exit(proc.wait())
'''

SIZE_TESTS = {
    "tests/test_size.py": '''import os


def test_size():
    try:
        size = "%dx%d" % os.get_terminal_size(1)[::-1]
    except OSError:
        size = "no terminal"
    with open(os.environ["SIZE_FILE"], "a") as f:
        f.write(size + "\\n")
''',
}


def test_tests_run_with_output_on_the_terminal_see_its_size(tmp_path_factory, local_daemon, site_python, tmp_path):
    """Under ``-s`` a test writes to the terminal, which quon captures through
    a pseudo-terminal of its own: that one was 24 rows by 80 columns
    whatever the user's terminal was, and a program laying out its output to
    the terminal's width (a console) saw another width than under plain
    pytest."""
    run = local_shop(tmp_path_factory, site_python, local_daemon, "size-src", SIZE_TESTS)
    sizes = tmp_path / "sizes"
    env = {"SIZE_FILE": str(sizes)}
    plain = run.pytest("-s", quon=False, launcher=("-c", ON_A_TERMINAL), env=env)
    first = run.pytest("-s", launcher=("-c", ON_A_TERMINAL), env=env)
    assert plain.outcomes == first.outcomes == {"tests/test_size.py::test_size": "passed"}, first.output[-3000:]
    assert sizes.read_text().splitlines() == ["31x97", "31x97"]
