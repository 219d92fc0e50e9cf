from django.conf import settings


def greet(name):
    return "%s, %s" % (settings.GREETING, name)


def shout(name):
    return greet(name).upper()
