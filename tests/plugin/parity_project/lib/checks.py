def check_pair(a, b):
    assert a == b
