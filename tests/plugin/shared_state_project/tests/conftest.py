import pytest

from pkg.graph import Graph


@pytest.fixture(scope="session")
def shared_graph():
    return Graph()
