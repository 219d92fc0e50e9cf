from pkg import kinds


def test_nothing_seen():
    assert kinds.seen_count() == 0


def test_nothing_registered():
    assert kinds.registered_count() == 0
