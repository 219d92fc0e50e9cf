def for_c():
    return "c"


def for_others():
    return "others"
