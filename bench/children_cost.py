"""What a Python child that a test starts costs under a quon recording, for
two staged builds side by side (``scripts/build`` stages one in build/stage).

    .venv/py3.12/bin/python bench/children_cost.py --old OLD_STAGE --new NEW_STAGE \\
        [--rounds 5] [--children 20] [--cpus 2,3] [--work DIR] [--python 3.12]

It makes, in a work directory (a temporary one unless ``--work``), a small
project (a package of 40 modules, a script that imports four of them, a
test that runs that script ``--children`` times with ``subprocess.run`` and
a test that runs none), a site per build (a venv reading this repository's
test venv and the staged package, with the child start-up hook, as the
plugin tests' ``site_python``) and a local daemon of its own (this
repository's qorl/). Each round runs plain pytest, then a recording with
one worker (``--quon --quon-workers 1 --quon-no-baseline``) under each
build, in an order that reverses from one round to the next, every run
pinned with taskset to ``--cpus``.

For each run it prints the wall time and CPU time of the whole pytest run
(the process tree, from ``perf stat -e task-clock``), and what the test
that starts the children measured around its loop: their wall time and the
CPU time of the children it waited for (``RUSAGE_CHILDREN``), per child.
Then the medians and the ratios to plain of each.
"""
import argparse
import json
import os
import pathlib
import shutil
import socket
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]

TEST = '''\
import json
import os
import resource
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_children():
    n = int(os.environ.get("CHILDREN", "20"))
    wall0, cpu0 = time.perf_counter(), resource.getrusage(resource.RUSAGE_CHILDREN)
    for i in range(n):
        out = subprocess.run([sys.executable, os.path.join(ROOT, "cli.py"), "w%d" % i], capture_output=True,
                             text=True, cwd=ROOT)
        assert out.returncode == 0, out.stderr
        assert out.stdout.startswith("hello w%d" % i), out.stdout
    cpu1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (cpu1.ru_utime - cpu0.ru_utime) + (cpu1.ru_stime - cpu0.ru_stime)
    with open(os.environ["CHILDREN_OUT"], "w") as f:
        json.dump({"wall": time.perf_counter() - wall0, "cpu": cpu, "n": n}, f)


def test_none():
    from pkg import mod5
    assert mod5.f5_1(2) == 3
'''


def write_project(root):
    (root / "pkg").mkdir(parents=True)
    (root / "tests").mkdir()
    (root / "pkg" / "__init__.py").write_text("")
    for i in range(40):
        body = ["import os", "import json", ""]
        for j in range(15):
            body += ["def f%d_%d(x, y=1):" % (i, j), "    if x > %d:" % j, "        return x * y + %d" % j,
                     "    total = 0", "    for k in range(x):", "        total += k * y", "    return total", ""]
        body += ["class C%d:" % i, "    def m(self, x):", "        return f%d_0(x)" % i, ""]
        (root / "pkg" / ("mod%d.py" % i)).write_text("\n".join(body) + "\n")
    (root / "pkg" / "greet.py").write_text(
        "from pkg import mod1, mod2, mod3\n\n\ndef greet(name):\n    return 'hello ' + name + str(mod1.f1_0(3))\n")
    (root / "cli.py").write_text("import sys\nfrom pkg.greet import greet\n\n"
                                 "print(greet(sys.argv[1] if len(sys.argv) > 1 else 'x'))\n")
    (root / "tests" / "__init__.py").write_text("")
    (root / "tests" / "test_children.py").write_text(TEST)
    uri = "git@example.com:acme/children-cost.git"
    git = ["git", "-c", "user.email=t@example.com", "-c", "user.name=t"]
    subprocess.run(git + ["init", "-q", "-b", "master", "."], cwd=root, check=True)
    subprocess.run(git + ["remote", "add", "origin", uri], cwd=root, check=True)
    (root / ".quon").mkdir()
    (root / ".quon" / "config.yaml").write_text("project:\n  uri: %s\n" % uri)
    subprocess.run(git + ["add", "-A"], cwd=root, check=True)
    subprocess.run(git + ["commit", "-qm", "children"], cwd=root, check=True)


def make_site(venv, stage, python):
    """A venv reading ``python``'s packages and a copy of the staged package
    compiled to bytecode (as an install leaves it: a run's environment may
    keep the interpreter from writing bytecode), with the child start-up
    hook."""
    copy = venv.parent / (venv.name + "-stage")
    shutil.copytree(stage, copy, ignore=shutil.ignore_patterns("__pycache__"))
    subprocess.run([python, "-m", "compileall", "-q", str(copy)], check=True)
    stage = copy
    subprocess.run([python, "-m", "venv", "--without-pip", str(venv)], check=True)
    purelib = pathlib.Path(sysconfig.get_paths(vars={"base": str(venv), "platbase": str(venv)})["purelib"])
    base = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          capture_output=True, text=True, check=True).stdout.strip()
    (purelib / "00-paths.pth").write_text("%s\n%s\n" % (stage, base))
    shutil.copy(stage / "quon-subprocess.pth", purelib / "quon-subprocess.pth")
    return venv / "bin" / "python"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Daemon:
    def __init__(self, home, python):
        self.home = home
        self.python = python
        local = home / ".quon" / "local.env"
        local.mkdir(parents=True, exist_ok=True)
        (local / "daemon.yaml").write_text("listen:\n  web_port: %d\n  kv_port: %d\n" % (free_port(), free_port()))

    def qorl(self, *args):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUON_")}
        env.update(HOME=str(self.home), PYTHONPATH=str(REPO / "qorl" / "src"))
        return subprocess.run([self.python, "-m", "qorl", *args], env=env, capture_output=True, text=True,
                              timeout=120)


