from pkg import memo


def test_double_again():
    assert memo.double(2) == 4


def test_triple_again():
    assert memo.Scale.triple(2) == 6


def test_rate_again():
    assert memo.Rates.rate(2) == 3
