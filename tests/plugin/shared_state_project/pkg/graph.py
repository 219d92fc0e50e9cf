import functools


class Graph:
    def __init__(self):
        self._adj = {1: {}, 2: {}}

    # Computed once per graph and kept in the instance's dict: later reads
    # run no code at all.
    @functools.cached_property
    def nodes(self):
        return sorted(self._adj)
