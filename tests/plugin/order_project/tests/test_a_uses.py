"""Slow tests that pass only while ``lib`` is the module they were
collected with: in a process that ran test_b_reload.py's first test before
them, they fail."""
import sys
import time

import pytest

import lib

TOKEN = lib.Token


@pytest.mark.parametrize("n", range(16))
def test_uses(n):
    time.sleep(0.25)
    assert sys.modules["lib"].Token is TOKEN
