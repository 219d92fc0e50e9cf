import pytest

from pkg.graph import Graph


@pytest.fixture
def g():
    return Graph()


def test_a(g):
    assert g.size() == 2
