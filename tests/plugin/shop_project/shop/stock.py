LEVELS = {"apple": 3, "pear": 0}


def level(name):
    return LEVELS.get(name, 0)


def available(name):
    return level(name) > 0
