"""A switch the module's functions set: a global holding a constant."""
_checking = True


def set_checking(on):
    global _checking
    _checking = on


def checked(value):
    if _checking:
        return int(value)
    return value
