class Names:
    """A registry object that the project hands out only through its bound
    methods."""

    def __init__(self):
        self.names = {}

    def add(self, key, value):
        self.names[key] = value

    def find(self, key):
        return self.names.get(key, "?")


_NAMES = Names()
add = _NAMES.add
find = _NAMES.find


# A set the project reaches only through the interpreter's methods bound to it.
_SEEN = set()
note = _SEEN.add
noted = _SEEN.__contains__
