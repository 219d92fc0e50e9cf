from pkg import settings


def test_color():
    assert settings.use_color(True) == "color"


def test_start():
    assert settings.start("fast") == "fast"


def test_configure():
    assert settings.configure() == "configured"


def test_verbose():
    assert settings.verbose() == "verbose"


def test_bump():
    assert settings.Counter().bump() == "bumped"
