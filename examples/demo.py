"""quon on the example project, start to end.

    python examples/demo.py [--work DIR]

run with an interpreter that has the quon package (and pytest), and with
`qorl` on PATH. It copies examples/invoice into DIR/invoice (default
~/.cache/quon-example) as a fresh git repository, then:

1. runs `pytest --quon`: the first run starts the local daemon when none runs
   and records the baseline (which code each test ran);
2. edits one function, `percent_off` in invoice/discount.py, without changing
   what it returns;
3. prints what a run would select now and why (`python -m quon select
   --trace`);
4. runs `pytest --quon --quon-skip-redundant`: only the tests that reach the
   edited function run; the others are skipped as redundant.

It ends with a summary of both runs and exits 1 when a run failed.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

HERE = pathlib.Path(__file__).resolve().parent
PROJECT = HERE / "invoice"
EDIT = ("invoice/discount.py",
        "return round_cents(amount * (100 - percent) / 100)",
        "return round_cents(amount - amount * percent / 100)")


def step(text):
    print("\n== %s" % text, flush=True)


def run(cmd, cwd, check=True):
    print("$ " + " ".join(str(c) for c in cmd), flush=True)
    res = subprocess.run([str(c) for c in cmd], cwd=cwd)
    if check and res.returncode != 0:
        sys.exit("demo: %s exited with %d" % (cmd[0], res.returncode))
    return res.returncode


def make_project(work: pathlib.Path) -> pathlib.Path:
    root = work / "invoice"
    if root.exists():
        shutil.rmtree(root)
    shutil.copytree(PROJECT, root, ignore=shutil.ignore_patterns("__pycache__", ".quon"))
    git = ["git", "-c", "user.name=quon example", "-c", "user.email=example@localhost"]
    for args in (["init", "-q", "-b", "main", "."],
                 # A project is known by its origin's address.
                 ["remote", "add", "origin", "https://example.com/quon/invoice.git"],
                 ["add", "-A"], ["commit", "-q", "-m", "The invoice example"]):
        subprocess.run(git + args, cwd=root, check=True)
    return root


def outcomes(xml: pathlib.Path) -> dict:
    """Test id -> "passed", "failed" or "skipped" from a JUnit XML report
    (the example's tests are functions of modules under tests/)."""
    out = {}
    for case in ET.parse(xml).getroot().iter("testcase"):
        kinds = {child.tag for child in case}
        name = "%s.py::%s" % (case.get("classname").replace(".", "/"), case.get("name"))
        out[name] = "failed" if kinds & {"failure", "error"} else "skipped" if "skipped" in kinds else "passed"
    return out


def pytest(root: pathlib.Path, n: int, *args) -> dict:
    xml = root.parent / ("run%d.xml" % n)
    rc = run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--junitxml", xml, "--quon", *args], root,
             check=False)
    result = outcomes(xml) if xml.exists() else {}
    if rc != 0:
        sys.exit("demo: pytest run %d failed (exit status %d)" % (n, rc))
    return result


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--work", type=pathlib.Path,
                    default=pathlib.Path(os.environ.get("XDG_CACHE_HOME", pathlib.Path.home() / ".cache"))
                    / "quon-example")
    args = ap.parse_args(argv)
    args.work.mkdir(parents=True, exist_ok=True)
    root = make_project(args.work.resolve())

    step("1. pytest --quon in %s: the first run starts the daemon and records the baseline" % root)
    first = pytest(root, 1)

    step("2. an edit of one function")
    path = root / EDIT[0]
    text = path.read_text()
    assert EDIT[1] in text, "the example project changed: update EDIT"
    path.write_text(text.replace(EDIT[1], EDIT[2], 1))
    run(["git", "--no-pager", "diff"], root)

    step("3. what a run selects now, and why")
    run([sys.executable, "-m", "quon", "select", "--trace"], root)

    step("4. pytest --quon --quon-skip-redundant: only the tests the edit reaches run")
    second = pytest(root, 2, "--quon-skip-redundant")

    ran = sorted(t for t, o in second.items() if o != "skipped")
    step("summary")
    print("first run:  %d tests ran" % len(first))
    print("second run: %d of them ran, %d were skipped as redundant:" % (len(ran), len(first) - len(ran)))
    for t in ran:
        print("    " + t)
    return 0


if __name__ == "__main__":
    sys.exit(main())
