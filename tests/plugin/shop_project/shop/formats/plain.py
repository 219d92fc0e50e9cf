def render(items):
    return ", ".join(items)
