from pkg.registry import registry


def square(name):
    return registry().make(name, _square)


def _square(name):
    return {"name": name, "sides": 4}
