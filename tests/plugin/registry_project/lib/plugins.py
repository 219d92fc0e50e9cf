# Fills the registries of lib.registry at import time.
from lib import registry, settings
from lib.bus import on_event, stock
from lib.registry import FORMATS, GROUPS, HANDLERS, PLUGINS, TAGS, add_handler, expose, register_codec


def json_handler(data):
    return "json:" + data


def xml_handler(data):
    return "xml:" + data


HANDLERS["json"] = json_handler
FORMATS.append("csv")
FORMATS.extend(["tsv"])
TAGS.update({"fast", "safe"})
registry.CODECS["rot"] = str.swapcase
GROUPS.setdefault("text", []).append("csv")
PLUGINS.add("yaml", dict)
setattr(settings, "greeting", "hello")


@register_codec("upper")
def upper(s):
    return s.upper()


def install():
    add_handler("xml", xml_handler)


install()


@expose("square")
def square(n):
    return n * n


@on_event
def audit(event):
    return event


def fill_catalog():
    stock("apple", 3)


fill_catalog()
