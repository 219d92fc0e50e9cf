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
