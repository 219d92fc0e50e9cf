LEVEL = 0
NAMES = ()


def setup(level):
    global LEVEL
    LEVEL = level


def register(*names):
    global NAMES
    NAMES = NAMES + names


def level():
    return LEVEL


def names():
    return NAMES
