from lib import registry


class Gadget(
    registry.Base,
    group="tools",
):
    """A class statement over several lines, its last member decorated."""

    @staticmethod
    def spin():
        return "spin"
