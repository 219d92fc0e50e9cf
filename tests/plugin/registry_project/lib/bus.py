# An event bus that plugins subscribe to when they are imported.
class Bus:
    def __init__(self):
        self._subscribers = []

    def subscribe(self, fn):
        self._subscribers.append(fn)

    def names(self):
        return [fn.__name__ for fn in self._subscribers]


class Catalog:
    def __init__(self):
        self._entries = {}

    def add_entry(self, name, value):
        self._entries[name] = value

    def entry(self, name):
        return self._entries[name]


BUS = Bus()
CATALOG = Catalog()


def on_event(fn):
    BUS.subscribe(fn)
    return fn


def stock(name, value):
    CATALOG.add_entry(name, value)
