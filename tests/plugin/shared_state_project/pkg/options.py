class Command:
    def __init__(self, name):
        self.name = name
        self._help = None

    def help_option(self):
        # Made once, on first use, by a function imported here (the module
        # imports this one).
        if self._help is None:
            from .decorators import make_help

            self._help = make_help(self.name)
        return self._help


DEFAULT = Command("default")


def default_help():
    return DEFAULT.help_option()
