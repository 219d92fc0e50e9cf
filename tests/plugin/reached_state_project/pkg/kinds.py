_KINDS = {}


class Kind:
    """A shape kind: each subclass is registered under its name."""

    def __init_subclass__(cls, **kw):
        super().__init_subclass__(**kw)
        _KINDS[cls.__name__] = cls


def made(name):
    return _KINDS[name]()
