class Comparable:
    # Bodies with no line to probe: their code is the module's own all
    # the same, never taken for code compiled again.
    def __lt__(self, other): ...

    @property
    def name(self):
        """The name."""


def triple(x):
    return 3 * x
