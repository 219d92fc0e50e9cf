def make_adder(n):
    def add(x, scale=1):
        """Adds n."""
        return (x + n) * scale

    return add


def counter(n):
    def count():
        yield n

    return count


class Builder:
    def build(self, n):
        def check(v):
            return v >= 0

        if n < 0:
            return check(n)
        return n * 2
