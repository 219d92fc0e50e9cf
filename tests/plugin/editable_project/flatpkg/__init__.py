from flatpkg import utils
from . import helpers


def answer():
    return utils.base() + helpers.extra()
