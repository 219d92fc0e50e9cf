class Field:
    """Numbered in the order fields are made, by a count its class keeps."""

    made = 0

    def __init__(self):
        Field.made += 1
        self.number = Field.made

    def __repr__(self):
        return "Field(%d)" % self.number


def ordered(*fields):
    return sorted(fields, key=lambda f: f.number)
