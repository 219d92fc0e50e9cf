import os

STYLES = {"plain": "hello ", "loud": "HELLO "}


class Greeter:
    prefix = STYLES["plain"]

    def __call__(self, name):
        return self.prefix + name


def greet(name):
    return "hello " + name
