import pkg


def test_version():
    assert pkg.__version__ == "1.0"


def test_zone_inside():
    assert pkg.make_zone("GMT").offset == 0


def test_plain_inside():
    assert 1 + 1 == 2
