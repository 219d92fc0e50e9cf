def add_one(x):
    return x + 1


def add_two(x):
    return x + 2


def add_three(x):
    return x + 3
