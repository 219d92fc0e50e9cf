from lib.registry import algorithm, tabulated


@algorithm
def double(x):
    """Twice x."""
    return 2 * x


@algorithm
def square(x):
    return x * x


@tabulated
def triple(x):
    return 3 * x


@algorithm
def cube(x):
    """x times x times x."""
    def times(a, b):
        return a * b
    return times(times(x, x), x)


@algorithm
def negate(x):
    return -x


def halve(x):
    return x / 2


@algorithm
def increment(x):
    return x + 1


@algorithm
def bump(x):
    step = increment
    return step(x)


def offset(x):
    return x + 50


@tabulated
def shifted(x):
    return offset(x)
