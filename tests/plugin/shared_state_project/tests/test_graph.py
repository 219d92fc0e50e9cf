from pkg.graph import Graph


class TestGraph:
    @classmethod
    def setup_class(cls):
        cls.G = Graph()

    def test_nodes(self):
        assert self.G.nodes == [1, 2]

    def test_node_count(self):
        assert len(self.G.nodes) == 2
