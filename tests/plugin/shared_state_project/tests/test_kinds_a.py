from pkg import kinds


def test_mark():
    assert kinds.Kind().mark("a") == "marked"


def test_flag():
    assert kinds.Special().flag("d") == "flagged"


def test_note():
    assert kinds.note(kinds.Kind, "b") == "noted"


def test_add():
    assert kinds.REGISTRY.add("c") == "added"
