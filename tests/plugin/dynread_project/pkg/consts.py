LIMIT = 10


def double(x):
    return x * 2


class Shape:
    sides = 4
