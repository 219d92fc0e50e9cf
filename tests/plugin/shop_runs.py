"""Runs of pytest over copies of the fixture project (shop_project).

- ``make_shop``: one copy of the project, a git repository of its own;
- ``ShopRun.pytest``: one pytest run in it (with ``--quon`` by default), its
  outcome per node id read from its JUnit XML;
- ``ShopRun.edit`` and ``restore``: edits of the project and their undoing;
- ``recorded_shop``, ``assert_baseline_recorded``, ``assert_plain_fails``,
  ``assert_edit_selects``: a project whose first run records a baseline, and
  edits checked against plain pytest and against it;
- ``lines_by_process``: a fixture project's log of "<pid> <text>" lines, by
  process.
"""
import collections
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import urllib.request
import xml.etree.ElementTree as ET

HERE = pathlib.Path(__file__).resolve().parent


def lines_by_process(path):
    """pid -> what that process wrote, in order, from a log of lines
    "<pid> <text>" that a fixture project's processes append to."""
    out = collections.defaultdict(list)
    for line in path.read_text().splitlines():
        pid, text = line.split(" ", 1)
        out[pid].append(text)
    return out


def clean_env(home):
    """The environment of a run: the test machine's, without quon's own
    variables or PYTHONPATH, with HOME at the local daemon's home."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUON_") and k != "PYTHONPATH"}
    env["HOME"] = str(home)
    return env


def run_in_own_session(cmd, cwd, env, timeout):
    """``subprocess.run`` with captured text output, in a session of its own.
    A run still going after ``timeout`` seconds fails the test with what it
    printed so far and its processes; then every process of the session is
    killed, so no child outlives the test holding its pipes."""
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        status = proc.poll()  # None: pytest itself still runs
        tree = subprocess.run(["ps", "-o", "pid,ppid,stat,wchan:24,etime,args", "-g", str(proc.pid)],
                              capture_output=True, text=True).stdout
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        # The run's workers have process groups of their own, in its session,
        # and hold its pipes.
        members = subprocess.run(["ps", "-o", "pid=", "-s", str(proc.pid)], capture_output=True, text=True).stdout
        for pid in members.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        out, err = proc.communicate()
        raise AssertionError("still running after %ss (exit status %s): %s\nprocesses:\n%s\nstdout:\n%s\nstderr:\n%s"
                             % (timeout, status, cmd, tree, out[-6000:], err[-6000:])) from None
    return subprocess.CompletedProcess(cmd, proc.returncode, out, err)


class RunResult:
    def __init__(self, proc, outcomes):
        self.returncode = proc.returncode
        self.output = proc.stdout + proc.stderr
        self.stdout = proc.stdout  # pytest's own report, without the session's log
        self.outcomes = outcomes  # node id -> "passed", "failed", "skipped", "xfailed"...
        m = re.search(r"/jobs/([0-9a-f-]{36})", self.output)
        self.job_id = m.group(1) if m else None

    @property
    def ran(self):
        return set(self.outcomes)


def junit_outcomes(path, root):
    """Node id -> outcome of a JUnit XML report of a run in ``root``."""
    out = {}
    if not path.exists():
        return out
    for case in ET.parse(path).getroot().iter("testcase"):
        classname, name = case.get("classname"), case.get("name")
        # A doctest text file: "tests.test_a.txt" and its name "test_a.txt".
        text_file = classname[:-len(name)].replace(".", "/") + name if classname.endswith("." + name) else None
        if text_file and (root / text_file).is_file():
            out[text_file + "::" + name] = _outcome(case)
            continue
        parts = classname.split(".")
        # The file of a conftest's collector: "tests.a.case" for tests/a.case.
        other = next((f for f in ("/".join(parts[:j]) + "/" + ".".join(parts[j:]) for j in range(1, len(parts)))
                      if not f.endswith(".py") and (root / f).is_file()), None)
        if other:
            out[other + "::" + name] = _outcome(case)
            continue
        # "tests.test_cart.TestCart" -> tests/test_cart.py::TestCart: the
        # longest prefix that is a file of the project.
        i = next(i for i in range(len(parts), 0, -1)
                 if (root / ("/".join(parts[:i]) + ".py")).is_file() or i == 1)
        nodeid = "::".join(["/".join(parts[:i]) + ".py"] + parts[i:] + [name])
        out[nodeid] = _outcome(case)
    return out


def _outcome(case):
    outcome = "passed"
    for child in case:
        if child.tag in ("failure", "error"):
            outcome = "failed"
        elif child.tag == "skipped":
            outcome = "xfailed" if child.get("type") == "pytest.xfail" else "skipped"
    return outcome


class ShopRun:
    """One copy of the fixture project and the pytest runs made in it."""

    def __init__(self, root, python, home):
        self.root = root
        self.python = python
        self.home = home
        self.count = 0

    def pytest(self, *args, quon=True, timeout=180, launcher=("-m", "pytest"), write_bytecode=None, buffered=None,
               env=None):
        """``env``: entries added to the run's environment; ``launcher``: the
        interpreter's arguments that start pytest (a
        script outside the project leaves the project off ``sys.path``);
        ``write_bytecode``: True to let Python and pytest write their bytecode
        caches whatever the test machine says (PYTHONDONTWRITEBYTECODE);
        ``buffered``: True for Python's own buffering of standard output into
        the pipe, whatever the test machine says (PYTHONUNBUFFERED)."""
        self.count += 1
        xml = self.root.parent / ("run%d.xml" % self.count)
        cmd = [str(self.python), *launcher, "-p", "no:cacheprovider", "--junitxml", str(xml), "-q"]
        if quon:
            cmd += ["-p", "quon.plugin", "--quon", "--quon-workers", "2"]
        run_env = dict(clean_env(self.home), **(env or {}))
        if write_bytecode:
            run_env.pop("PYTHONDONTWRITEBYTECODE", None)
        if buffered:
            run_env.pop("PYTHONUNBUFFERED", None)
        proc = run_in_own_session(cmd + list(args), cwd=self.root, env=run_env, timeout=timeout)
        return RunResult(proc, junit_outcomes(xml, self.root))

    def edit(self, rel, old, new):
        """Replaces ``old`` by ``new`` in a project file; undone by ``restore``."""
        path = self.root / rel
        text = path.read_text()
        assert old in text, (rel, old)
        path.write_text(text.replace(old, new, 1))

    def pytest_edited(self, rel, old, new, *args, **kw):
        """One ``pytest --quon`` run with ``args`` after an ``edit``, undone after it."""
        self.edit(rel, old, new)
        try:
            return self.pytest(*args, **kw)
        finally:
            self.restore()

    def restore(self):
        subprocess.run(["git", "checkout", "-q", "--", "."], cwd=self.root, check=True)
        subprocess.run(["git", "clean", "-qfd", "-e", ".quon"], cwd=self.root, check=True)


def make_shop(tmp_path_factory, python, home, fixture="shop_project", vcs="remote", class_hooks=True,
              remote="git@example.com:acme/shop.git"):
    """A copy of a fixture project of this directory. ``vcs``: "remote", a
    git repository with the origin ``remote`` and the project's configuration
    naming it; "local", a git repository without a remote and no
    configuration; "none", a plain directory. ``class_hooks``: whether the
    configuration turns the class statements' construction hooks on (they
    are off by default). Copies with one remote share their baselines."""
    root = tmp_path_factory.mktemp("shop") / "shop"
    shutil.copytree(HERE / fixture, root, ignore=shutil.ignore_patterns("__pycache__"))
    if vcs == "none":
        return ShopRun(root, python, home)
    git = ["git", "-c", "user.email=t@example.com", "-c", "user.name=t"]
    subprocess.run(git + ["init", "-q", "-b", "master", "."], cwd=root, check=True)
    if vcs == "remote":
        subprocess.run(git + ["remote", "add", "origin", remote], cwd=root, check=True)
        (root / ".quon").mkdir()
        (root / ".quon" / "config.yaml").write_text("project:\n  uri: %s\n  detect_new_overrides: %s\n"
                                                    % (remote, str(class_hooks).lower()))
    subprocess.run(git + ["add", "-A"], cwd=root, check=True)
    subprocess.run(git + ["commit", "-qm", "shop"], cwd=root, check=True)
    return ShopRun(root, python, home)


def recorded_shop(tmp_path_factory, python, home, fixture, *args):
    """A copy of ``fixture`` (without class construction hooks) whose first
    ``--quon`` run (with ``args``), kept as ``first``, records the
    baseline."""
    run = make_shop(tmp_path_factory, python, home, fixture=fixture, class_hooks=False)
    run.first = run.pytest(*args)
    return run


def assert_baseline_recorded(run, tests):
    """The first run passed exactly ``tests`` and saved a baseline."""
    first = run.first
    assert first.returncode == 0, first.output[-3000:]
    assert first.outcomes == dict.fromkeys(tests, "passed")
    assert first.job_id, first.output[-2000:]


def assert_plain_fails(run, path, old, new, failing):
    """A plain pytest run after an edit fails exactly the ``failing`` tests."""
    run.edit(path, old, new)
    try:
        plain = run.pytest(quon=False)
    finally:
        run.restore()
    assert {t for t, o in plain.outcomes.items() if o == "failed"} == failing, plain.output[-3000:]


def assert_edit_selects(run, path, old, new, failing, unrelated, args=()):
    """A ``--quon`` run (with ``args``) against the first run's baseline after
    an edit fails exactly the ``failing`` tests (so every test the edit
    breaks was selected) and, where the interpreter has probes, does not run
    the ``unrelated`` test: the selection may be wider than the failing
    tests, never narrower, and does not reach a test that uses none of it."""
    res = run.pytest_edited(path, old, new, *args, "--quon-baseline", run.first.job_id, "--quon-skip-redundant")
    failed = {t for t, o in res.outcomes.items() if o == "failed"}
    assert failed == failing, res.output[-3000:]
    if sys.version_info < (3, 13):
        assert unrelated not in res.ran, res.output[-3000:]


def assert_recordings_pass(run, tests, workers=("1", "2")):
    """Plain pytest passes exactly ``tests``, and so does a ``--quon``
    recording with each number of ``workers``."""
    expected = dict.fromkeys(tests, "passed")
    plain = run.pytest(quon=False)
    assert plain.outcomes == expected, plain.output[-3000:]
    for n in workers:
        res = run.pytest("--quon-workers", n, "--quon-no-baseline")
        assert res.returncode == 0, res.output[-3000:]
        assert res.outcomes == expected, res.output[-3000:]


def store_sql(home, text):
    """One statement on the result store of the local daemon of ``home``."""
    ports = (home / ".quon" / "local.env" / "daemon.yaml").read_text()
    web_port = int(re.search(r"web_port: (\d+)", ports).group(1))
    req = urllib.request.Request("http://127.0.0.1:%d/clickhouse" % web_port, data=text.encode(),
                                 headers={"X-ClickHouse-User": "collector"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return r.read().decode()
