import pytest


class Calls:
    """A list of the class of a conftest, filled through a fixture."""

    made = []

    @classmethod
    def call(cls, name):
        cls.made.append(name)


@pytest.fixture
def calls():
    return Calls
