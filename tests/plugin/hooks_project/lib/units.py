class Units:
    """Lengths in centimetres, one attribute per unit of the table below."""


def factor(text):
    number, _, scale = text.partition("*")
    return float(number) * (float(scale) if scale else 1.0)


# Attributes set under names read from the table: no statement names them.
for _line in ("inch=2.54", "foot=12*2.54"):
    _name, _, _value = _line.partition("=")
    setattr(Units, _name, factor(_value))
