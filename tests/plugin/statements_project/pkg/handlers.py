HANDLERS = []


def register(func):
    HANDLERS.append(func)
    return func


@register
def first():
    return 1
