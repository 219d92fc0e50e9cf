import os

def f(a, b=1):
    """Doc."""
    return a + b
    print(a)
