# Comments and blank lines leave no trace.
from ..pkg import a as b, c


@decorator
class Point(Base, metaclass=Meta):
    """A point."""

    x: int = 0

    def __init__(self, x):
        def helper():
            return x
        self.x = helper()

    def move(self, dx, /, *, scale=1.0) -> "Point":
        return Point(self.x + dx * scale)


if TYPE_CHECKING:
    from typing import Any
elif os.name == 'nt':
    class Win:
        pass
else:
    try:
        import fcntl
    except* ImportError as e:
        fcntl = None

match command:
    case Point(x=0) | None:
        pass
    case [first, *rest] if rest:
        print(f"{first!r:>10} {rest=}")
    case y:
        pass

if __name__ == "__main__":
    def main():
        x = 1
        return x
