def old_price():
    return 7
