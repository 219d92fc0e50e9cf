# Classes record themselves as they are created: the metaclass registers them
# by name, the base class's __init_subclass__ files them by group, the field
# descriptors' __set_name__ lists their fields, a method decorator marks hooks.
_registry = {}
GROUPS = {}
FIELDS = {}


def register(name, cls):
    if name in _registry:
        _registry[name].append(cls)
    else:
        _registry[name] = [cls]


def lookup(name):
    return _registry[name][-1]


def names():
    return sorted(_registry)


class Meta(type):
    def __new__(mcs, name, bases, ns, **kwargs):
        cls = super().__new__(mcs, name, bases, ns, **kwargs)
        register(name, cls)
        return cls

    def __init__(cls, name, bases, ns, **kwargs):
        super().__init__(name, bases, ns, **kwargs)
        cls.tag = name.lower()


class Base(metaclass=Meta):
    def __init_subclass__(cls, group="none", **kwargs):
        super().__init_subclass__(**kwargs)
        GROUPS[cls.__name__] = group


class Field:
    def __init__(self, default):
        self.default = default

    def __set_name__(self, owner, name):
        FIELDS[owner.__name__ + "." + name] = self.default


def hook(fn):
    fn.hooked = True
    return fn
