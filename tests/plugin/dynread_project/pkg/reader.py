"""Reads of members under names known only when the code runs."""
import importlib
import operator

from pkg import api, consts
from pkg.consts import Shape

OWN = 5


def by_getattr(name):
    return getattr(consts, name)


def by_vars(name):
    return vars(consts)[name]


def by_dict(name):
    return consts.__dict__[name]


def by_attrgetter(name):
    return operator.attrgetter(name)(consts)


def by_import_dict(name):
    return importlib.import_module("pkg.consts").__dict__[name]


def call(name, x):
    return getattr(consts, name)(x)


def of_class(name):
    return getattr(Shape, name)


def of_class_dict(name):
    return vars(Shape)[name]


def own_global(name):
    return globals()[name]


def by_api(name):
    return vars(api)[name]
