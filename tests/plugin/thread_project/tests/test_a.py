import sys


def test_one():
    assert 1 + 1 == 2


def test_plugin_loaded():
    assert sys.modules["agent"]._thread.name == "metrics-agent"
