import pytest


@pytest.mark.parametrize("n", range(5))
def test_square(n):
    assert n * n >= n
