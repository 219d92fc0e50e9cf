from abc import ABC


class Offset(ABC):
    """What moves a clock."""


class Shift(Offset):
    """Adds hours to an offset; its objects are called."""

    def __init__(self, hours):
        self.hours = hours

    def __call__(self, offset):
        return offset + self.hours
