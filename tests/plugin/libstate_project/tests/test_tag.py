from pkg import names

A = names.make(1)


@names.decorate
class K:
    pass


def test_tag():
    assert K.tag == "<C>-1"
