import importlib.machinery
import os
import sys

import pytest

# A helper module whose asserts pytest rewrites on request.
pytest.register_assert_rewrite("lib.checks")

if "quon.sensor.loader" in sys.modules:
    # Under the sensor, the sensor's code for lib/refused.py is refused, as
    # an instrumentation that fails would refuse it.
    from quon.sensor import loader

    _sensor_code = loader.sensor_code

    def _refusing(session, path, *args, **kwargs):
        if os.path.basename(path) == "refused.py":
            raise RuntimeError("refused for the test")
        return _sensor_code(session, path, *args, **kwargs)

    loader.sensor_code = _refusing


def pytest_assertrepr_compare(op, left, right):
    from lib.money import Money

    if op == "==" and isinstance(left, Money) and isinstance(right, Money):
        return ["Comparing Money:", "   amounts: %s != %s" % (left.amount, right.amount)]
    return None


class _HookLoader(importlib.machinery.SourceFileLoader):
    """A project's own loader: its modules get a global of its own."""

    def exec_module(self, module):
        module.HOOKED = True
        super().exec_module(module)


class _HookFinder:
    """An import hook set up by the project, ahead of every other finder."""

    @staticmethod
    def find_spec(name, path=None, target=None):
        if name != "hooked":
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        spec.loader = _HookLoader(spec.loader.name, spec.loader.path)
        return spec


sys.meta_path.insert(0, _HookFinder)


def pytest_report_teststatus(report, config):
    """Notes each time a reporter asks for a report's status (a plugin's
    hook may count or keep what it is asked): once per report in a plain
    run."""
    with open(os.path.join(str(config.rootpath), "teststatus.txt"), "a") as f:
        f.write("%s %s\n" % (report.nodeid, report.when))
