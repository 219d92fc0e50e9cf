# A registry: a dict literal keyed by names, one entry per line.
CM = "cm"
INCH = "in"
FOOT = "ft"

FACTORS = {
    CM: [1, 100],
    INCH: [254, 10000],
    FOOT: [3048, 10000],
}


def to_metres(value, unit):
    num, den = FACTORS[unit]
    return value * num / den
