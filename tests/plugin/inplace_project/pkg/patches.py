MODE = "base"


def install():
    pass


def patch():
    global MODE
    MODE = "patched"


def mode():
    return MODE


def paint(color):
    global MODE
    MODE = "painted"
    return color
