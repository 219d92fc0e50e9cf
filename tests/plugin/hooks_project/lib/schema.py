REGISTRY = {}


class Field:
    def __init__(self, default=None):
        self.default = default


class Nested(Field):
    def __init__(self, schema):
        super().__init__()
        self.schema = schema


class SchemaMeta(type):
    def __new__(mcs, name, bases, attrs):
        klass = super().__new__(mcs, name, bases, attrs)
        klass.hooks = {}
        for attr, value in attrs.items():
            if hasattr(value, "__hook__"):
                klass.hooks.setdefault(value.__hook__[0], []).append(attr)
        klass.fields = sorted(attr for attr, value in attrs.items() if isinstance(value, Field))
        REGISTRY[name] = klass
        return klass


class Schema(metaclass=SchemaMeta):
    def load(self, data):
        for tag in ("pre_load", "post_load"):
            for attr in self.hooks.get(tag, ()):
                data = getattr(self, attr)(data)
        return data

    def defaults(self):
        return {attr: getattr(self, attr).default for attr in self.fields}
