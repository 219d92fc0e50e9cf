from pkg import inside


@inside.kind("a")
class A:
    pass


def test_inside():
    assert inside.KINDS["a"] is A
