from lib import kinds


def test_int():
    assert kinds.parse("int", "42") == 42


def test_float():
    assert kinds.parse("float", "1.5") == 1.5


def test_words():
    assert kinds.PARSERS["words"]("a b") == ["a", "b"]


def test_names():
    assert list(kinds.PARSERS) == ["int", "float", "words"]
