import pytest

from lib import algos

# Skipped while halving is exact: the test runs, and fails, once it is not.
pytestmark = pytest.mark.skipif(algos.halve(4) == 2, reason="halving is exact")


def test_inexact_halving():
    assert algos.halve(4) == 2
