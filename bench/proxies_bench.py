"""The cost of recording registry and dynamic-import reads, side by side in one
run: each operation on a plain dict and on its recording proxy (a tracked
value read with an active collector), and attribute reads on a module and on
its dynamic-import proxy. Prints nanoseconds per operation and the ratio.

    python3.12 bench/proxies_bench.py BUILD_DIR

BUILD_DIR is a release build of the extension (build/module), whose test
hooks (`_o3_testhooks`) load the fixture modules of tests/proxies.
"""

import ast
import importlib
import pathlib
import shutil
import sys
import tempfile
import timeit
import types

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIXTURES = ROOT / "tests" / "proxies"
NUMBER = 200_000


def per_op(stmt, ns):
    best = min(timeit.repeat(stmt, globals=ns, number=NUMBER, repeat=5))
    return best / NUMBER * 1e9


def load(hooks, project, name):
    path = project / f"{name}.py"
    info = hooks.lab_load(str(project), name)
    tree = ast.parse(path.read_text(), str(path))
    hooks.lab_inject(tree, classes=False)
    module = types.ModuleType(name)
    module.__file__ = str(path)
    sys.modules[name] = module
    exec(compile(tree, str(path), "exec"), module.__dict__)
    return module, info


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    sys.path.append(str(build / "py" / "o3"))
    hooks = importlib.import_module("_o3_testhooks")
    sys.modules["quon.sensor.o3"] = hooks
    with tempfile.TemporaryDirectory() as tmp:
        project = pathlib.Path(tmp) / "proj"
        (project / ".quon").mkdir(parents=True)
        (project / ".quon" / "config.yaml").write_text("project:\n  uri: gh/acme/bench\n")
        for name in ("registries_mod", "dyn_mod"):
            shutil.copy(FIXTURES / f"{name}.py", project)
        sys.path.insert(0, str(project))
        m, _ = load(hooks, project, "registries_mod")
        hooks.probe_begin("bench")
        plain = dict(m.PLAIN)
        ns = {"proxy": m.PLAIN, "plain": plain, "k": m.handler_b}
        rows = [("reg[k]", "{}[k]"), ("k in reg", "k in {}"), ("reg.get(k)", "{}.get(k)"), ("len(reg)", "len({})"),
                ("list(reg)", "list({})")]
        print(f"{'operation':<24}{'plain ns':>10}{'proxy ns':>10}{'ratio':>8}")
        for label, stmt in rows:
            a = per_op(stmt.format("plain"), ns)
            b = per_op(stmt.format("proxy"), ns)
            print(f"{label:<24}{a:>10.1f}{b:>10.1f}{b / a:>8.2f}")

        hooks.lab_load(str(project), "dyn_mod")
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
