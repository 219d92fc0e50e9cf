"""The cost of recording dynamic-import reads, side by side in one run:
attribute reads on a module and on its dynamic-import proxy. Prints
nanoseconds per operation and the ratio. (Registries are never proxied: their
reads cost what a dict's do.)

    python3.12 bench/proxies_bench.py BUILD_DIR

BUILD_DIR is a release build of the extension (build/module), whose test
hooks (`_o3_testhooks`) load the fixture modules of tests/proxies.
"""

import importlib
import pathlib
import shutil
import sys
import tempfile
import timeit

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIXTURES = ROOT / "tests" / "proxies"
NUMBER = 200_000


def per_op(stmt, ns):
    best = min(timeit.repeat(stmt, globals=ns, number=NUMBER, repeat=5))
    return best / NUMBER * 1e9


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    sys.path.append(str(build / "py" / "o3"))
    hooks = importlib.import_module("_o3_testhooks")
    sys.modules["quon.sensor.o3"] = hooks
    with tempfile.TemporaryDirectory() as tmp:
        project = pathlib.Path(tmp) / "proj"
        (project / ".quon").mkdir(parents=True)
        (project / ".quon" / "config.yaml").write_text("project:\n  uri: gh/acme/bench\n")
        shutil.copy(FIXTURES / "dyn_mod.py", project)
        sys.path.insert(0, str(project))
        print(f"{'operation':<24}{'plain ns':>10}{'proxy ns':>10}{'ratio':>8}")
        hooks.lab_load(str(project), "dyn_mod")
        hooks.probe_begin("bench")
        hooks.lab_bind(["VALUE", "compute"])
        dyn = importlib.import_module("dyn_mod")
        proxy = hooks.lab_wrap_dynamic(dyn)
        ns = {"proxy": proxy, "plain": dyn}
        for label, stmt in [("module.VALUE", "{}.VALUE"), ("module.__name__", "{}.__name__")]:
            a = per_op(stmt.format("plain"), ns)
            b = per_op(stmt.format("proxy"), ns)
            print(f"{label:<24}{a:>10.1f}{b:>10.1f}{b / a:>8.2f}")


if __name__ == "__main__":
    main()
