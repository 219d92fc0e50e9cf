from pkg import config
from pkg.config import register
from pkg.kinds import Base, Counted, tagged
from pkg.patches import install, paint, patch

config.setup(level=1)
register("a")
install()


@tagged("plain")
class Widget(Base):
    color = "red"

    def size(self):
        return 1
