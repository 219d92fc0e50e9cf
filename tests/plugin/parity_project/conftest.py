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
