def test_first_node(shared_graph):
    assert shared_graph.nodes[-1] == 2
