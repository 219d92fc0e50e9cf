"""A package whose objects the tests hold on to since their import."""


class Token:
    pass
