from pkg import app


def test_widget():
    assert app.Widget().size() == 1
