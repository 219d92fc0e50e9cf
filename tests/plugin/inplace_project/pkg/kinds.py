LAST_COLOR = None
_TAGS = ()


def tagged(tag):
    def deco(cls):
        global _TAGS
        _TAGS = _TAGS + ((cls.__name__, tag),)
        return cls
    return deco


def tags():
    return dict(_TAGS)


class Base:
    def __init_subclass__(cls, **kwargs):
        global LAST_COLOR
        super().__init_subclass__(**kwargs)
        LAST_COLOR = cls.color


COUNT = 0


class Counted:
    def __init_subclass__(cls, **kwargs):
        global COUNT
        super().__init_subclass__(**kwargs)
        COUNT += 1


def count():
    return COUNT


def last_color():
    return LAST_COLOR
