import pytest

from pkg.graph import Graph


# A fixture of the same name as test_a's, with other code: it computes the
# nodes while it sets up, and the test reads them cached.
@pytest.fixture
def g():
    graph = Graph()
    assert graph.nodes  # computed while the fixture sets up
    return graph


def test_b(g):
    assert g.nodes == [1, 2]
