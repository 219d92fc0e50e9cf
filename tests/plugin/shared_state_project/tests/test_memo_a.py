from pkg import memo


def test_double():
    assert memo.double(2) == 4


def test_triple():
    assert memo.Scale.triple(2) == 6


def test_rate():
    assert memo.Rates.rate(2) == 3
