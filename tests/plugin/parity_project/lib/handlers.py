"""Handlers by name, and the classes they make."""


class Shape:
    def __init__(self, size, *, label="shape"):
        self.size = size
        self.label = label


class Square(Shape):
    """No constructor of its own: Shape's makes it."""


class Marker:
    """No constructor at all."""


def circle():
    return Shape(1)


def square():
    return Square(2)


def marker():
    return Marker()


# What each handler makes.
HANDLERS = {
    circle: [Shape],
    square: [Square],
    marker: [Marker],
}
