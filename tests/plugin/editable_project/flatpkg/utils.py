def base():
    return 40
