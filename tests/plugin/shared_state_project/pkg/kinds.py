"""A class that holds a list of its own, and an object holding one."""


class Kind:
    seen = []

    def mark(self, name):
        return "marked"


class Special(Kind):
    def flag(self, name):
        return "flagged"


def note(cls, name):
    return "noted"


class Registry:
    def __init__(self):
        self.names = []

    def add(self, name):
        return "added"


REGISTRY = Registry()


def seen_count():
    return len(Kind.seen)


def registered_count():
    return len(REGISTRY.names)
