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
