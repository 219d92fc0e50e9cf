import functools


class Settings:
    @functools.cached_property
    def colors(self):
        return _load_colors()


SETTINGS = Settings()


def _load_colors():
    return ("red", "green")


def settings():
    return SETTINGS
