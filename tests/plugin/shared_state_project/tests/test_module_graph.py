from pkg.graph import Graph

G = Graph()
CASES = [(1, 2), (2, 1)]  # a table of cases: nothing a test fills


def test_module_graph_nodes():
    assert G.nodes == [1, 2]


def test_module_graph_size():
    assert len(G.nodes) == 2


def test_cases_only():
    assert sorted(CASES[0]) == [1, 2]
