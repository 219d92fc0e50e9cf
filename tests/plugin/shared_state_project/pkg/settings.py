"""What the whole process shares: its environment and logging."""
import logging
import os


def use_color(on):
    return "color" if on else "plain"


def set_mode(mode):
    os.environ["SHOP_MODE"] = mode
    return mode


def mode():
    return os.environ.get("SHOP_MODE", "none")


def configure():
    return "configured"


def start(mode):
    return set_mode(mode)


def logging_disabled():
    return logging.root.manager.disable


def verbose():
    return "verbose"


class Counter:
    count = 0

    def bump(self):
        return "bumped"
