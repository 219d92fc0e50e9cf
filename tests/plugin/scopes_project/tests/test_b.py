import pytest

from tests.conftest import scope


@pytest.fixture(scope="module", autouse=True)
def module_b(server, settings):
    yield from scope("module b")


@pytest.mark.parametrize("n", range(4))
def test_plain(n):
    pass


@pytest.fixture(scope="class")
def class_k():
    yield from scope("class b.TestK")


@pytest.mark.usefixtures("class_k")
class TestK:
    @pytest.mark.parametrize("n", range(4))
    def test_k(self, n):
        pass
