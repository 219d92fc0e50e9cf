import dataclasses
import enum


class Unit(enum.Enum):
    PIECE = "piece"
    KILO = "kg"


@dataclasses.dataclass
class Item:
    name: str
    price: float
    unit: Unit = Unit.PIECE

    def label(self):
        return "%s (%s)" % (self.name, self.unit.value)
