"""A registry of the project, filled at import time by a decorator."""
KINDS = {}


def kind(name):
    def deco(cls):
        KINDS[name] = cls
        return cls
    return deco
