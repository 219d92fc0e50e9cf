# A registry: a dict literal keyed by names, one entry per line.
INT = "int"
FLOAT = "float"
WORDS = "words"


def as_int(text):
    return int(text)


def as_float(text):
    return float(text)


def as_words(text):
    return text.split()


PARSERS = {
    INT: as_int,
    FLOAT: as_float,
    WORDS: as_words,
}


def parse(kind, text):
    return PARSERS[kind](text)
