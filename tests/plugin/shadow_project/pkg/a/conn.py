def name():
    return "a.conn"
