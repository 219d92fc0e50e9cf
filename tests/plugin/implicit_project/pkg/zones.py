class _ZoneFactory(type):
    """Makes one instance per name and keeps it."""

    def __init__(cls, *args, **kwargs):
        super().__init__(*args, **kwargs)
        cls._instances = {}

    def __call__(cls, name):
        instance = cls._instances.get(name)
        if instance is None:
            instance = cls._instances.setdefault(name, super().__call__(name))
        return instance


class Zone(metaclass=_ZoneFactory):
    def __init__(self, name):
        self.name = name
        self.offset = int(name[3:] or 0)


_zones = {}


def get_zone(name):
    # A cache of its own in front of the factory's: a later call with the
    # same name returns the same zone without calling Zone.
    zone = _zones.get(name)
    if zone is None:
        zone = _zones[name] = Zone(name)
    return zone


def make_zone(name):
    return Zone(name)
