TAX_RATE = 0.2


def net(x):
    return round(x, 2)


def gross(x):
    return round(net(x) * (1 + TAX_RATE), 2)
