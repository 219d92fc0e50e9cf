from pkg.zones import get_zone


def test_gmt():
    assert get_zone("GMT+2").offset == 2


def test_gmt_again():
    assert get_zone("GMT+2").name == "GMT+2"


def test_gmt_third():
    assert get_zone("GMT+2") is get_zone("GMT+2")


def test_gmt_fourth():
    assert get_zone("GMT+2").offset > 0
