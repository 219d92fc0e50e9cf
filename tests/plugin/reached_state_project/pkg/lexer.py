class Lexer:
    """Keeps what it made for each text in a slot."""

    __slots__ = ("memo",)

    def __init__(self):
        self.memo = {}

    def marks(self, text):
        if text not in self.memo:
            self.memo[text] = _marks(text)
        return self.memo[text]


LEXER = Lexer()


def _marks(text):
    return tuple("word" if c.isalpha() else "mark" for c in text)


def marks(text):
    return LEXER.marks(text)


class Counter:
    """Keeps what it counted for each text in a table of its class."""

    __slots__ = ()
    counted = {}

    def count(self, text):
        if text not in Counter.counted:
            Counter.counted[text] = _count(text)
        return Counter.counted[text]


COUNTER = Counter()


def _count(text):
    return sum(1 for c in text if c.isalnum())


def count(text):
    return COUNTER.count(text)


class Splitter:
    """One instance, made by the first call that needs it and kept in a
    class attribute; what it splits by is set up then."""

    _default = None

    @classmethod
    def default(cls):
        if cls._default is None:
            cls._default = cls()
            cls._default.load()
        return cls._default

    def load(self):
        self.separators = (",", ";")

    def split(self, text):
        for sep in self.separators:
            text = text.replace(sep, " ")
        return text.split()


def words(text, only=None):
    if only is not None:
        Splitter.default().separators = only
    return Splitter.default().split(text)
