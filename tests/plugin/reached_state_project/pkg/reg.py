_CACHE = {}


def get():
    return _CACHE
