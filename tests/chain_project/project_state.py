"""A module of a project whose globals tests/test_shared_state_chain.py sets:
what its code does with each decides which tests share it."""

X = LEVELS = TABLE = SEEN = KINDS = MEMO = None


def read_x(key):
    return X[key], LEVELS.get(key), len(X)


def scale(unit):
    return TABLE[unit] if unit in TABLE else sorted(TABLE)


def total():
    return sum(v for v in TABLE.values())


def visited(name):
    return name in SEEN


def visit(name, remember):
    if remember:
        SEEN.add(name)


def kind(cls):
    KINDS[cls.__name__] = cls


def made(name):
    for k in KINDS:
        if k == name:
            return KINDS[k]


def memo():
    return MEMO


def remember(cls, name):
    cls.VISITED.add(name)
