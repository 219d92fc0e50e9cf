def test_last_node(shared_graph):
    assert shared_graph.nodes[-1] == 2
