from pkg import encoding

SEEN = None


def test_name():
    assert encoding.name()


def test_detect():
    global SEEN
    SEEN = encoding.detect()


def test_seen():
    assert SEEN == "utf-8"


def test_unknown():
    assert not encoding.known("x")
