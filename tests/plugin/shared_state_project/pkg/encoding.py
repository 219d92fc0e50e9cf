import functools

_NAME = None


def detect():
    return "utf-8"


def name():
    # Detected once, then kept: a later caller runs no code of detect.
    global _NAME
    if _NAME is None:
        _NAME = detect()
    return _NAME


@functools.cache
def aliases():
    return frozenset(["utf8"])


def known(label):
    return label in aliases()


def label():
    return "plain"


class Defaults:
    pass
