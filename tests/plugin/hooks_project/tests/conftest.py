import pytest

from tests.base import UserSchema


@pytest.fixture
def schema():
    return UserSchema()
