KINDS = {}


class Shape:
    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        KINDS[cls.__name__] = cls


class Square(Shape):
    sides = 4
