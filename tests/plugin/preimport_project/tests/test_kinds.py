import pytest

from pkg import registry


# The collection imports the kind (pytest iterates the generator).
@pytest.mark.parametrize("cls", registry.each("double"))
def test_listed(cls):
    assert cls.factor == 2
