"""A module of the project that only reads a registry another one fills."""
from project_state import KINDS


def find(name):
    return KINDS.get(name)