def run_once(python, project, home, cpus, quon, out_dir, label, children):
    stat = out_dir / (label + ".perf")
    result = out_dir / (label + ".json")
    cmd = ["perf", "stat", "-x", ",", "-e", "task-clock", "-o", str(stat), "--"]
    if cpus:
        cmd += ["taskset", "-c", cpus]
    cmd += [str(python), "-m", "pytest", "-p", "no:cacheprovider", "-q"]
    if quon:
        cmd += ["-p", "quon.plugin", "--quon", "--quon-workers", "1", "--quon-no-baseline"]
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUON_") and k != "PYTHONPATH"}
    env.update(HOME=str(home), CHILDREN=str(children), CHILDREN_OUT=str(result))
    t0 = time.perf_counter()
    proc = subprocess.run(cmd, cwd=project, env=env, capture_output=True, text=True, timeout=600)
    wall = time.perf_counter() - t0
    (out_dir / (label + ".log")).write_text(proc.stdout + proc.stderr)
    if proc.returncode != 0:
        raise SystemExit("%s failed (exit %d): see %s" % (label, proc.returncode, out_dir / (label + ".log")))
    cpu = None
    for line in stat.read_text().splitlines():
        parts = line.split(",")
        if len(parts) > 2 and parts[2].startswith("task-clock"):
            cpu = float(parts[0]) / 1e3
    inner = json.loads(result.read_text())
    return {"wall": wall, "cpu": cpu, "child_wall": inner["wall"] / inner["n"], "child_cpu": inner["cpu"] / inner["n"]}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--old", type=pathlib.Path, required=True, help="the staged build to compare against")
    ap.add_argument("--new", type=pathlib.Path, required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--children", type=int, default=20)
    ap.add_argument("--cpus", default="")
    ap.add_argument("--python", default="3.12", help="the test venv's interpreter (.venv/pyX.Y)")
    ap.add_argument("--work", type=pathlib.Path, default=None)
    args = ap.parse_args()
    python = str(REPO / ".venv" / ("py" + args.python) / "bin" / "python")
    work = (args.work or pathlib.Path(tempfile.mkdtemp(prefix="quon-children-cost-"))).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    project = work / "project"
    write_project(project)
    sites = {label: make_site(work / ("site-" + label), stage.resolve(), python)
             for label, stage in (("old", args.old), ("new", args.new))}
    out_dir = work / "runs"
    out_dir.mkdir()
    daemon = Daemon(work / "home", python)
    up = daemon.qorl("daemon", "up", "--bg")
    if up.returncode != 0:
        raise SystemExit("the daemon did not start: " + up.stdout + up.stderr)
    runs = {"plain": [], "old": [], "new": []}
    try:
        steps = [("plain", sites["new"], False), ("old", sites["old"], True), ("new", sites["new"], True)]
        for label, python_of, quon in steps:  # warm-up: bytecode caches, the daemon's tables
            run_once(python_of, project, daemon.home, args.cpus, quon, out_dir, "warm-" + label, 2)
        for r in range(args.rounds):
            for label, python_of, quon in (steps if r % 2 == 0 else steps[::-1]):
                run = run_once(python_of, project, daemon.home, args.cpus, quon, out_dir, "%s-r%d" % (label, r),
                               args.children)
                runs[label].append(run)
                print("r%d %-5s wall %6.2f s  cpu %6.2f s  per child: wall %6.3f s  cpu %6.3f s"
                      % (r, label, run["wall"], run["cpu"] or 0, run["child_wall"], run["child_cpu"]), flush=True)
    finally:
        daemon.qorl("daemon", "down")

    print("\n%d rounds, %d children a run%s" % (args.rounds, args.children, ", CPUs " + args.cpus if args.cpus else ""))
    print("%-6s %18s %18s %22s %22s" % ("run", "run wall s (x plain)", "run CPU s (x plain)",
                                         "child wall ms (x plain)", "child CPU ms (x plain)"))
    med = {k: {m: statistics.median(r[m] for r in v) for m in ("wall", "cpu", "child_wall", "child_cpu")}
           for k, v in runs.items()}
    for label in ("plain", "old", "new"):
        m, p = med[label], med["plain"]
        print("%-6s %10.2f (%5.2f) %10.2f (%5.2f) %13.1f (%5.2f) %13.1f (%5.2f)"
              % (label, m["wall"], m["wall"] / p["wall"], m["cpu"], m["cpu"] / p["cpu"], m["child_wall"] * 1e3,
                 m["child_wall"] / p["child_wall"], m["child_cpu"] * 1e3, m["child_cpu"] / p["child_cpu"]))
    print("new/old: run wall %.3f, run CPU %.3f, child wall %.3f, child CPU %.3f"
          % tuple(med["new"][m] / med["old"][m] for m in ("wall", "cpu", "child_wall", "child_cpu")))
    print("runs in %s" % out_dir)


if __name__ == "__main__":
    main()
