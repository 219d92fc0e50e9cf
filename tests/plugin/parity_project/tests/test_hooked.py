import hooked


def test_hooked():
    assert hooked.HOOKED and hooked.value() == 1
