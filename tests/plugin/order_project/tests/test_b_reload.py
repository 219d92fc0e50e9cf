"""Imports ``lib`` anew, as a suite's test of its own import does; quick
tests after it."""
import importlib
import sys

import pytest


def test_reload():
    del sys.modules["lib"]
    importlib.import_module("lib")


@pytest.mark.parametrize("n", range(15))
def test_fast(n):
    pass
