"""Kinds by name, each imported by its module's name on first use and kept:
code that ran before the sensor started hands them to any test."""
import importlib
from importlib import import_module as _load_module  # as the module is imported

_kinds = {}


def kind(name):
    if name not in _kinds:
        if name == "triple":
            module = importlib.import_module("pkg.kind_" + name)
        elif name == "penta":
            module = _load_module("pkg.kind_" + name)
        elif name == "quad":
            # What an import statement passes, from a function.
            module = __import__("pkg.kind_" + name, globals(), locals(), ["Kind"], 0)
        else:
            module = __import__("pkg.kind_" + name, None, None, ["Kind"])
        _kinds[name] = module.Kind
    return _kinds[name]


def each(*names):
    for name in names:
        yield kind(name)
