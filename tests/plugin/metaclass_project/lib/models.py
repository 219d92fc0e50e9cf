from lib.registry import Base, Field, hook


class Widget(Base, group="shapes"):
    def area(self):
        return 4

    size = Field(3)

    class Options:
        ordered = True

    @hook
    def color(self):
        return "red"

    def label(self):
        return "widget"
