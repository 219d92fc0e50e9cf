import importlib

# Imported at module level, read later by the tests' calls.
PLUGIN = importlib.import_module("pkg.plugin")


def value():
    return importlib.import_module("pkg.plugin").VALUE


def scaled(x):
    return importlib.import_module(".plugin", "pkg").scale(x)


def name_of(kind):
    return importlib.import_module("pkg." + kind).NAME


def limit():
    return PLUGIN.LIMIT


def reloaded():
    # Still the module, as the import system knows it.
    return importlib.reload(importlib.import_module("pkg.plugin")).VALUE
