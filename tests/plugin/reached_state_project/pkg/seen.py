_SEEN = set()


def visit(name, remember=False):
    if remember:
        _SEEN.add(name)
    return name


def visited(name):
    return name in _SEEN
