class Registry:
    def __init__(self):
        self._made = {}

    def make(self, name, factory):
        if name not in self._made:
            self._made[name] = factory(name)
        return self._made[name]


REGISTRY = Registry()


def registry():
    return REGISTRY
