from .options import Command


def make_help(name):
    return "--help for " + name


def command(name):
    return Command(name)
