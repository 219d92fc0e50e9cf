# Registries that other modules fill when they are imported.
from lib import shapes

HANDLERS = {}
FORMATS = []
TAGS = set()
CODECS = {}
GROUPS = {}


class Registry:
    def __init__(self):
        self._items = {}

    def add(self, name, obj):
        self._items[name] = obj

    def names(self):
        return sorted(self._items)


PLUGINS = Registry()


def get_handler(name):
    return HANDLERS[name]


def add_handler(name, fn):
    HANDLERS[name] = fn


def register_codec(name):
    def deco(fn):
        CODECS[name] = fn
        return fn

    return deco


def expose(name):
    def deco(fn):
        setattr(shapes, name, fn)
        return fn

    return deco
