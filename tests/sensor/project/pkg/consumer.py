from pkg.util import double

RESULT = double(21)


def use_triple():
    from pkg.util import triple
    return triple(2)
