"""A level name kept in the logging library's own registry."""
import logging


def define(number):
    logging.addLevelName(number, "NOTICE")


def register(cls):
    cls.level = logging.getLevelName(25)
    return cls
