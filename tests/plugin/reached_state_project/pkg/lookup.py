from pkg.registry import registry


def sides(name):
    return registry().make(name, lambda n: {"name": n, "sides": 0})["sides"]
