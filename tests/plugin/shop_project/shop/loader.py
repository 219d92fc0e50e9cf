import importlib


def renderer(name):
    return importlib.import_module("shop.formats." + name).render
