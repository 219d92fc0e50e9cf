import marshal

from pkg import calc


def test_patch_by_replace():
    assert calc.add_one(1) == 2
    # Its code again under its own name, as a decorator fixing names does.
    calc.add_one.__code__ = calc.add_one.__code__.replace(co_name="add_one")


def test_patch_by_marshal():
    assert calc.add_two(1) == 3
    calc.add_two.__code__ = marshal.loads(marshal.dumps(calc.add_two.__code__))


def test_patch_by_value():
    assert calc.add_three(1) == 4
    # New bytes and constants of the same value, as pickling by value makes.
    code = calc.add_three.__code__
    calc.add_three.__code__ = code.replace(co_code=bytes(bytearray(code.co_code)), co_consts=tuple(list(code.co_consts)))


def test_later_add_one():
    assert calc.add_one(1) == 2


def test_later_add_two():
    assert calc.add_two(1) == 3


def test_later_add_three():
    assert calc.add_three(1) == 4


def test_unrelated():
    assert True
