import pytest

import flatpkg


@pytest.fixture
def answer():
    return flatpkg.answer()
