from pkg.settings import settings


def palette():
    return settings().colors


def first_color():
    return settings().colors[0]
