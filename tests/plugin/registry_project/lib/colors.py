# Names made at import time: paint functions per color, sizes and units.
import sys

COLORS = ["red", "green"]


def _painter(color):
    def paint(thing):
        return color + " " + thing

    return paint


for _color in COLORS:
    setattr(sys.modules[__name__], "paint_" + _color, _painter(_color))

globals()["SIZE_SMALL"] = 1
globals().update({"SIZE_LARGE": 3})
for _i, _unit in enumerate(["cm", "in"]):
    vars()["UNIT_%d" % _i] = _unit
