from pkg.config import level, names
from pkg.kinds import count, last_color, tags
from pkg.patches import mode


def test_level():
    assert level() == 1


def test_names():
    assert names() == ("a",)


def test_mode():
    assert mode() == "base"


def test_color():
    assert last_color() == "red"


def test_tags():
    assert tags() == {"Widget": "plain"}


def test_count():
    assert count() == 0
