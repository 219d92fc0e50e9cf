UNITS = {"m": 1, "km": 1000}


def scale(unit):
    return UNITS[unit]
