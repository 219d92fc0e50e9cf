from pkg.checks import recompiled

RATE = 2


class Engine:
    @recompiled
    def scale(self, x):
        return x * RATE


@recompiled
def double(x):
    return x + x
