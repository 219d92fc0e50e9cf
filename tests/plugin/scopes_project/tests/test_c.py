import pytest

from tests.conftest import scope


@pytest.fixture(scope="module", autouse=True)
def module_c(server, settings):
    yield from scope("module c")


@pytest.mark.parametrize("n", range(4))
def test_plain(n):
    pass


@pytest.fixture(scope="class")
def class_k():
    yield from scope("class c.TestK")


@pytest.mark.usefixtures("class_k")
class TestK:
    @pytest.mark.parametrize("n", range(4))
    def test_k(self, n):
        pass
