import functools


class Graph:
    @functools.cached_property
    def nodes(self):
        return [1, 2]

    def size(self):
        return 2
