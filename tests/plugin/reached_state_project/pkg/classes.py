class Registry:
    """Keeps what it was given in a list of the class, there since import."""

    items = []

    @classmethod
    def put(cls, item):
        cls.items.append(item)


def total():
    return len(Registry.items)


class Marks:
    by_name = {}

    @classmethod
    def mark(cls, name, value):
        cls.by_name[name] = value


class Seen:
    names = set()

    @classmethod
    def see(cls, name):
        cls.names.add(name)

    @classmethod
    def seen(cls, name):
        return name in cls.names


class Visits:
    """A set no test adds to until one asks it to remember."""

    names = set()

    @classmethod
    def visit(cls, name, remember=False):
        if remember:
            cls.names.add(name)
        return name

    @classmethod
    def visited(cls, name):
        return name in cls.names


class Options:
    def __init__(self):
        self.level = 1


class Config:
    """An object made at import and kept in the class; tests change it."""

    current = Options()

    @classmethod
    def raise_level(cls):
        cls.current.level += 1


class Outer:
    class Inner:
        kept = []

    @classmethod
    def keep(cls, text):
        cls.Inner.kept.append(text)


class Ledger:
    entries = []

    @classmethod
    def enter(cls, entry):
        cls.entries.append(entry)


class Summary:
    """Reads the ledger's list in a method: no global of its module holds
    what it reads."""

    def size(self):
        return len(Ledger.entries)
