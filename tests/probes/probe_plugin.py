"""A pytest plugin that runs a project's test suite with its package
instrumented by bytecode probes (QUON_PROBE_MODE=probes) or plain, and writes
each test's outcome to QUON_PROBE_OUT (JSON). The package's modules are
compiled from their sources by this process; a fresh collector begins with
every test."""
import importlib.abc
import importlib.machinery
import json
import os
import sys

MODE = os.environ.get("QUON_PROBE_MODE", "plain")
OUT = os.environ.get("QUON_PROBE_OUT")
PACKAGE = os.environ.get("QUON_PROBE_PACKAGE", "")
hooks = None
if MODE == "probes":
    import _o3_testhooks as hooks


class ProbedLoader(importlib.machinery.SourceFileLoader):
    def get_code(self, fullname):
        code = compile(self.get_data(self.path), self.path, "exec", dont_inherit=True)
        return hooks.probe_instrument(code, True)


class ProbedFinder(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name != PACKAGE and not name.startswith(PACKAGE + "."):
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        if spec is not None and isinstance(spec.loader, importlib.machinery.SourceFileLoader):
            spec.loader = ProbedLoader(name, spec.origin)
        return spec


if hooks is not None and PACKAGE:
    sys.meta_path.insert(0, ProbedFinder())

outcomes = {}
recorded = []


def pytest_runtest_setup(item):
    if hooks is not None:
        hooks.probe_begin(item.nodeid)


def pytest_runtest_teardown(item):
    if hooks is not None:
        recorded.append(len(hooks.probe_hits()) + len(hooks.probe_callees()))


def pytest_runtest_logreport(report):
    if report.when == "call" or report.outcome != "passed":
        outcomes.setdefault(report.nodeid, {})[report.when] = report.outcome


def pytest_sessionfinish(session, exitstatus):
    if OUT:
        with open(OUT, "w") as f:
            json.dump({"outcomes": outcomes, "recorded": sum(1 for r in recorded if r)}, f)
