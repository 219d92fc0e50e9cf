from django.apps import apps

from greeter.greet import greet, shout


def test_apps_ready():
    assert apps.ready
    assert apps.get_app_config("greeter").ready_called


def test_greet():
    assert greet("bob") == "hello, bob"


def test_shout():
    assert shout("bob") == "HELLO, BOB"


def test_plain():
    assert "django".title() == "Django"
