from pkg import reg


def title(key):
    cache = reg.get()
    if key not in cache:
        cache[key] = _make(key)
    return cache[key]


def _make(key):
    return key.title()
