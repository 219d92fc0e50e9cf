import json

SCALE = 3


def double(x):
    return x * 2


def triple(x):
    y = x * SCALE
    return y
