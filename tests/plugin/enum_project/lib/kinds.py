import enum


class Kind(enum.Enum):
    SMALL = 1
    LARGE = 2

    class Meta:
        label = "kinds"

    def describe(self):
        return "%s:%s" % (self.Meta.label if isinstance(self.Meta, type) else self.Meta.value.label, self.name)


class Box:
    class Lid:
        pass

    def __init__(self, kind):
        self.kind = kind
        self.lid = Box.Lid()
