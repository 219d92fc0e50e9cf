class Cached:
    """Keeps one object per argument: a mixin of metaclasses."""

    def __call__(cls, n):
        made = cls.__dict__["_made"]
        if n not in made:
            made[n] = super().__call__(n)
        return made[n]


class CachedMeta(Cached, type):
    def __init__(cls, *args, **kwargs):
        super().__init__(*args, **kwargs)
        cls._made = {}


class Stretch(metaclass=CachedMeta):
    def __init__(self, n):
        self.n = n


_stretches = {}


def get_stretch(n):
    # A cache of its own in front of the metaclass's.
    stretch = _stretches.get(n)
    if stretch is None:
        stretch = _stretches[n] = Stretch(n)
    return stretch
