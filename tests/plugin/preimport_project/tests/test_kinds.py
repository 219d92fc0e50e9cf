import pytest

from pkg import registry


# The collection imports the kinds (pytest iterates the generator).
@pytest.mark.parametrize("cls", registry.each("double", "triple", "quad", "penta"))
def test_listed(cls):
    assert cls.factor == {"pkg.kind_double": 2, "pkg.kind_triple": 3, "pkg.kind_quad": 4,
                          "pkg.kind_penta": 5}[cls.__module__]
